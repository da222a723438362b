/*
 * Measures how far a track of points strays from the straight chord between its two ends, then
 * applies refusal rules to those measures. One pass over the points gathers the path length and
 * the extreme offsets on both sides of the chord. The winding, both-sides and bow rules come first
 * and end the test as soon as one holds. Tracks that get past them go on to the turn, wiggle and
 * deviation rules, which need several fragments.
 */
#include "chain_shape.h"

#include <algorithm>
#include <cmath>

#include "geometry.h"

namespace tw::motion {

namespace {

using ChainPoint = Simd::Motion::Detector::Tracking::MotionChainPoint;

// Degrees between the heading over the first four steps and over the last
// four; 0 when either leg is shorter than `minLeg`.
float TurnAngle(std::span<const ChainPoint> points, double minLeg) {
    // Needs at least five points. The caller asks for ten, so the two legs, points 0 to 4 and n -
    // 5 to n - 1, share none.
    const size_t n = points.size();
    const ChainPoint& p0 = points[0];
    const ChainPoint& a = points[4];
    const ChainPoint& b = points[n - 5];
    const ChainPoint& pl = points[n - 1];
    const double sx = a.x - p0.x, sy = a.y - p0.y;
    const double ex = pl.x - b.x, ey = pl.y - b.y;
    const double start = std::sqrt(sx * sx + sy * sy);
    const double end = std::sqrt(ex * ex + ey * ey);
    if (start < minLeg || end < minLeg) return 0;
    // Rounding can push the quotient just past 1, where acos gives NaN.
    const double cosine = std::clamp((sx * ex + sy * ey) / (start * end), -1.0, 1.0);
    return static_cast<float>(tw::motion::RadiansToDegrees(std::acos(cosine)));
}

}  // namespace

ChainShape JudgeChainShape(std::span<const ChainPoint> points, size_t fragments,
                           const ChainShapeLimits& limits) {
    ChainShape shape;
    const size_t n = points.size();
    if (n < 2) return shape;
    const double m = limits.scale;
    const ChainPoint& p0 = points.front();
    const double dx = points.back().x - p0.x;
    const double dy = points.back().y - p0.y;
    const double k = std::sqrt(dx * dx + dy * dy);

    // Cross values are the signed offsets from the chord times its length.
    double path = 0, high = 0, low = 0;
    for (size_t i = 1; i < n; ++i) {
        const double sx = points[i].x - points[i - 1].x;
        const double sy = points[i].y - points[i - 1].y;
        path += std::sqrt(sx * sx + sy * sy);
        // For a chord of (100, 0), a point (50, 5) from the start gives -500; dividing by k = 100
        // later yields 5 pixels.
        const double cross = dy * (points[i].x - p0.x) - dx * (points[i].y - p0.y);
        high = std::max(high, cross);
        low = std::min(low, cross);
    }
    const double farthest = std::max(high, -low);
    shape.displacement = k;
    shape.pathLength = path;
    shape.winding = path / std::max(1.0, k);

    if (limits.maxDeviation > 0) {
        // Tested before k > 0 is required, so a closed loop with k = 0 can still be refused.
        if (fragments >= 2 && std::isfinite(shape.winding) && path >= 60 * m &&
            shape.winding > 2.5) {
            shape.evaluated = shape.refused = true;
            return shape;
        }
        if (k > 0 && std::isfinite(k) && n >= 8) {
            // Strays at least 8 * m pixels to each side of its chord.
            const bool bothSides = k >= 100 * m && low <= -8 * m * k && high >= 8 * m * k;
            const double lateral = farthest / k;
            const bool bowed = k >= 280 * m && lateral > std::max(0.045 * k, 12 * m);
            if (bothSides || bowed) {
                shape.lateral = lateral;
                shape.evaluated = shape.refused = true;
                return shape;
            }
        }
    }

    if (fragments < 2 || !std::isfinite(k) || k < 20 * m) return shape;
    // farthest already holds one factor of k, so k squared leaves offset over chord: 500 / 10000 =
    // 0.05.
    const double deviation = farthest / (k * k);
    if (!std::isfinite(deviation)) return shape;
    shape.deviation = static_cast<float>(deviation);
    shape.lateral = farthest / k;
    if (fragments >= 4 && n >= 10) shape.turn = TurnAngle(points, 20 * m);
    shape.evaluated = true;

    const bool turns =
        fragments >= 4 && limits.turnLimit > 0 && n >= 10 && shape.turn > limits.turnLimit;
    const bool wiggles = fragments >= 3 && n >= 8 && k >= 200 * m && shape.lateral > 8 * m;
    // With maxDeviation 0 every offset from the chord is refused here; EvaluateMotionChain then
    // ignores the refusal.
    shape.refused = turns || wiggles || shape.deviation > limits.maxDeviation;
    return shape;
}

}  // namespace tw::motion
