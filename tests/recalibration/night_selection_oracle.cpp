#include "night_selection_oracle.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "astrometry/angle_wrap.h"
#include "astrometry/diduvu_astrometry.h"
#include "astrometry/diduvu_distortion.h"
#include "recalibration/sky_mapping.h"

namespace tw::recalibration_test::oracle {

using tw::night_selection::Cluster;
using tw::night_selection::DistanceMatrix;

namespace {

constexpr double kLinkageTie = 1e-9;
constexpr double kNotMergeable = std::numeric_limits<double>::infinity();
// The distance matrix is shared out over at most this many threads, each
// with at least this many rows: a handful of candidates is not worth one.
constexpr std::size_t kMaxDistanceThreads = 8;
constexpr std::size_t kRowsPerDistanceThread = 64;

// A solution's plate projection in vector form: the unit vectors of its
// centre, and of east and north at the centre, its roll and its pixels per
// radian. Projecting a unit vector costs three dot products and one atan2.
struct PlateFrame {
    std::array<double, 3> centre;
    std::array<double, 3> east;
    std::array<double, 3> north;
    double sin_roll;
    double cos_roll;
    double px_per_rad;
};

PlateFrame FrameOf(const PlatePointingModel& p) {
    const double sa = std::sin(p.ra0_rad);
    const double ca = std::cos(p.ra0_rad);
    const double sd = std::sin(p.dec0_rad);
    const double cd = std::cos(p.dec0_rad);
    return {{cd * ca, cd * sa, sd},   {-sa, ca, 0.0},
            {-sd * ca, -sd * sa, cd}, std::sin(p.roll_rad),
            std::cos(p.roll_rad),     astro_detail::kRadToArcsec / ((p.scale_x + p.scale_y) / 2.0)};
}

std::array<double, 3> UnitVector(double ra, double dec) {
    return {std::cos(dec) * std::cos(ra), std::cos(dec) * std::sin(ra), std::sin(dec)};
}

// False where the plate projection refuses a unit vector: more than about
// 154 degrees from the centre.
bool Projects(const PlateFrame& f, const std::array<double, 3>& v) {
    return !(f.centre[0] * v[0] + f.centre[1] * v[1] + f.centre[2] * v[2] < -0.9);
}

// The azimuthal equidistant plate offset of a unit vector; false where the
// plate projection refuses.
bool PlateOffset(const PlateFrame& f, const std::array<double, 3>& v, double* dx, double* dy) {
    const double c = f.centre[0] * v[0] + f.centre[1] * v[1] + f.centre[2] * v[2];
    if (c < -0.9) {
        return false;
    }
    const double e = f.east[0] * v[0] + f.east[1] * v[1];
    const double n = f.north[0] * v[0] + f.north[1] * v[1] + f.north[2] * v[2];
    const double h = std::sqrt(e * e + n * n);
    // Within a quarter turn of the centre (every sample point of a night)
    // atan of the ratio is the same angle as atan2, at half the cost.
    const double rho = c > 0.0 ? std::atan(h / c) : std::atan2(h, std::clamp(c, -1.0, 1.0));
    if (rho < 1e-12) {
        *dx = 0.0;
        *dy = 0.0;
        return true;
    }
    // x along cos(roll - theta - pi/2), y along its sine, with theta the
    // position angle atan2(e, n) of the point.
    const double r = rho * f.px_per_rad / h;
    *dx = r * (f.sin_roll * n - f.cos_roll * e);
    *dy = -r * (f.cos_roll * n + f.sin_roll * e);
    return true;
}

}  // namespace


bool MappingDistances(const std::vector<PlateCalibSolution>& solutions,
                      const ProjectionContext& context, int width, int height, double limit,
                      DistanceMatrix* distances) {
    const std::size_t n = solutions.size();
    *distances = DistanceMatrix(n);
    if (n == 0) {
        return true;
    }
    const double cx = width * 0.5;
    const double cy = height * 0.5;
    const auto pixels = tw::sky_mapping::SamplePixels(width, height);

    // Per solution: its five sample points on the sky as they are seen
    // (refraction applied as SkyToPixelCorrected applies it), and where the
    // solution itself shows them.
    std::vector<std::array<std::array<double, 3>, 5>> seen(n);
    std::vector<std::array<std::pair<double, double>, 5>> own(n);
    std::vector<PlateFrame> frames(n);
    for (std::size_t i = 0; i < n; ++i) {
        frames[i] = FrameOf(solutions[i].pointing);
        for (std::size_t p = 0; p < pixels.size(); ++p) {
            double ra = 0.0;
            double dec = 0.0;
            double x = 0.0;
            double y = 0.0;
            if (!tw::sky_mapping::ImageToSky(solutions[i], context, pixels[p].first,
                                             pixels[p].second, cx, cy, &ra, &dec) ||
                !tw::sky_mapping::SkyToImage(solutions[i], context, ra, dec, cx, cy, &x, &y) ||
                !std::isfinite(x) || !std::isfinite(y)) {
                return false;
            }
            if (context.jd > 0.0 && context.refraction) {
                ApplyRefractionRaDec(context.jd, context.lat_rad, context.lon_rad, ra, dec);
            }
            seen[i][p] = UnitVector(ra, dec);
            own[i][p] = {x, y};
        }
    }

    // Row i first holds the directional distances from solution i; the two
    // directions of a pair are joined afterwards. Rows are independent, so
    // they are shared out over a few threads (every row computed the same
    // way whatever the split).
    const PreparedDistortion lens(solutions.front().distortion, cx, cy);
    const auto fill_rows = [&](std::size_t first, std::size_t step, char* ok) {
        for (std::size_t i = first; i < n; i += step) {
            double* row = &distances->At(i, 0);
            for (std::size_t p = 0; p < pixels.size(); ++p) {
                const std::array<double, 3>& v = seen[i][p];
                const auto [x1, y1] = own[i][p];
                for (std::size_t j = 0; j < n; ++j) {
                    if (j == i) {
                        continue;
                    }
                    if (row[j] > limit) {
                        // Already too far to matter: only whether the point
                        // projects at all is still checked.
                        if (!Projects(frames[j], v)) {
                            *ok = 0;
                            return;
                        }
                        continue;
                    }
                    double dx = 0.0;
                    double dy = 0.0;
                    if (!PlateOffset(frames[j], v, &dx, &dy)) {
                        *ok = 0;
                        return;
                    }
                    lens.Apply(dx, dy);
                    // Pixel-sized values: the plain root is exact enough and
                    // several times cheaper than hypot.
                    const double ex = cx + dx - x1;
                    const double ey = cy + dy - y1;
                    const double d = std::sqrt(ex * ex + ey * ey);
                    if (!std::isfinite(d)) {
                        *ok = 0;
                        return;
                    }
                    row[j] = std::max(row[j], d);
                }
            }
        }
    };
    const std::size_t helpers = std::min<std::size_t>(
        {std::thread::hardware_concurrency(), kMaxDistanceThreads, n / kRowsPerDistanceThread});
    // One flag per share; reserved up front, so that nothing can throw
    // while a thread runs.
    std::vector<char> ok(std::max<std::size_t>(helpers, 1), 1);
    std::vector<std::thread> threads;
    threads.reserve(helpers);
    for (std::size_t t = 1; t < helpers; ++t) {
        try {
            threads.emplace_back(fill_rows, t, helpers, &ok[t]);
        } catch (const std::system_error&) {
            // No thread to be had: this thread takes those rows as well.
            fill_rows(t, helpers, &ok[t]);
        }
    }
    fill_rows(0, std::max<std::size_t>(helpers, 1), &ok[0]);
    for (std::thread& thread : threads) {
        thread.join();
    }
    if (std::find(ok.begin(), ok.end(), 0) != ok.end()) {
        return false;
    }
    // Joined in tiles, so that the column side stays in the cache.
    constexpr std::size_t kTile = 64;
    for (std::size_t i0 = 0; i0 < n; i0 += kTile) {
        for (std::size_t j0 = i0; j0 < n; j0 += kTile) {
            for (std::size_t i = i0; i < std::min(n, i0 + kTile); ++i) {
                for (std::size_t j = std::max(j0, i + 1); j < std::min(n, j0 + kTile); ++j) {
                    const double d = std::max(distances->At(i, j), distances->At(j, i));
                    distances->At(i, j) = d;
                    distances->At(j, i) = d;
                }
            }
        }
    }
    return true;
}

void BuildClusters(DistanceMatrix& distances, double radius, std::vector<Cluster>* clusters) {
    // Clusters live in slots named by their smallest member; as members are
    // in ascending candidate id, slot order is the order of cluster minima,
    // and a merged cluster keeps the slot of its first part. The matrix holds
    // the complete linkage between live slots; a linkage above the radius can
    // never merge and is kept as infinity.
    //
    // The pairs are looked at in slot order, and a later pair replaces the
    // chosen one only when its linkage is lower by more than 1e-9: a later
    // pair never has the smaller cluster minima. So only a pair below every
    // pair before it can be chosen, and a row whose smallest linkage is not
    // below the smallest seen so far can be passed over whole.
    const std::size_t n = distances.n;
    clusters->clear();
    std::vector<std::vector<std::size_t>> members(n);
    std::vector<bool> live(n, true);
    for (std::size_t i = 0; i < n; ++i) {
        members[i] = {i};
        for (std::size_t j = 0; j < n; ++j) {
            double& d = distances.At(i, j);
            if (!(d <= radius)) {
                d = kNotMergeable;
            }
        }
    }
    // Per live slot, the smallest linkage to a later live slot and where.
    std::vector<double> row_min(n, kNotMergeable);
    std::vector<std::size_t> row_arg(n, n);
    const auto refresh_row = [&](std::size_t i) {
        row_min[i] = kNotMergeable;
        row_arg[i] = n;
        const double* row = &distances.At(i, 0);
        for (std::size_t j = i + 1; j < n; ++j) {
            if (live[j] && row[j] < row_min[i]) {
                row_min[i] = row[j];
                row_arg[i] = j;
            }
        }
    };
    for (std::size_t i = 0; i < n; ++i) {
        refresh_row(i);
    }

    for (;;) {
        std::size_t chosen_j = n;
        std::size_t chosen_k = n;
        double chosen = kNotMergeable;
        double lowest = kNotMergeable;
        for (std::size_t j = 0; j < n; ++j) {
            if (!live[j] || !(row_min[j] < lowest)) {
                continue;
            }
            const double* row = &distances.At(j, 0);
            for (std::size_t k = j + 1; k < n; ++k) {
                const double u = row[k];
                if (!live[k] || !(u < lowest)) {
                    continue;
                }
                lowest = u;
                if (chosen_j == n || u < chosen - kLinkageTie) {
                    chosen = u;
                    chosen_j = j;
                    chosen_k = k;
                }
            }
        }
        if (chosen_j == n) {
            break;
        }

        // Merge k into j: the linkage to every other cluster is the larger of
        // the two.
        const std::size_t j = chosen_j;
        const std::size_t k = chosen_k;
        live[k] = false;
        std::vector<std::size_t> merged;
        merged.reserve(members[j].size() + members[k].size());
        std::merge(members[j].begin(), members[j].end(), members[k].begin(), members[k].end(),
                   std::back_inserter(merged));
        members[j] = std::move(merged);
        members[k].clear();
        for (std::size_t x = 0; x < n; ++x) {
            if (!live[x] || x == j) {
                continue;
            }
            const double u = std::max(distances.At(j, x), distances.At(k, x));
            distances.At(j, x) = u;
            distances.At(x, j) = u;
        }
        refresh_row(j);
        for (std::size_t x = 0; x < n; ++x) {
            if (live[x] && x != j && (row_arg[x] == j || row_arg[x] == k)) {
                refresh_row(x);
            }
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (live[i]) {
            clusters->push_back(Cluster{std::move(members[i])});
        }
    }
}

}  // namespace tw::recalibration_test::oracle
