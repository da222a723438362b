// Motion-chain store. Until chains are built, the store stays empty: objects
// keep chainId -1 and nothing is merged or pruned.
#include "detector.h"

#include <algorithm>

namespace Simd::Motion {

Detector::Tracking::MotionChain* Detector::FindMotionChain(int32_t id)
{
    return const_cast<Tracking::MotionChain*>(std::as_const(*this).FindMotionChain(id));
}

const Detector::Tracking::MotionChain* Detector::FindMotionChain(int32_t id) const
{
    if (id < 0)
        return nullptr;
    const auto& chains = tracking.motionChains;
    const auto found = std::lower_bound(chains.begin(), chains.end(), id,
                                        [](const Tracking::MotionChain& chain, int32_t key) { return chain.id < key; });
    return found != chains.end() && found->id == id ? &*found : nullptr;
}

void Detector::UpdateMotionChain(const ObjectPtr& /*object*/) {}

void Detector::MergeMotionChains(const ObjectPtr& /*merged*/, const ObjectPtr& /*absorbed*/) {}

void Detector::PruneMotionChains(double /*now*/) {}

}  // namespace Simd::Motion
