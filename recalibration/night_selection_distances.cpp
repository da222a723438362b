#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <thread>

#include "astrometry/angle_wrap.h"
#include "astrometry/diduvu_astrometry.h"
#include "astrometry/diduvu_distortion.h"
#include "night_selection_steps.h"
#include "sky_mapping.h"

namespace tw::night_selection {

namespace {

constexpr std::size_t kSampleCount = 5;
// The pairs are shared out in square tiles of this many candidates a side:
// a tile's rows, columns and its part of the matrix stay in the cache while
// both directions of its pairs are worked out and joined.
constexpr std::size_t kTile = 64;
// The sample points are carried to the sky in runs of this many candidates.
constexpr std::size_t kSolutionsPerRun = 32;
// Below this cosine of the angle from a plate centre the plate projection
// refuses a point (about 154 degrees).
constexpr double kPlateRefusal = -0.9;

bool DirectionalMappingDistance(const PlateCalibSolution& from, const PlateCalibSolution& to,
                                const ProjectionContext& context, int width, int height,
                                double* distance) {
    for (const auto& [px, py] : tw::sky_mapping::SamplePixels(width, height)) {
        double shift = 0.0;
        if (!tw::sky_mapping::PixelShift(from, to, context, px, py, width * 0.5, height * 0.5,
                                         &shift)) {
            return false;
        }
        *distance = std::max(*distance, shift);
    }
    return true;
}

// The plate projections of a tile's worth of solutions in vector form, one
// array per component so that a tile's columns are read side by side: the
// unit vectors of the centre and of east and north at the centre, the sine
// and cosine of the roll, and the pixels per radian. Projecting a unit
// vector then costs three dot products and one arc tangent.
struct PlateFrames {
    std::array<double, kTile> centre_x, centre_y, centre_z;
    std::array<double, kTile> east_x, east_y;
    std::array<double, kTile> north_x, north_y, north_z;
    std::array<double, kTile> sin_roll, cos_roll, px_per_rad;

    void Set(std::size_t b, const PlatePointingModel& p) {
        const double sa = std::sin(p.ra0_rad);
        const double ca = std::cos(p.ra0_rad);
        const double sd = std::sin(p.dec0_rad);
        const double cd = std::cos(p.dec0_rad);
        centre_x[b] = cd * ca;
        centre_y[b] = cd * sa;
        centre_z[b] = sd;
        east_x[b] = -sa;
        east_y[b] = ca;
        north_x[b] = -sd * ca;
        north_y[b] = -sd * sa;
        north_z[b] = cd;
        sin_roll[b] = std::sin(p.roll_rad);
        cos_roll[b] = std::cos(p.roll_rad);
        px_per_rad[b] = astro_detail::kRadToArcsec / ((p.scale_x + p.scale_y) / 2.0);
    }
};

// One sample point of a solution: where on the sky it is seen (refraction
// applied as SkyToPixelCorrected applies it), as a unit vector, and where the
// solution itself shows that sky point.
struct SamplePoint {
    double seen_x, seen_y, seen_z;
    double own_x, own_y;
};

bool PrepareSamples(const PlateCalibSolution& solution, const ProjectionContext& context, int width,
                    int height, SamplePoint* samples) {
    const double cx = width * 0.5;
    const double cy = height * 0.5;
    const auto pixels = tw::sky_mapping::SamplePixels(width, height);
    for (std::size_t p = 0; p < kSampleCount; ++p) {
        double ra = 0.0;
        double dec = 0.0;
        double x = 0.0;
        double y = 0.0;
        if (!tw::sky_mapping::ImageToSky(solution, context, pixels[p].first, pixels[p].second, cx,
                                         cy, &ra, &dec) ||
            !tw::sky_mapping::SkyToImage(solution, context, ra, dec, cx, cy, &x, &y) ||
            !std::isfinite(x) || !std::isfinite(y)) {
            return false;
        }
        if (context.jd > 0.0 && context.refraction) {
            ApplyRefractionRaDec(context.jd, context.lat_rad, context.lon_rad, ra, dec);
        }
        samples[p] = {std::cos(dec) * std::cos(ra), std::cos(dec) * std::sin(ra), std::sin(dec), x,
                      y};
    }
    return true;
}

// One thread's working space for one sample point of one row against a
// tile's columns. Each step runs over the whole tile before the next, so
// that the arc tangents and the lens calls run back to back, apart from the
// arithmetic around them; a column past the limit (or the row itself) goes
// through the arithmetic but not through the arc tangent or the lens, and
// its result is dropped.
struct Lanes {
    std::array<double, kTile> c, e, n, h, rho, dx, dy;
    std::array<bool, kTile> followed;
};

struct DistanceJob {
    const std::vector<PlateFrames>& frames;  // one per tile of columns
    const std::vector<SamplePoint>& samples;
    const PreparedDistortion& lens;
    double cx, cy, limit;
    DistanceMatrix& distances;
};

// The directional distances from each solution of `rows` to each of the
// tile of columns from `column_begin` (half-open index ranges), into the
// matrix at (row, column): the largest over the row's sample points of how
// far apart the column's solution and the row's own show the point. Like the
// pairwise mapping, a pair is followed only while it is within the limit;
// past it, only whether the column's plate takes the point at all is still
// checked, so a value above the limit is not necessarily the distance. False
// when a point does not map or a distance is not finite.
bool DirectionalBlock(const DistanceJob& job, std::size_t row_begin, std::size_t row_end,
                      std::size_t column_begin, std::size_t column_end, Lanes& lanes) {
    const PlateFrames& f = job.frames[column_begin / kTile];
    const std::size_t width = column_end - column_begin;
    for (std::size_t a = row_begin; a < row_end; ++a) {
        double* out = &job.distances.At(a, column_begin);
        std::fill(out, out + width, 0.0);
        for (std::size_t p = 0; p < kSampleCount; ++p) {
            const SamplePoint& s = job.samples[a * kSampleCount + p];
            bool refused = false;
            for (std::size_t b = 0; b < width; ++b) {
                const bool other = column_begin + b != a;
                const double c =
                    f.centre_x[b] * s.seen_x + f.centre_y[b] * s.seen_y + f.centre_z[b] * s.seen_z;
                const double e = f.east_x[b] * s.seen_x + f.east_y[b] * s.seen_y;
                const double n =
                    f.north_x[b] * s.seen_x + f.north_y[b] * s.seen_y + f.north_z[b] * s.seen_z;
                refused = refused || (other && c < kPlateRefusal);
                lanes.followed[b] = other && out[b] <= job.limit;
                lanes.c[b] = c;
                lanes.e[b] = e;
                lanes.n[b] = n;
                lanes.h[b] = std::sqrt(e * e + n * n);
            }
            if (refused) {
                return false;
            }
            for (std::size_t b = 0; b < width; ++b) {
                if (lanes.followed[b]) {
                    // Within a quarter turn of the centre (every sample point
                    // of a night) atan of the ratio is the same angle as
                    // atan2, at half the cost.
                    const double c = lanes.c[b];
                    const double h = lanes.h[b];
                    lanes.rho[b] =
                        c > 0.0 ? std::atan(h / c) : std::atan2(h, std::clamp(c, -1.0, 1.0));
                }
            }
            for (std::size_t b = 0; b < width; ++b) {
                // The azimuthal equidistant plate offset: x along
                // cos(roll - theta - pi/2), y along its sine, with theta the
                // position angle atan2(e, n) of the point.
                const double rho = lanes.rho[b];
                const double e = lanes.e[b];
                const double n = lanes.n[b];
                const double r = rho * f.px_per_rad[b] / lanes.h[b];
                const bool centre = rho < 1e-12;
                lanes.dx[b] = centre ? 0.0 : r * (f.sin_roll[b] * n - f.cos_roll[b] * e);
                lanes.dy[b] = centre ? 0.0 : -r * (f.cos_roll[b] * n + f.sin_roll[b] * e);
            }
            for (std::size_t b = 0; b < width; ++b) {
                if (lanes.followed[b]) {
                    job.lens.Apply(lanes.dx[b], lanes.dy[b]);
                }
            }
            bool finite = true;
            for (std::size_t b = 0; b < width; ++b) {
                // Pixel-sized values: the plain root is exact enough and
                // several times cheaper than hypot.
                const double ex = job.cx + lanes.dx[b] - s.own_x;
                const double ey = job.cy + lanes.dy[b] - s.own_y;
                const double d = std::sqrt(ex * ex + ey * ey);
                const bool followed = lanes.followed[b];
                finite = finite && (!followed || std::isfinite(d));
                out[b] = followed ? std::max(out[b], d) : out[b];
            }
            if (!finite) {
                return false;
            }
        }
    }
    return true;
}

// Both directions of the pairs of rows [i0, i1) with columns [j0, j1), the
// ranges equal or apart, joined into the larger of the two; a pair beyond
// the limit becomes infinity. Only the tile on the diagonal writes the
// diagonal: the other tiles of its rows run on other threads at once.
bool Tile(const DistanceJob& job, std::size_t i0, std::size_t i1, std::size_t j0, std::size_t j1,
          Lanes& lanes) {
    if (!DirectionalBlock(job, i0, i1, j0, j1, lanes) ||
        (i0 != j0 && !DirectionalBlock(job, j0, j1, i0, i1, lanes))) {
        return false;
    }
    DistanceMatrix& m = job.distances;
    for (std::size_t i = i0; i < i1; ++i) {
        if (i0 == j0) {
            m.At(i, i) = 0.0;
        }
        for (std::size_t j = std::max(j0, i + 1); j < j1; ++j) {
            double d = std::max(m.At(i, j), m.At(j, i));
            if (d > job.limit) {
                d = std::numeric_limits<double>::infinity();
            }
            m.At(i, j) = d;
            m.At(j, i) = d;
        }
    }
    return true;
}

}  // namespace

bool MappingDistance(const PlateCalibSolution& a, const PlateCalibSolution& b,
                     const ProjectionContext& context, int width, int height, double* distance) {
    *distance = 0.0;
    return DirectionalMappingDistance(a, b, context, width, height, distance) &&
           DirectionalMappingDistance(b, a, context, width, height, distance);
}

bool MappingDistances(const std::vector<PlateCalibSolution>& solutions,
                      const ProjectionContext& context, int width, int height, double limit,
                      DistanceMatrix* distances) {
    const std::size_t n = solutions.size();
    // Each tile writes every value of its part, on the thread that works it.
    *distances = DistanceMatrix::Unset(n);
    if (n == 0) {
        return true;
    }
    const std::size_t blocks = (n + kTile - 1) / kTile;
    const std::size_t tiles = blocks * (blocks + 1) / 2;
    const std::size_t threads = std::min<std::size_t>(
        {std::max(std::thread::hardware_concurrency(), 1u), kMaxWorkThreads, tiles});
    // Everything a thread uses is made before any thread starts, so that
    // nothing can throw while one runs.
    std::vector<PlateFrames> frames(blocks);
    std::vector<SamplePoint> samples(n * kSampleCount);
    std::vector<Lanes> lanes(threads);
    std::vector<std::pair<std::size_t, std::size_t>> tile_blocks;
    tile_blocks.reserve(tiles);
    for (std::size_t bi = 0; bi < blocks; ++bi) {
        for (std::size_t bj = bi; bj < blocks; ++bj) {
            tile_blocks.emplace_back(bi, bj);
        }
    }
    const std::size_t runs = (n + kSolutionsPerRun - 1) / kSolutionsPerRun;
    if (!ShareOut(runs, std::min(threads, runs), [&](std::size_t run, std::size_t) {
            const std::size_t end = std::min(n, (run + 1) * kSolutionsPerRun);
            for (std::size_t i = run * kSolutionsPerRun; i < end; ++i) {
                frames[i / kTile].Set(i % kTile, solutions[i].pointing);
                if (!PrepareSamples(solutions[i], context, width, height,
                                    &samples[i * kSampleCount])) {
                    return false;
                }
            }
            return true;
        })) {
        return false;
    }

    // The candidates of a night share one lens model.
    const PreparedDistortion lens(solutions.front().distortion, width * 0.5, height * 0.5);
    const DistanceJob job{frames, samples, lens, width * 0.5, height * 0.5, limit, *distances};
    return ShareOut(tiles, threads, [&](std::size_t tile, std::size_t worker) {
        const auto [bi, bj] = tile_blocks[tile];
        return Tile(job, bi * kTile, std::min(n, (bi + 1) * kTile), bj * kTile,
                    std::min(n, (bj + 1) * kTile), lanes[worker]);
    });
}

}  // namespace tw::night_selection
