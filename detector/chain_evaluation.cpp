// Verdict on a whole motion chain. Until chains are built, every id names a
// missing chain, whose verdict is all zero and never refuses anything.
#include "detector.h"

#include <algorithm>
#include <cmath>

namespace Simd::Motion {

Detector::MotionChainDecision Detector::EvaluateMotionChain(int32_t /*chainId*/, float /*maxDeviation*/) const
{
    return {};
}

double Detector::MotionChainRejectScale() const
{
    const double w = static_cast<double>(scene.model.size.x);
    const double h = static_cast<double>(scene.model.size.y);
    if (w <= 0 || h <= 0)
        return 1;
    // Shape limits are tuned for a 1920 x 1080 picture and grow with larger ones.
    return std::clamp(std::sqrt(w * w + h * h) / 2202.9071700822983, 1.0, 4.0);
}

}  // namespace Simd::Motion
