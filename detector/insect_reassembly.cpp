// Reassembly of insect-like chains. A flying insect or bird near the camera
// is often cut into short, individually straight fragments that end up in
// different chains, each of which may pass as a meteor. Fragments that
// continue each other within half a second are joined across chains; when the
// joined track winds, zig-zags, bows or turns, its chains are merged into one
// and the merged pending group is rejected.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>
#include <vector>

#include "chain_shape.h"
#include "detector.h"
#include "motion_chain_rules.h"

namespace Simd::Motion {

namespace {

using Chain = Detector::Tracking::MotionChain;
using ChainPoint = Detector::Tracking::MotionChainPoint;

// Stands for "no link": a BestLink starts at this cost, so the first finite cost replaces it.
constexpr double Infinity = std::numeric_limits<double>::infinity();
// Costs up to this join two segments even when neither is the other's only best match.
constexpr double ClearLinkCost = 0.75;

// One object's run of points inside one chain.
struct Segment {
    // Index into tracking.motionChains, good only until chains are merged.
    size_t chainIndex;
    int32_t objectId;
    double startTime;
    double endTime;
    double startX, startY;
    double endX, endY;
    // Straight distance from first to last point over the duration, so a run that curves gets less
    // than its speed along the path.
    double speed;
};

// A group of chains judged to be one insect.
struct ReassembledGroup {
    int32_t anchor;
    std::vector<int32_t> others;
    size_t chains;
    size_t fragments;
    size_t points;
    double displacement;
    double winding;
    double lateral;
};

// The cheapest link found so far for one segment in one direction. Candidates replace it on a
// strictly lower cost, so the first of equals stays.
struct BestLink {
    size_t other = std::numeric_limits<size_t>::max();
    double cost = Infinity;

    bool Exists() const { return other != std::numeric_limits<size_t>::max(); }
};

// Cuts a chain wherever the object id changes, so an object that returns after another starts a
// new run. Ids 7 7 7 9 9 7 make runs of 3, 2 and 1 points, and the last is dropped.
void CollectSegments(const Chain& chain, size_t chainIndex, std::vector<Segment>& segments) {
    const auto& points = chain.points;
    for (size_t begin = 0; begin < points.size();) {
        size_t end = begin + 1;
        while (end < points.size() && points[end].objectId == points[begin].objectId) ++end;
        const ChainPoint& first = points[begin];
        const ChainPoint& last = points[end - 1];
        const double duration = last.time - first.time;
        // The speed divides by the duration, so a single point or a run without elapsed time
        // cannot become a segment.
        if (end - begin >= 2 && std::isfinite(first.time) && std::isfinite(last.time) &&
            duration > 0) {
            const double dx = static_cast<double>(last.x) - first.x;
            const double dy = static_cast<double>(last.y) - first.y;
            segments.push_back({chainIndex, first.objectId, first.time, last.time,
                                static_cast<double>(first.x), static_cast<double>(first.y),
                                static_cast<double>(last.x), static_cast<double>(last.y),
                                std::sqrt(dx * dx + dy * dy) / duration});
        }
        begin = end;
    }
}

// Cost of `successor` continuing `predecessor`: small for a short gap and a
// start close to where the predecessor's motion could have carried it.
double LinkCost(const Segment& predecessor, const Segment& successor, double radius) {
    const double gap = successor.startTime - predecessor.endTime;
    // Segments that overlap in time or touch (gap <= 0) do not link; the negated test turns away a
    // NaN gap as well.
    if (!(gap > 0 && gap <= 0.5)) return Infinity;
    // The reach grows with the faster segment's speed but stops at four radii. Speeds 100 and 60,
    // a gap of 0.2 and a radius of 40 allow 100 * 0.2 + 40 = 60, below the cap of 160; a distance
    // of 30 then costs 0.02 + 30 / 60 = 0.52.
    const double allowed =
        std::min(std::max(predecessor.speed, successor.speed) * gap + radius, 4 * radius);
    const double dx = successor.startX - predecessor.endX;
    const double dy = successor.startY - predecessor.endY;
    const double distance = std::sqrt(dx * dx + dy * dy);
    if (!(allowed > 0) || distance > allowed) return Infinity;
    // The gap adds at most 0.05, so distance decides nearly everything and the cost stays within
    // 1.05.
    return 2 * (0.05 * gap) + distance / allowed;
}

// Disjoint sets over chain indices, each set named by its root, the index that is its own parent.
class ChainSets {
  public:
    explicit ChainSets(size_t count) : parent(count) {
        std::iota(parent.begin(), parent.end(), size_t{0});
    }

    // The first walk finds the root and the second points each index passed directly at it, which
    // keeps later lookups short.
    size_t Find(size_t i) {
        size_t root = i;
        while (parent[root] != root) root = parent[root];
        while (parent[i] != root) i = std::exchange(parent[i], root);
        return root;
    }

    // The second set joins the first.
    void Join(size_t first, size_t second) {
        const size_t a = Find(first);
        const size_t b = Find(second);
        if (a != b) parent[b] = a;
    }

  private:
    std::vector<size_t> parent;
};

}  // namespace

// Links segments by cost, gathers their chains into sets, judges each set's combined points as one
// track, and then merges and rejects the refused ones. The judging pass leaves the chains
// unchanged, so its indices and pointers hold until the last loop.
void Detector::ReassemblePendingInsectChains(double time, bool flush, double window) {
    if (!(options.MaxDeviationRatio > 0) || options.PersistenceSearchRadius <= 0) return;
    const auto& chains = tracking.motionChains;
    // Only when a group is about to be released for idleness is it worth the work.
    if (!flush && std::none_of(chains.begin(), chains.end(), [&](const Chain& chain) {
            const double idle = time - chain.lastTime;
            return !chain.pending.empty() && std::isfinite(idle) && idle >= window;
        }))
        return;

    const long scale = scene.model.scale == 0 ? 1 : static_cast<long>(scene.model.scale);
    std::vector<Segment> segments;
    for (size_t i = 0; i < chains.size(); ++i) {
        const Chain& chain = chains[i];
        // Point coordinates are multiplied by the model scale before the comparison. One point
        // below the boundary is enough to leave the whole chain out.
        const bool belowBoundary =
            std::any_of(chain.points.begin(), chain.points.end(), [&](const ChainPoint& p) {
                return static_cast<long>(p.y) * scale > BottomMaskBoundaryY;
            });
        // Chains are joined through their segments alone, so a chain left out here stays a set of
        // one and is passed over later.
        if (!chain.ambiguous && chain.points.size() >= 2 && !belowBoundary)
            CollectSegments(chain, i, segments);
    }
    if (segments.size() < 2) return;

    const double s = tw::motion::PictureScale(scene.model.size, 0.5, 4);
    // The search radius is at least 20 at picture scale 1: with s = 2 and a setting of 15, max(30,
    // 40) gives 40.
    const double radius = std::max(s * options.PersistenceSearchRadius, 20 * s);
    std::vector<BestLink> successorOf(segments.size());
    std::vector<BestLink> predecessorOf(segments.size());
    for (size_t p = 0; p < segments.size(); ++p)
        for (size_t q = 0; q < segments.size(); ++q) {
            // Every ordered pair is tried, since p before q and q before p are different links.
            // Runs of the same object are not linked, even across chains.
            if (p == q || segments[p].objectId == segments[q].objectId) continue;
            const double cost = LinkCost(segments[p], segments[q], radius);
            if (!std::isfinite(cost)) continue;
            if (cost < successorOf[p].cost) successorOf[p] = {q, cost};
            if (cost < predecessorOf[q].cost) predecessorOf[q] = {p, cost};
        }

    ChainSets sets(chains.size());
    for (size_t a = 0; a < segments.size(); ++a) {
        const BestLink& next = successorOf[a];
        // A costlier link needs both sides to prefer each other: at 0.9 it joins only when a is
        // also the best predecessor of its successor, while at 0.6 it joins regardless.
        if (next.Exists() && (predecessorOf[next.other].other == a || next.cost <= ClearLinkCost))
            sets.Join(segments[a].chainIndex, segments[next.other].chainIndex);
        const BestLink& before = predecessorOf[a];
        // Covers a second successor that the test above misses. If b and c both best follow a at
        // costs 0.3 and 0.5, a's best successor is b, and c is joined from its own side here.
        if (before.Exists() && before.cost <= ClearLinkCost)
            sets.Join(segments[before.other].chainIndex, segments[a].chainIndex);
    }

    std::vector<std::vector<size_t>> members(chains.size());
    // Each chain is listed under its root; the lists of other indices stay empty and fail the size
    // test below.
    for (size_t i = 0; i < chains.size(); ++i) members[sets.Find(i)].push_back(i);

    const tw::motion::ChainShapeLimits limits{MotionChainRejectScale(), options.MaxDeviationRatio,
                                              tw::motion::MotionChainTurnLimit(options)};
    std::vector<ReassembledGroup> insects;
    for (const auto& group : members) {
        if (group.size() < 2 || std::none_of(group.begin(), group.end(),
                                             [&](size_t i) { return !chains[i].pending.empty(); }))
            continue;
        std::vector<ChainPoint> points;
        std::vector<int32_t> fragments;
        const Chain* anchor = nullptr;
        for (const size_t i : group) {
            const Chain& chain = chains[i];
            points.insert(points.end(), chain.points.begin(), chain.points.end());
            for (const int32_t id : chain.fragments)
                if (std::find(fragments.begin(), fragments.end(), id) == fragments.end())
                    fragments.push_back(id);
            // The chain with the earliest first point becomes the anchor, whose id the merged
            // track is looked up by; on equal times the earlier one in the store stays.
            if (!chain.points.empty() &&
                (!anchor || chain.points.front().time < anchor->points.front().time))
                anchor = &chain;
        }
        // The points were appended chain by chain, so chains that interleave in time have to be
        // put in order before the shape is judged.
        tw::motion::SortChainPoints(points);
        // Six points also guarantee that anchor is set, since a chain with points must have
        // supplied them.
        if (points.size() < 6 || fragments.size() < 2) continue;
        const tw::motion::ChainShape shape =
            tw::motion::JudgeChainShape(points, fragments.size(), limits);
        if (!shape.refused) continue;
        ReassembledGroup insect{anchor->id,    {},
                                group.size(),  fragments.size(),
                                points.size(), shape.displacement,
                                shape.winding, shape.lateral};
        for (const size_t i : group)
            if (chains[i].id != anchor->id) insect.others.push_back(chains[i].id);
        // Merging waits until all groups are judged, because `chains` and the indices in `members`
        // are still in use by this loop.
        insects.push_back(std::move(insect));
    }

    // Merging changes the store: from here on chains are found by id only.
    for (const ReassembledGroup& insect : insects) {
        for (const int32_t other : insect.others) MergeMotionChainIds(insect.anchor, other, false);
        // The anchor is looked up again after its merges, and a group whose anchor is not found is
        // skipped.
        if (Tracking::MotionChain* merged = FindMotionChain(insect.anchor)) {
            spdlog::debug(
                "Builtin cached trajectory reassembled as insect: chain={} chains={} fragments={} "
                "points={} "
                "displacement={:.1f} winding={:.2f} lateral={:.1f}",
                insect.anchor, insect.chains, insect.fragments, insect.points, insect.displacement,
                insect.winding, insect.lateral);
            RejectPendingGroup(*merged, "chain_reassembled_shape_pending", false);
        }
    }
}

}  // namespace Simd::Motion
