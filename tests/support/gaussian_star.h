// A star (or a stretch of meteor) drawn as a Gaussian spot: each pixel
// receives the light that falls on its area, so that the spot's centroid is
// where it was put. Shared by the synthetic sky of the astrometry tests and
// the rendered sky of the fake camera plug-in. Header only, no state; light
// planes are row-major floats of grey levels, pixel centres at whole
// coordinates.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>

namespace tw::test {

// Fraction of a unit Gaussian of `sigma` between a and b.
inline double GaussianMass(double a, double b, double sigma) {
    const double k = 1.0 / (sigma * std::numbers::sqrt2);
    return 0.5 * (std::erf(b * k) - std::erf(a * k));
}

// Adds `flux` grey levels spread as a Gaussian of `sigma` pixels around
// (x, y) to the width x height plane `light`; light off the plane is lost.
inline void AddGaussianStar(float* light, int width, int height, double x, double y, double flux,
                            double sigma) {
    const int reach = static_cast<int>(std::ceil(6.0 * sigma));
    const int x0 = std::max(0, static_cast<int>(x) - reach);
    const int x1 = std::min(width - 1, static_cast<int>(x) + reach);
    const int y0 = std::max(0, static_cast<int>(y) - reach);
    const int y1 = std::min(height - 1, static_cast<int>(y) + reach);
    for (int row = y0; row <= y1; ++row) {
        const double fy = GaussianMass(row - 0.5 - y, row + 0.5 - y, sigma);
        for (int col = x0; col <= x1; ++col) {
            const double fx = GaussianMass(col - 0.5 - x, col + 0.5 - x, sigma);
            light[static_cast<std::size_t>(row) * static_cast<std::size_t>(width) +
                  static_cast<std::size_t>(col)] += static_cast<float>(flux * fx * fy);
        }
    }
}

}  // namespace tw::test
