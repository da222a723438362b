// The pending stage that holds accepted meteors until their motion chain has
// settled. Until chains are built it only decides whether pending is on: with
// it off the meteor decision returns meteors itself, and a candidate without a
// chain is released at once.
#include "detector.h"

namespace Simd::Motion {

bool Detector::StagePendingCandidate(int32_t chainId, PendingCandidate&& candidate)
{
    if (PendingTimeLimit(options) <= 0)
        return false;
    // Holding candidates is not built yet: every candidate is released at
    // once, as one without a chain would be.
    const Tracking::MotionChain* chain = FindMotionChain(chainId);
    if (candidate.meteor) {
        if (DebugEnabled())
            DebugDecision("pending_stage", candidate.objectId, "accept",
                          chain && chain->ambiguous ? "pending_ambiguous_release" : "pending_missing_chain_release",
                          *candidate.meteor, candidate.displacement, candidate.bboxDiagonal, candidate.deviation,
                          candidate.regionCount, chainId, nullptr);
        tracking.readyMeteors.push_back(std::move(candidate.meteor));
    }
    return true;
}

void Detector::ReleasePendingGroup(Tracking::MotionChain& /*chain*/, std::string_view /*reason*/, bool /*overflow*/)
{
}

void Detector::ResolvePendingChains(double /*time*/, bool /*flush*/) { DebugPendingStats("frame"); }

}  // namespace Simd::Motion
