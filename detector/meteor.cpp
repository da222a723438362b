/*
 * Turns the duration setting into a bounded limit in seconds and builds detector frames with a
 * grey image of the requested size.
 */
#include "meteor.h"

#include <algorithm>
#include <cmath>

namespace Simd::Motion {

double PendingTimeLimit(const Options& options) {
    const double limit = options.DurationLimit;
    if (!std::isfinite(limit) || limit <= 0) return 0;
    return std::clamp(limit, 1.0, 60.0);
}

twFrame::twFrame(size_t width, size_t height, View::Format format) : gray(width, height, format) {}

// Negative sizes become 0 before the cast, which would otherwise wrap them to huge values.
twFrame::twFrame(int width, int height, View::Format format)
    : gray(static_cast<size_t>(std::max(width, 0)), static_cast<size_t>(std::max(height, 0)),
           format) {}

}  // namespace Simd::Motion
