#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

#include "night_selection_steps.h"

namespace tw::night_selection {

namespace {

constexpr double kLinkageTie = 1e-9;
constexpr double kNotMergeable = std::numeric_limits<double>::infinity();
// Once no more than three quarters of the slots are live, the linkage matrix
// is packed to the live ones (in their order), so that the rows stay short
// and the column steps of a merge close together (measured at 4,096
// candidates: a quarter faster than packing at one half); below this size it
// is not worth it.
constexpr std::size_t kSmallestPacking = 64;

// The working state of the clustering. Clusters live in slots named by their
// smallest member; as members are in ascending candidate id, slot order is
// the order of cluster minima, and a merged cluster keeps the slot of its
// first part. The linkage of live slots a < b sits at (a, b) of a row-major
// matrix of `size` columns, the upper triangle only; a linkage above the
// radius can never merge and is kept as infinity, and so is every entry of a
// slot no longer live. Each live slot keeps the smallest linkage of its row
// and the first column holding it.
class Linkage {
  public:
    Linkage(DistanceMatrix& distances, double radius)
        : values_(distances.values.data()),
          size_(distances.n),
          live_count_(distances.n),
          members_(distances.n),
          row_min_(distances.n),
          row_arg_(distances.n),
          row_next_(distances.n) {
        for (std::size_t a = 0; a < size_; ++a) {
            members_[a] = {a};
            double* row = Row(a);
            for (std::size_t b = a + 1; b < size_; ++b) {
                if (!(row[b] <= radius)) {
                    row[b] = kNotMergeable;
                }
            }
            RefreshRow(a);
        }
    }

    // The pair to merge next by the rules, or false when no pair is within
    // the radius. The pairs are looked at in slot order, and a later pair
    // replaces the chosen one only when its linkage is lower by more than
    // 1e-9: a later pair never has the smaller cluster minima. So only a pair
    // below every pair before it can be chosen, and a row whose smallest
    // linkage is not below the smallest seen so far can be passed over
    // whole; so can one whose smallest linkage is not lower than the chosen
    // one by more than 1e-9, once that smallest is noted as seen.
    bool ChoosePair(std::size_t* j, std::size_t* k) const {
        bool found = false;
        double chosen = kNotMergeable;
        double lowest = kNotMergeable;
        for (std::size_t a = 0; a < size_; ++a) {
            if (!(row_min_[a] < lowest)) {
                continue;
            }
            if (!(row_min_[a] < chosen - kLinkageTie)) {
                lowest = row_min_[a];
                continue;
            }
            if (row_min_[a] < row_next_[a] - kLinkageTie) {
                // Every other linkage of the row is above its smallest by
                // more than 1e-9, so whichever of them the walk along the row
                // would take, the smallest replaces it.
                lowest = row_min_[a];
                found = true;
                chosen = lowest;
                *j = a;
                *k = row_arg_[a];
                continue;
            }
            // Past the first place of the row's smallest linkage nothing is
            // below it.
            const double* row = Row(a);
            for (std::size_t b = a + 1; b <= row_arg_[a]; ++b) {
                const double u = row[b];
                if (!(u < lowest)) {
                    continue;
                }
                lowest = u;
                if (!found || u < chosen - kLinkageTie) {
                    found = true;
                    chosen = u;
                    *j = a;
                    *k = b;
                }
            }
        }
        return found;
    }

    // Merges slot k into slot j (j < k): the linkage to every other slot is
    // the larger of the two, and the entries of k become infinity.
    void Merge(std::size_t j, std::size_t k) {
        std::vector<std::size_t> merged;
        merged.reserve(members_[j].size() + members_[k].size());
        std::merge(members_[j].begin(), members_[j].end(), members_[k].begin(), members_[k].end(),
                   std::back_inserter(merged));
        members_[j] = std::move(merged);
        members_[k].clear();

        double* row_j = Row(j);
        const double* row_k = Row(k);
        stale_.clear();
        for (std::size_t x = 0; x < j; ++x) {
            double* row_x = Row(x);
            const double before = row_x[j];
            row_x[j] = std::max(before, row_x[k]);
            row_x[k] = kNotMergeable;
            // A row whose smallest sat at j keeps it while that stays put.
            if ((row_arg_[x] == j && row_x[j] != before) || row_arg_[x] == k) {
                stale_.push_back(x);
            }
        }
        for (std::size_t x = j + 1; x < k; ++x) {
            double* row_x = Row(x);
            row_j[x] = std::max(row_j[x], row_x[k]);
            row_x[k] = kNotMergeable;
            if (row_arg_[x] == k) {
                stale_.push_back(x);
            }
        }
        row_j[k] = kNotMergeable;
        for (std::size_t x = k + 1; x < size_; ++x) {
            row_j[x] = std::max(row_j[x], row_k[x]);
        }
        row_min_[k] = kNotMergeable;
        row_arg_[k] = size_;
        row_next_[k] = kNotMergeable;
        RefreshRow(j);
        for (std::size_t x : stale_) {
            RefreshRow(x);
        }
        if (--live_count_ * 4 <= size_ * 3 && size_ >= kSmallestPacking) {
            Pack();
        }
    }

    // The live clusters in slot order.
    void TakeClusters(std::vector<Cluster>* clusters) {
        for (std::size_t a = 0; a < size_; ++a) {
            if (!members_[a].empty()) {
                clusters->push_back(Cluster{std::move(members_[a])});
            }
        }
    }

  private:
    double* Row(std::size_t a) { return values_ + a * size_; }
    const double* Row(std::size_t a) const { return values_ + a * size_; }

    void RefreshRow(std::size_t a) {
        const double* row = Row(a);
        double best = kNotMergeable;
        double next = kNotMergeable;
        std::size_t arg = size_;
        for (std::size_t b = a + 1; b < size_; ++b) {
            if (row[b] < best) {
                next = best;
                best = row[b];
                arg = b;
            } else if (row[b] < next) {
                next = row[b];
            }
        }
        row_min_[a] = best;
        row_arg_[a] = arg;
        row_next_[a] = next;
    }

    // Keeps the live slots only, in their order. The matrix is packed where
    // it lies: every entry moves to an index no larger than its own, and
    // entries are moved in ascending order, so none is overwritten before it
    // has moved.
    void Pack() {
        std::vector<std::size_t> live;
        live.reserve(live_count_);
        std::vector<std::size_t> place(size_ + 1);
        for (std::size_t a = 0; a < size_; ++a) {
            if (!members_[a].empty()) {
                place[a] = live.size();
                live.push_back(a);
            }
        }
        const std::size_t packed = live.size();
        place[size_] = packed;
        for (std::size_t to = 0; to < packed; ++to) {
            const std::size_t a = live[to];
            const double* from_row = Row(a);
            double* to_row = values_ + to * packed;
            for (std::size_t b = to + 1; b < packed; ++b) {
                to_row[b] = from_row[live[b]];
            }
            if (to != a) {
                members_[to] = std::move(members_[a]);
            }
            row_min_[to] = row_min_[a];
            row_next_[to] = row_next_[a];
            row_arg_[to] = place[row_arg_[a]];
        }
        members_.resize(packed);
        row_min_.resize(packed);
        row_arg_.resize(packed);
        row_next_.resize(packed);
        size_ = packed;
    }

    double* values_;
    std::size_t size_;
    std::size_t live_count_;
    std::vector<std::vector<std::size_t>> members_;  // empty once merged away
    std::vector<double> row_min_;
    std::vector<std::size_t> row_arg_;  // `size_` when the row has no mergeable pair
    // The smallest linkage of the row elsewhere than at `row_arg_`, or below
    // it: linkages only ever grow, so a row left alone keeps a bound.
    std::vector<double> row_next_;
    std::vector<std::size_t> stale_;  // rows whose smallest linkage moved
};

}  // namespace

void BuildClusters(DistanceMatrix& distances, double radius, std::vector<Cluster>* clusters) {
    clusters->clear();
    Linkage linkage(distances, radius);
    std::size_t j = 0;
    std::size_t k = 0;
    while (linkage.ChoosePair(&j, &k)) {
        linkage.Merge(j, k);
    }
    linkage.TakeClusters(clusters);
}

}  // namespace tw::night_selection
