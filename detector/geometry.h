// Small geometry rules shared by the detector stages.
#pragma once

#include <Simd/Simd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace tw::motion {

using Rect = Simd::Rectangle<long>;
using Point = Simd::Point<long>;

// Angle settings are degrees; the trigonometry wants radians. The detector
// keeps its own pair rather than taking the astrometry units, which it does
// not build on.
inline double DegreesToRadians(double degrees) {
    return degrees * std::numbers::pi / 180.0;
}
inline double RadiansToDegrees(double radians) {
    return radians * 180 / std::numbers::pi;
}

// Half away from zero, truncated to a signed 32-bit integer.
inline int32_t RoundHalfAway(double value) {
    return static_cast<int32_t>(value >= 0 ? value + 0.5 : value - 0.5);
}

inline long Width(const Rect& r) {
    return r.right - r.left;
}
inline long Height(const Rect& r) {
    return r.bottom - r.top;
}
inline bool IsEmpty(const Rect& r) {
    return Width(r) <= 0 || Height(r) <= 0;
}

// Centre of a rectangle, each coordinate rounded half away from zero.
inline Point RoundedCentre(const Rect& r) {
    return Point(RoundHalfAway((r.left + r.right) * 0.5), RoundHalfAway((r.top + r.bottom) * 0.5));
}

inline Rect Widened(const Rect& r, long n) {
    return Rect(r.left - n, r.top - n, r.right + n, r.bottom + n);
}

inline Rect Union(const Rect& a, const Rect& b) {
    return Rect(std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
                std::max(a.bottom, b.bottom));
}

// Strict overlap on both axes: touching edges do not count.
inline bool Overlap(const Rect& a, const Rect& b) {
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

inline bool Contains(const Rect& r, const Point& p) {
    return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom;
}

inline int64_t Distance2(const Point& a, const Point& b) {
    const int64_t dx = a.x - b.x;
    const int64_t dy = a.y - b.y;
    return dx * dx + dy * dy;
}

inline double Distance(const Point& a, const Point& b) {
    return std::sqrt(static_cast<double>(Distance2(a, b)));
}

// How far linking reaches around a rectangle: ceil(((w + h) / 2) * factor),
// with the half-sum in integer division.
inline long LinkMargin(const Rect& r, double factor) {
    return static_cast<long>(std::ceil(static_cast<double>((Width(r) + Height(r)) / 2) * factor));
}

// A gate around `widened` that also covers the square of half-side
// max(width, height) / 2 around the predicted position.
inline Rect GateWithPrediction(const Rect& widened, const Point& pred) {
    const long s = std::max(Width(widened), Height(widened)) / 2;
    const Rect square(pred.x - s, pred.y - s, pred.x + s, pred.y + s);
    if (IsEmpty(widened)) return square;
    if (!IsEmpty(square)) return Union(widened, square);
    return widened;
}

}  // namespace tw::motion
