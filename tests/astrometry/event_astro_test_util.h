#pragma once

// Helpers shared by the per-event astrometry tests: unit vectors and times at
// a given solar longitude.

#include <cmath>
#include <numbers>

#include "astrometry/diduvu_astrometry.h"

namespace event_astro_test {

inline constexpr double kPi = std::numbers::pi;
inline constexpr double kDeg = kPi / 180.0;
inline constexpr double kArcsec = kDeg / 3600.0;

struct Vec {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

inline Vec operator+(Vec a, Vec b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
inline Vec operator-(Vec a, Vec b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
inline Vec operator*(Vec a, double s) {
    return {a.x * s, a.y * s, a.z * s};
}
inline double Dot(Vec a, Vec b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
inline Vec Cross(Vec a, Vec b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline Vec Unit(Vec a) {
    return a * (1.0 / std::sqrt(Dot(a, a)));
}

inline Vec FromRaDec(double ra, double dec) {
    return {std::cos(dec) * std::cos(ra), std::cos(dec) * std::sin(ra), std::sin(dec)};
}
inline double RaOf(Vec v) {
    const double ra = std::atan2(v.y, v.x);
    return ra < 0.0 ? ra + 2.0 * kPi : ra;
}
inline double DecOf(Vec v) {
    return std::asin(v.z / std::sqrt(Dot(v, v)));
}

// Great-circle distance from the chord: exact for tiny angles too.
inline double Separation(double ra1, double dec1, double ra2, double dec2) {
    const Vec d = FromRaDec(ra1, dec1) - FromRaDec(ra2, dec2);
    return 2.0 * std::asin(std::sqrt(Dot(d, d)) / 2.0);
}

// A Unix time near `nearUnix` at which the sun's longitude is `solDeg`.
inline double UnixTimeAtSolarLongitude(double solDeg, double nearUnix) {
    double t = nearUnix;
    for (int i = 0; i < 20; ++i) {
        double delta = solDeg - SolarLongitudeDeg(UnixToJD(t));
        delta -= 360.0 * std::round(delta / 360.0);
        t += delta / 0.9856474 * 86400.0;
    }
    return t;
}

}  // namespace event_astro_test
