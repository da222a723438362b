// The one home of the angle units and the angle helpers of the astrometry
// code: conversions between degrees, radians and arcseconds, the epochs the
// time conversions count from, wrapping into a turn and clamping the argument
// of acos and asin. Header-only and free of state; the projection core, the
// solvers and the per-event astrometry all include it.
#pragma once

#include <cmath>
#include <numbers>

namespace astro_detail {

inline constexpr double kPi = std::numbers::pi;
inline constexpr double kTwoPi = 2.0 * std::numbers::pi;
inline constexpr double kHalfPi = std::numbers::pi / 2.0;
inline constexpr double kDegToRad = 0.017453292519943295;  // pi / 180
inline constexpr double kRadToDeg = 57.29577951308232;     // 180 / pi
inline constexpr double kArcsecPerDeg = 3600.0;
inline constexpr double kArcsecToRad = 4.84813681109536e-6;        // kDegToRad / 3600
inline constexpr double kRadToArcsec = kRadToDeg * kArcsecPerDeg;  // 206264.806...
inline constexpr double kUnixEpochJd = 2440587.5;
inline constexpr double kJ2000Jd = 2451545.0;

// Wraps into [0, m). A tiny negative value whose sum with m rounds up to m
// maps to 0 so that the half-open range holds.
inline double WrapTo(double value, double m) {
    double w = std::fmod(value, m);
    if (w < 0.0) w += m;
    return w >= m ? 0.0 : w;
}

// Wraps into (-pi, pi]. Values far outside (and infinities) are reduced by
// remainder first so the stepping loop stays short.
inline double WrapToPi(double value) {
    if (!(std::fabs(value) <= 4.0 * kPi)) value = std::fmod(value, kTwoPi);
    while (value <= -kPi) value += kTwoPi;
    while (value > kPi) value -= kTwoPi;
    return value;
}

// Limits an acos/asin argument to [-1, 1]; a value that is not a number
// becomes 1.
inline double ClampUnit(double value) {
    if (std::isnan(value)) return 1.0;
    return value > 1.0 ? 1.0 : (value < -1.0 ? -1.0 : value);
}

}  // namespace astro_detail
