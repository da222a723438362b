// Keeping the motion-chain store bounded: eviction of the least useful chain
// when the store is full, and pruning of chains idle for longer than the
// retention. Neither ever removes a chain that holds pending meteors, that a
// provisional link names, or that a live object feeds.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <tuple>
#include <vector>

#include "detector.h"
#include "motion_chain_rules.h"

namespace Simd::Motion {

namespace {

using Chain = Detector::Tracking::MotionChain;

bool FedByAny(const std::vector<Detector::ObjectPtr>& objects, int32_t id) {
    return std::any_of(objects.begin(), objects.end(), [&](const Detector::ObjectPtr& object) {
        return object->chainId == id && tw::motion::FeedsMotionChain(*object);
    });
}

bool NamedAsPredecessor(const std::vector<Chain>& chains, int32_t id) {
    return std::any_of(chains.begin(), chains.end(),
                       [&](const Chain& chain) { return chain.provisionalPredecessor == id; });
}

// Sorted ids of the chains that live objects feed and that provisional links name.
std::vector<int32_t> ProtectedChainIds(
    const std::vector<Chain>& chains,
    std::initializer_list<const std::vector<Detector::ObjectPtr>*> objectLists) {
    std::vector<int32_t> ids;
    for (const Chain& chain : chains)
        if (chain.provisionalPredecessor >= 0) ids.push_back(chain.provisionalPredecessor);
    for (const auto* objects : objectLists)
        for (const auto& object : *objects)
            if (object->chainId >= 0 && tw::motion::FeedsMotionChain(*object))
                ids.push_back(object->chainId);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// What eviction looks at, smallest first: ambiguous chains, chains of a
// single fragment, short ones, ones without a heading, few points, and the
// oldest last observation go first.
struct EvictionKey {
    int notAmbiguous;
    int severalFragments;
    double duration;
    int directionValid;
    size_t points;
    double lastObservation;

    bool operator<(const EvictionKey& other) const {
        return std::tie(notAmbiguous, severalFragments, duration, directionValid, points,
                        lastObservation) < std::tie(other.notAmbiguous, other.severalFragments,
                                                    other.duration, other.directionValid,
                                                    other.points, other.lastObservation);
    }
};

EvictionKey EvictionKeyOf(const Chain& chain) {
    double duration = 0;
    if (!chain.points.empty()) {
        const double d = chain.lastTime - chain.points.front().time;
        if (std::isfinite(d) && d >= 0) duration = d;
    }
    const bool directionValid = tw::motion::HasUsableMotion(chain);
    return {
        chain.ambiguous ? 0 : 1,
        chain.fragments.size() < 2 ? 0 : 1,
        duration,
        directionValid ? 1 : 0,
        chain.points.size(),
        std::isfinite(chain.lastTime) ? chain.lastTime : -std::numeric_limits<double>::infinity()};
}

}  // namespace

bool Detector::EvictMotionChainForCapacity(bool requireAmbiguous) {
    const auto& chains = tracking.motionChains;
    const std::vector<int32_t> protectedIds =
        ProtectedChainIds(chains, {&tracking.objects, &tracking.removedObjects});
    const auto evictable = [&](const Chain& chain) {
        return chain.ended && chain.pending.empty() && chain.provisionalPredecessor < 0 &&
               !chain.durationRejected && (!requireAmbiguous || chain.ambiguous) &&
               !std::binary_search(protectedIds.begin(), protectedIds.end(), chain.id);
    };

    size_t victim = chains.size();
    EvictionKey victimKey{};
    for (size_t i = 0; i < chains.size(); ++i) {
        if (!evictable(chains[i])) continue;
        const EvictionKey key = EvictionKeyOf(chains[i]);
        // Ties keep the earlier chain, the lower id.
        if (victim == chains.size() || key < victimKey) {
            victim = i;
            victimKey = key;
        }
    }
    if (victim == chains.size()) return false;

    const Chain& chain = chains[victim];
    const int32_t id = chain.id;
    spdlog::debug(
        "Builtin motion-chain capacity evict chain={} ambiguous={} fragments={} points={} "
        "direction={} "
        "duration={:.3f} last_observation={:.3f}",
        id, chain.ambiguous, chain.fragments.size(), chain.points.size(),
        victimKey.directionValid == 1, victimKey.duration, victimKey.lastObservation);
    std::erase_if(tracking.terminatedRecords,
                  [&](const Tracking::TerminatedRecord& record) { return record.chainId == id; });
    tracking.motionChains.erase(tracking.motionChains.begin() +
                                static_cast<std::ptrdiff_t>(victim));
    return true;
}

void Detector::PruneMotionChains(double now) {
    auto& chains = tracking.motionChains;
    const double retention = tw::motion::MotionChainRetention(options);
    // Cheap tests first: most chains fail them, and this runs several times a
    // second without allocating.
    const auto idle = [&](const Chain& chain) {
        return chain.ended && chain.pending.empty() && chain.provisionalPredecessor < 0 &&
               now - chain.lastTime > retention && !FedByAny(tracking.objects, chain.id) &&
               !NamedAsPredecessor(chains, chain.id);
    };
    if (std::none_of(chains.begin(), chains.end(), idle)) return;

    std::vector<int32_t> removed;
    for (const Chain& chain : chains)
        if (idle(chain)) removed.push_back(chain.id);
    std::erase_if(chains, [&](const Chain& chain) {
        return std::binary_search(removed.begin(), removed.end(), chain.id);
    });
    // Records of chains that still exist stay: they follow their chain.
    std::erase_if(tracking.terminatedRecords, [&](const Tracking::TerminatedRecord& record) {
        return now - record.endTime > retention &&
               std::binary_search(removed.begin(), removed.end(), record.chainId);
    });
}

}  // namespace Simd::Motion
