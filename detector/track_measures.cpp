/*
 * Reduces a track to a few numbers: how far it went, how long and fast it was, how much it bends
 * and how often it steps back. The two functions are independent and keep no state.
 */
#include "track_measures.h"

#include <algorithm>
#include <cmath>

#include "geometry.h"

namespace tw::motion {

TrackMeasures MeasureTrack(const std::vector<Simd::Motion::TPoint>& track, double duration,
                           double minLength) {
    TrackMeasures m;
    const size_t n = track.size();
    if (n <= 1) return m;

    const Point& first = track.front().centre;
    const Point& last = track.back().centre;
    m.displacement = Distance(first, last);

    Rect bounds = track.front().rect;
    for (size_t i = 1; i < n; ++i)
        if (!IsEmpty(track[i].rect)) bounds = Union(bounds, track[i].rect);
    m.bboxDiagonal =
        std::hypot(static_cast<double>(Width(bounds)), static_cast<double>(Height(bounds)));

    // With minLength 40, a displacement of 10 is under 12 and stays the length, even if the box
    // diagonal is 30.
    if (m.displacement >= m.bboxDiagonal || (minLength > 0 && m.displacement < 0.3 * minLength))
        m.length = m.displacement;
    else
        m.length = m.bboxDiagonal;
    m.speed = duration > 0 ? m.displacement / duration : 0;

    if (n >= 3 && m.length >= 1) {
        const double dx = static_cast<double>(last.x - first.x);
        const double dy = static_cast<double>(last.y - first.y);
        double largest = 0;
        for (size_t i = 1; i + 1 < n; ++i) {
            const Point& c = track[i].centre;
            // The cross product is the sideways offset times the displacement, hence the division
            // by a squared length below. From (0,0) to (10,0) via (5,2) it is 20, and 20 / 100 =
            // 0.2.
            largest = std::max(largest, std::abs((c.y - first.y) * dx - (c.x - first.x) * dy));
        }
        m.deviation = static_cast<float>(largest / (m.length * m.length));
    }
    return m;
}

double BacktrackRatio(const std::vector<tw::TrajPoint>& trajectory) {
    const size_t n = trajectory.size();
    if (n < 2) return 0;
    const tw::TrajPoint& p0 = trajectory.front();
    const tw::TrajPoint& pl = trajectory.back();
    const double span = std::hypot(pl.x - p0.x, pl.y - p0.y);
    if (span < 1) return 0;
    const double ex = (pl.x - p0.x) / span;
    const double ey = (pl.y - p0.y) / span;
    double furthest = 0;
    size_t backtracks = 0;
    for (size_t i = 1; i < n; ++i) {
        const double s = (trajectory[i].x - p0.x) * ex + (trajectory[i].y - p0.y) * ey;
        // Compared before the maximum is updated. Progress 0, 10, 6, 8, 12 has one backtrack, as 6
        // is below 7.5 but 8 is not, giving 1 / 4.
        if (s < furthest - 2.5) ++backtracks;
        furthest = std::max(furthest, s);
    }
    return static_cast<double>(backtracks) / static_cast<double>(n - 1);
}

}  // namespace tw::motion
