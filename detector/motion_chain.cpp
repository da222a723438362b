// The motion-chain store: chains link the objects that one moving body leaves
// behind when tracking breaks. Creation under the capacity with eviction,
// feeding of object regions, the heading estimate, lookup and merging.
// Pruning by age lives beside eviction in motion_chain_housekeeping.cpp.
//
// A pointer or reference into the store stays valid only until the next call
// that creates, merges, evicts or prunes chains; code here looks chains up
// again by id after such a call.
#include <algorithm>

#include "detector.h"
#include "geometry.h"
#include "motion_chain_rules.h"

namespace Simd::Motion {

namespace {

using ChainPoint = Detector::Tracking::MotionChainPoint;

template <class Objects>
void RenameChain(Objects& objects, int32_t from, int32_t to) {
    for (const auto& object : objects)
        if (object->chainId == from) object->chainId = to;
}

}  // namespace

Detector::Tracking::MotionChain* Detector::FindMotionChain(int32_t id) {
    return const_cast<Tracking::MotionChain*>(std::as_const(*this).FindMotionChain(id));
}

const Detector::Tracking::MotionChain* Detector::FindMotionChain(int32_t id) const {
    if (id < 0) return nullptr;
    const auto& chains = tracking.motionChains;
    const auto found = std::lower_bound(
        chains.begin(), chains.end(), id,
        [](const Tracking::MotionChain& chain, int32_t key) { return chain.id < key; });
    return found != chains.end() && found->id == id ? &*found : nullptr;
}

int32_t Detector::CreateMotionChain(bool ambiguous) {
    auto& chains = tracking.motionChains;
    const size_t capacity = tw::motion::MotionChainCapacity(options);
    if (chains.size() >= capacity && scene.time != tracking.lastChainPruneTime) {
        PruneMotionChains(scene.time);
        tracking.lastChainPruneTime = scene.time;
    }
    // An ambiguous chain may only displace another ambiguous chain.
    if (chains.size() >= capacity && !EvictMotionChainForCapacity(ambiguous)) return -1;
    Tracking::MotionChain chain;
    chain.id = tracking.nextMotionChainId++;
    chain.ambiguous = ambiguous;
    chains.push_back(std::move(chain));
    return chains.back().id;
}

void Detector::UpdateMotionChain(const ObjectPtr& object) {
    if (!object || !tw::motion::FeedsMotionChain(*object)) return;
    Object& o = *object;
    size_t from = o.chainRegions;
    if (!FindMotionChain(o.chainId)) {
        if (o.regions.size() < 2) return;
        o.chainId = CreateMotionChain(false);
        if (o.chainId < 0) return;
        o.chainRegions = 0;
        from = 0;
    }
    Tracking::MotionChain& chain = *FindMotionChain(o.chainId);
    for (size_t i = from; i < o.regions.size(); ++i)
        AppendMotionChainPoint(chain, *o.regions[i], o.id);
    o.chainRegions = o.regions.size();
    if (!o.regions.empty()) {
        chain.lastRect = o.regions.back()->rect;
        chain.lastTime = o.regions.back()->time;
        UpdateMotionChainDirection(chain);
    }
}

void Detector::AppendMotionChainPoint(Tracking::MotionChain& chain, const MovingRegion& region,
                                      int32_t objectId) {
    const Point centre = tw::motion::RoundedCentre(region.rect);
    const ChainPoint point{region.time, static_cast<int32_t>(centre.x),
                           static_cast<int32_t>(centre.y), objectId};
    if (!chain.points.empty() && tw::motion::ChainPointEqual(chain.points.back(), point)) return;
    if (chain.points.size() >= tw::motion::ChainPointLimit) DecimateMotionChainPoints(chain.points);
    chain.points.push_back(point);
    auto& fragments = chain.fragments;
    if (fragments.size() < tw::motion::ChainFragmentLimit &&
        std::find(fragments.begin(), fragments.end(), objectId) == fragments.end())
        fragments.push_back(objectId);
    chain.lastRect = region.rect;
    chain.lastTime = region.time;
}

void Detector::DecimateMotionChainPoints(std::vector<Tracking::MotionChainPoint>& points) {
    const size_t n = points.size();
    if (n < 3) return;
    // Every second point from the first, in place; the old last point follows
    // unless it was kept already. Writes never overtake reads.
    const ChainPoint last = points.back();
    size_t kept = 0;
    for (size_t i = 0; i < n; i += 2) points[kept++] = points[i];
    if (!tw::motion::ChainPointEqual(points[kept - 1], last)) points[kept++] = last;
    points.resize(kept);
}

void Detector::UpdateMotionChainDirection(Tracking::MotionChain& chain) {
    chain.direction = {};
    chain.speed = 0;
    chain.hasDirection = false;
    const auto& points = chain.points;
    const size_t n = points.size();
    if (n < 2) return;
    const ChainPoint& last = points.back();
    const auto stepFrom = [&](const ChainPoint& from) {
        return tw::motion::TakeMotionFromStep(chain, static_cast<double>(last.x) - from.x,
                                              static_cast<double>(last.y) - from.y,
                                              last.time - from.time);
    };
    // The last eight points give the recent motion; a slow chain may need its
    // whole length to move far enough.
    if (!stepFrom(points[n >= 8 ? n - 8 : 0]) && n >= 9) stepFrom(points.front());
}

bool Detector::MergeMotionChainIds(int32_t target, int32_t source, bool ambiguous) {
    if (!FindMotionChain(target) || !FindMotionChain(source)) return false;
    if (target == source) return true;
    Tracking::MotionChain& t = *FindMotionChain(target);
    Tracking::MotionChain& s = *FindMotionChain(source);

    t.points.insert(t.points.end(), s.points.begin(), s.points.end());
    tw::motion::SortChainPoints(t.points);
    while (t.points.size() > tw::motion::ChainPointLimit) DecimateMotionChainPoints(t.points);

    for (const int32_t id : s.fragments) {
        if (t.fragments.size() >= tw::motion::ChainFragmentLimit) break;
        if (std::find(t.fragments.begin(), t.fragments.end(), id) == t.fragments.end())
            t.fragments.push_back(id);
    }

    if (s.lastTime > t.lastTime) {
        t.lastRect = s.lastRect;
        t.lastTime = s.lastTime;
        t.direction = s.direction;
        t.speed = s.speed;
        t.hasDirection = s.hasDirection;
    }

    if (!s.pending.empty()) {
        t.pendingSince =
            t.pending.empty() ? s.pendingSince : std::min(t.pendingSince, s.pendingSince);
        for (auto& candidate : s.pending) t.pending.push_back(std::move(candidate));
        s.pending.clear();
    }

    t.durationRejected = t.durationRejected || s.durationRejected;
    t.stagedCount += s.stagedCount;
    t.releasedCount += s.releasedCount;
    t.rejectedCount += s.rejectedCount;
    t.overflowReleasedCount += s.overflowReleasedCount;
    t.ambiguous = t.ambiguous || ambiguous || s.ambiguous;

    for (auto& record : tracking.terminatedRecords)
        if (record.chainId == source) record.chainId = target;
    RenameChain(tracking.objects, source, target);
    RenameChain(tracking.removedObjects, source, target);
    for (auto& chain : tracking.motionChains)
        if (chain.id != target && chain.id != source && chain.provisionalPredecessor == source)
            chain.provisionalPredecessor = target;
    if (t.provisionalPredecessor == source) t.provisionalPredecessor = -1;

    t.ended = std::none_of(
        tracking.objects.begin(), tracking.objects.end(), [&](const ObjectPtr& object) {
            return object->chainId == target && tw::motion::FeedsMotionChain(*object);
        });
    if (t.durationRejected) RejectPendingGroup(t, "chain_duration_pending", true);

    std::erase_if(tracking.motionChains,
                  [&](const Tracking::MotionChain& chain) { return chain.id == source; });
    return true;
}

void Detector::MergeMotionChains(const ObjectPtr& merged, const ObjectPtr& absorbed) {
    if (!merged || !absorbed) return;
    const int32_t kept = FindMotionChain(merged->chainId) ? merged->chainId : -1;
    const int32_t taken = FindMotionChain(absorbed->chainId) ? absorbed->chainId : -1;
    if (kept < 0 && taken < 0) return;
    if (kept < 0) {
        merged->chainId = taken;
    } else if (taken < 0 || taken == kept) {
        absorbed->chainId = kept;
    } else {
        // Two chains that one object turns out to have fed cannot be told apart
        // any more: the joined chain counts as ambiguous.
        if (!MergeMotionChainIds(kept, taken, true)) return;
        merged->chainId = kept;
        absorbed->chainId = kept;
        absorbed->chainRegions = absorbed->regions.size();
    }
    // The regions taken over are in a chain already.
    merged->chainRegions = merged->regions.size();
}

}  // namespace Simd::Motion
