/*
 * Measures how far apart plate solutions show the same sky points, in pixels, and groups them by
 * complete linkage. The distance stage runs the directional measure both ways for a pair: sample
 * pixels go to the sky through one solution, then through the plate projection and lens of the
 * other, and the larger result fills both halves of a symmetric matrix. The clustering stage reads
 * that matrix without changing it and merges member lists until no pair fits the radius. No state
 * is shared between calls, so the matrix is the only link between the stages.
 */
#include "night_selection_oracle.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "astrometry/angle_wrap.h"
#include "astrometry/diduvu_astrometry.h"
#include "astrometry/diduvu_distortion.h"
#include "recalibration/sky_mapping.h"

namespace tw::recalibration_test::oracle {

using tw::night_selection::DistanceMatrix;

namespace {

struct Vector3 {
    double x, y, z;
};

// Where the plate projection of `p` puts the sky direction `v` (refraction
// applied), as an offset from the image centre before the lens: azimuthal
// equidistant about the centre, turned by the roll. False where the plate
// refuses the direction (more than about 154 degrees off the centre).
bool PlateOffset(const PlatePointingModel& p, const Vector3& v, double* dx, double* dy) {
    const double sa = std::sin(p.ra0_rad);
    const double ca = std::cos(p.ra0_rad);
    const double sd = std::sin(p.dec0_rad);
    const double cd = std::cos(p.dec0_rad);
    const Vector3 centre{cd * ca, cd * sa, sd};
    const Vector3 north{-sd * ca, -sd * sa, cd};
    const double c = centre.x * v.x + centre.y * v.y + centre.z * v.z;
    if (c < -0.9) {
        return false;
    }
    // East at the centre has no z part.
    const double e = -sa * v.x + ca * v.y;
    const double n = north.x * v.x + north.y * v.y + north.z * v.z;
    const double h = std::sqrt(e * e + n * n);
    // Behind or level with the centre plane, h / c would be negative or divide by zero, so atan2
    // takes over there. With c = 0 and h = 1 it gives a quarter turn.
    const double rho = c > 0.0 ? std::atan(h / c) : std::atan2(h, std::clamp(c, -1.0, 1.0));
    // At the centre h is 0 as well, and the division by h below would give NaN.
    if (rho < 1e-12) {
        *dx = 0.0;
        *dy = 0.0;
        return true;
    }
    // One mean scale serves both axes. At 206.265 arcsec per pixel on both, a radian comes to
    // about 1000 pixels.
    const double px_per_rad = astro_detail::kRadToArcsec / ((p.scale_x + p.scale_y) / 2.0);
    // Dividing by h makes (e, n) a unit direction, so the offset's length is the angle times the
    // scale. With zero roll, a point to the north gets a negative dy and one to the east a
    // negative dx.
    const double r = rho * px_per_rad / h;
    *dx = r * (std::sin(p.roll_rad) * n - std::cos(p.roll_rad) * e);
    *dy = -r * (std::cos(p.roll_rad) * n + std::sin(p.roll_rad) * e);
    return true;
}

// The largest, over `from`'s five sample pixels, of how far `to` shows the
// pixel's sky point from where `from` itself shows it.
bool DirectionalDistance(const PlateCalibSolution& from, const PlateCalibSolution& to,
                         const ProjectionContext& context, int width, int height,
                         double* distance) {
    const double cx = width * 0.5;
    const double cy = height * 0.5;
    const PreparedDistortion lens(to.distortion, cx, cy);
    *distance = 0.0;
    for (const auto& [px, py] : tw::sky_mapping::SamplePixels(width, height)) {
        double ra = 0.0;
        double dec = 0.0;
        double own_x = 0.0;
        double own_y = 0.0;
        // The reference position is the sky point projected back through `from`, not the pixel
        // itself, so an inexact inverse mapping does not count as distance.
        if (!tw::sky_mapping::ImageToSky(from, context, px, py, cx, cy, &ra, &dec) ||
            !tw::sky_mapping::SkyToImage(from, context, ra, dec, cx, cy, &own_x, &own_y) ||
            !std::isfinite(own_x) || !std::isfinite(own_y)) {
            return false;
        }
        // This must follow SkyToImage above, which is given the unrefracted ra and dec.
        // PlateOffset expects the direction with refraction already in it.
        if (context.jd > 0.0 && context.refraction) {
            ApplyRefractionRaDec(context.jd, context.lat_rad, context.lon_rad, ra, dec);
        }
        const Vector3 seen{std::cos(dec) * std::cos(ra), std::cos(dec) * std::sin(ra),
                           std::sin(dec)};
        double dx = 0.0;
        double dy = 0.0;
        if (!PlateOffset(to.pointing, seen, &dx, &dy)) {
            return false;
        }
        lens.Apply(dx, dy);
        const double ex = cx + dx - own_x;
        const double ey = cy + dy - own_y;
        const double d = std::sqrt(ex * ex + ey * ey);
        // std::max(*distance, d) would keep the old value when d is NaN, so a bad sample has to be
        // caught before it.
        if (!std::isfinite(d)) {
            return false;
        }
        *distance = std::max(*distance, d);
    }
    return true;
}

}  // namespace

// On false the matrix keeps only the pairs finished before the failing one. Fewer than two
// solutions leave nothing to compare and give true.
bool MappingDistances(const std::vector<PlateCalibSolution>& solutions,
                      const ProjectionContext& context, int width, int height,
                      DistanceMatrix* distances) {
    const std::size_t n = solutions.size();
    *distances = DistanceMatrix(n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) {
            double forward = 0.0;
            double backward = 0.0;
            if (!DirectionalDistance(solutions[i], solutions[j], context, width, height,
                                     &forward) ||
                !DirectionalDistance(solutions[j], solutions[i], context, width, height,
                                     &backward)) {
                return false;
            }
            distances->At(i, j) = std::max(forward, backward);
            distances->At(j, i) = distances->At(i, j);
        }
    }
    return true;
}

std::vector<std::vector<std::size_t>> BuildClusters(const DistanceMatrix& distances,
                                                    double radius) {
    std::vector<std::vector<std::size_t>> clusters;
    for (std::size_t i = 0; i < distances.n; ++i) {
        clusters.push_back({i});
    }
    // The largest distance between members is the linkage, so a cluster stays within the radius
    // from any member to any other.
    const auto linkage = [&](std::size_t j, std::size_t k) {
        double u = -std::numeric_limits<double>::infinity();
        for (std::size_t a : clusters[j]) {
            for (std::size_t b : clusters[k]) {
                u = std::max(u, distances.At(a, b));
            }
        }
        return u;
    };
    // Of a pair of clusters: the lower and the higher of their minima.
    const auto minima = [&](std::size_t j, std::size_t k) {
        // The pair holds references into the member lists, so it must be used before a merge
        // changes them. Pairs compare by the lower minimum first: (1, 4) comes before (2, 3).
        return std::minmax(clusters[j].front(), clusters[k].front());
    };
    for (;;) {
        bool found = false;
        std::size_t chosen_j = 0;
        std::size_t chosen_k = 0;
        double chosen = 0.0;
        for (std::size_t j = 0; j < clusters.size(); ++j) {
            for (std::size_t k = j + 1; k < clusters.size(); ++k) {
                const double u = linkage(j, k);
                if (u > radius) {
                    continue;
                }
                const bool better_ids = found && std::fabs(u - chosen) <= 1e-9 &&
                                        minima(j, k) < minima(chosen_j, chosen_k);
                // The tolerance is measured from the current choice. After 1.0, a linkage of 1.0 -
                // 0.8e-9 does not replace it, but a later 1.0 - 1.6e-9 does.
                if (!found || u < chosen - 1e-9 || better_ids) {
                    found = true;
                    chosen_j = j;
                    chosen_k = k;
                    chosen = u;
                }
            }
        }
        if (!found) {
            return clusters;
        }
        clusters[chosen_j].insert(clusters[chosen_j].end(), clusters[chosen_k].begin(),
                                  clusters[chosen_k].end());
        // The minima are read from front(), which holds only while the members are sorted.
        std::sort(clusters[chosen_j].begin(), clusters[chosen_j].end());
        // chosen_k is above chosen_j, so erasing it leaves the merged cluster in place and the
        // clusters in order of their minima.
        clusters.erase(clusters.begin() + static_cast<std::ptrdiff_t>(chosen_k));
    }
}

}  // namespace tw::recalibration_test::oracle
