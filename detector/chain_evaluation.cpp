// Verdict on a whole motion chain: whether it outlived the chain duration
// limit, and whether its shape disqualifies it as a meteor even when each of
// its fragments alone looked straight.
#include <cmath>
#include <span>

#include "chain_shape.h"
#include "detector.h"
#include "motion_chain_rules.h"

namespace Simd::Motion {

Detector::MotionChainDecision Detector::EvaluateMotionChain(int32_t chainId,
                                                            float maxDeviation) const {
    MotionChainDecision verdict;
    const Tracking::MotionChain* chain = FindMotionChain(chainId);
    if (!chain) return verdict;
    const auto& points = chain->points;
    const size_t n = points.size();
    const size_t fragments = chain->fragments.size();
    verdict.pointCount = n;
    verdict.fragmentCount = fragments;

    // The limit applies to chains of several fragments that are not ambiguous:
    // one fragment alone is held to DurationLimit by object tracking.
    const double limit = PendingTimeLimit(options);
    if (n > 0) {
        const double duration = chain->lastTime - points.front().time;
        if (std::isfinite(duration) && duration >= 0) {
            verdict.duration = duration;
            verdict.durationApplies = limit > 0 && !chain->ambiguous && fragments >= 2;
            verdict.durationExceeded = verdict.durationApplies && duration > limit;
            verdict.reject = verdict.durationExceeded;
        }
    }
    if (chain->ambiguous || fragments == 0 || n < 6) return verdict;

    const tw::motion::ChainShapeLimits limits{MotionChainRejectScale(), maxDeviation,
                                              tw::motion::MotionChainTurnLimit(options)};
    const tw::motion::ChainShape shape =
        tw::motion::JudgeChainShape(std::span(points), fragments, limits);
    verdict.shapeEvaluated = shape.evaluated;
    verdict.deviation = shape.deviation;
    verdict.turn = shape.turn;
    verdict.displacement = shape.displacement;
    verdict.lateral = shape.lateral;
    verdict.pathLength = shape.pathLength;
    verdict.winding = shape.winding;
    // MaxDeviationRatio 0 switches every shape refusal off; the duration verdict stays.
    if (maxDeviation > 0 && shape.refused) verdict.reject = true;
    return verdict;
}

double Detector::MotionChainRejectScale() const {
    return tw::motion::PictureScale(scene.model.size, 1, 4);
}

}  // namespace Simd::Motion
