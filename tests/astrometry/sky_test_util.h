// Angle units and a precise angular separation for the sky tests.
#pragma once

#include <cmath>
#include <numbers>

namespace sky_test {

inline constexpr double kPi = std::numbers::pi;
inline constexpr double kDeg = kPi / 180.0;
inline constexpr double kArcsec = kDeg / 3600.0;

// Great-circle distance from the chord between unit vectors: full precision
// for tiny angles, unlike acos of a dot product.
inline double PreciseSeparation(double ra1, double dec1, double ra2, double dec2) {
    const double dx = std::cos(dec1) * std::cos(ra1) - std::cos(dec2) * std::cos(ra2);
    const double dy = std::cos(dec1) * std::sin(ra1) - std::cos(dec2) * std::sin(ra2);
    const double dz = std::sin(dec1) - std::sin(dec2);
    return 2.0 * std::asin(std::sqrt(dx * dx + dy * dy + dz * dz) / 2.0);
}

}  // namespace sky_test
