#pragma once

// The distance and clustering stages of the night selection, apart so that
// they can be tested and measured on their own. Corrected candidates are the
// night's candidates re-pointed to the median time, in ascending candidate
// id; they differ only in pointing. Pure functions; MappingDistances shares
// its work out over a few threads of its own, joined before it returns.

#include <atomic>
#include <cstddef>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "config/diduvu_model.h"

namespace tw::night_selection {

// Leaves new values uninitialised where no value is given, so that a matrix
// about to be written in full is not cleared first (at 4,096 candidates that
// is 128 MiB, on one thread, before the threads start).
template <class T>
struct UnsetAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UnsetAllocator<U>;
    };
    UnsetAllocator() = default;
    template <class U>
    UnsetAllocator(const UnsetAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// A symmetric n x n matrix of doubles, row-major, 0 on the diagonal.
struct DistanceMatrix {
    std::size_t n = 0;
    std::vector<double, UnsetAllocator<double>> values;

    // All zero.
    explicit DistanceMatrix(std::size_t size = 0) : n(size), values(size * size, 0.0) {}
    // Every value unset, for the one who writes them all.
    static DistanceMatrix Unset(std::size_t size) {
        DistanceMatrix m;
        m.n = size;
        m.values.resize(size * size);
        return m;
    }
    double& At(std::size_t i, std::size_t j) { return values[i * n + j]; }
    double At(std::size_t i, std::size_t j) const { return values[i * n + j]; }
};

// Indexes into the corrected candidates, in ascending candidate id.
struct Cluster {
    std::vector<std::size_t> members;
};

// The most threads a stage of the selection shares its work out over.
inline constexpr std::size_t kMaxWorkThreads = 8;

// Runs work(item, worker) for every item in [0, count) over up to `threads`
// threads, this one among them (worker 0), each taking the next item not yet
// taken. False as soon as one item fails (the items not yet started are then
// left undone). `work` must not throw; a thread that cannot be started
// leaves its share to the others.
template <class Work>
bool ShareOut(std::size_t count, std::size_t threads, const Work& work) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    const auto worker = [&](std::size_t index) {
        for (std::size_t item = next++; item < count && !failed; item = next++) {
            if (!work(item, index)) {
                failed = true;
            }
        }
    };
    std::vector<std::thread> helpers;
    helpers.reserve(threads);
    for (std::size_t t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back(worker, t);
        } catch (const std::system_error&) {
            break;
        }
    }
    worker(0);
    for (std::thread& helper : helpers) {
        helper.join();
    }
    return !failed;
}

// How far apart two solutions put the same sky points, in pixels: the
// largest, over the image centre and the four corner pixels of each
// solution, of the distance between where the solution itself and where the
// other one shows that pixel's sky point (refraction removed, then applied
// again). False when a point does not map or a value is not finite.
bool MappingDistance(const PlateCalibSolution& a, const PlateCalibSolution& b,
                     const ProjectionContext& context, int width, int height, double* distance);

// MappingDistance of every pair, in one matrix. Each solution's sample
// points are carried to the sky once, and the pairs project them with the
// same plate projection in vector form, spread over a few threads, so that
// thousands of candidates take well under a second; the values agree with
// MappingDistance to rounding. A pair found farther apart than `limit` keeps
// a value above it, not necessarily its distance. The solutions must share
// one distortion model, as the candidates of a night do. False when any pair
// fails; the matrix is then not all written.
bool MappingDistances(const std::vector<PlateCalibSolution>& solutions,
                      const ProjectionContext& context, int width, int height, double limit,
                      DistanceMatrix* distances);

// Agglomerative clustering with complete linkage: repeatedly merges the two
// clusters whose largest member distance is smallest (ties within 1e-9 go to
// the pair with the smaller cluster minima), as long as it is within
// `radius`. Row i of `distances` is the candidate of the i-th smallest id;
// the matrix serves as the linkage matrix and is overwritten. `clusters` is
// cleared first and ends in the order of their smallest member.
void BuildClusters(DistanceMatrix& distances, double radius, std::vector<Cluster>* clusters);

}  // namespace tw::night_selection
