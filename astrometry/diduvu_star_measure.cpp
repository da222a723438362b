/*
 * Measures one star near a given start position in an 8-bit image. The start first snaps to the
 * brightest 3x3 spot nearby, and a box around that peak is cut out. Sky level and noise from an
 * outer ring then feed a half-light radius, which sets the aperture and the permitted shift of an
 * iterated centroid. Photometry in a disk around that centroid gives flux, width and
 * signal-to-noise ratio. The steps depend on each other in this order, and they work in box-local
 * coordinates until the result is shifted back to image coordinates.
 */
#include "diduvu_star_measure.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

using IntensityTable = std::array<float, 256>;

constexpr IntensityTable MakeIdentityTable() {
    IntensityTable table{};
    for (int v = 0; v < 256; ++v) table[static_cast<std::size_t>(v)] = static_cast<float>(v);
    return table;
}

constexpr IntensityTable kIdentityTable = MakeIdentityTable();

IntensityTable MakeIntensityTable(float gamma) {
    // The negated comparison also sends a NaN gamma to the identity table. A gamma within 0.01 of
    // 1 takes it too, which spares 256 calls of pow.
    if (!(gamma > 0.01f) || std::fabs(gamma - 1.0f) <= 0.01f) return kIdentityTable;
    IntensityTable table;
    for (int v = 0; v < 256; ++v) {
        // Values are scaled to 0..1 for the power and back, so 0 and 255 stay fixed. With a gamma
        // of 2, a pixel of 64 becomes about 127.7.
        table[static_cast<std::size_t>(v)] =
            255.0f * std::pow(static_cast<float>(v) / 255.0f, 1.0f / gamma);
    }
    return table;
}

struct Radii {
    int measure;  // rc
    int outer;    // R
    int search;   // s
};

// The outer radius is at least twice the measuring radius, so the sky ring between them never
// vanishes. A window of 40 gives radii 10, 20 and 5; a window of 0 still gives 3, 6 and 3.
Radii DeriveRadii(int window) {
    const int measure = std::max(3, window / 4);
    return {measure, std::max(window / 2, 2 * measure), std::min(measure, 5)};
}

struct PointF {
    float x;
    float y;
};

// The pixels of the measuring box through the intensity table, addressed in
// box-local columns and rows.
class MeasuringBox {
  public:
    // The corners are inclusive, hence the + 1 in the sizes. Image and table are kept by reference
    // and must outlive the box.
    MeasuringBox(const Simd::View<Simd::MiAllocator>& image, const IntensityTable& table, int x0,
                 int y0, int x1, int y1)
        : image_(image), table_(table), x0_(x0), y0_(y0), nx_(x1 - x0 + 1), ny_(y1 - y0 + 1) {}

    int Width() const { return nx_; }
    int Height() const { return ny_; }
    int Left() const { return x0_; }
    int Top() const { return y0_; }
    bool Contains(int col, int row) const { return col >= 0 && col < nx_ && row >= 0 && row < ny_; }
    // Does no range check: callers clamp their loops to the box or ask Contains first.
    float Value(int col, int row) const {
        return table_[image_.At<std::uint8_t>(static_cast<std::size_t>(x0_ + col),
                                              static_cast<std::size_t>(y0_ + row))];
    }

  private:
    const Simd::View<Simd::MiAllocator>& image_;
    const IntensityTable& table_;
    int x0_;
    int y0_;
    int nx_;
    int ny_;
};

struct SkyLevel {
    float level;  // B
    float noise;  // sigma
};

// Median and spread of the pixels in the ring rc < d <= R around the peak.
bool MeasureSky(const MeasuringBox& box, int cx, int cy, const Radii& radii, SkyLevel& sky) {
    std::vector<float> samples;
    samples.reserve(256);
    const float inner = static_cast<float>(radii.measure * radii.measure);
    const float outer = static_cast<float>(radii.outer * radii.outer);
    for (int row = 0; row < box.Height(); ++row) {
        for (int col = 0; col < box.Width(); ++col) {
            const float dx = static_cast<float>(col - cx);
            const float dy = static_cast<float>(row - cy);
            const float d2 = dx * dx + dy * dy;
            if (d2 > inner && d2 <= outer) samples.push_back(box.Value(col, row));
        }
    }
    // Near an image corner the clipped box can leave few ring pixels; with fewer than four there
    // is no sky estimate and the measurement fails.
    if (samples.size() < 4) return false;
    double sum = 0.0;
    double sum_sq = 0.0;
    for (const float v : samples) {
        sum += v;
        sum_sq += static_cast<double>(v) * v;
    }
    const double n = static_cast<double>(samples.size());
    const double mean = sum / n;
    // Rounding can push the difference slightly below zero on a flat sky, and the square root
    // would then give NaN.
    const double variance = std::max(0.0, sum_sq / n - mean * mean);
    const auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
    // Only the middle element has to be in place, so a full sort is not needed. For an even count
    // this takes the upper middle value: 10, 11, 13 and 40 give 13. A neighbouring star in the
    // ring thus shifts the level far less than it would shift the mean.
    std::nth_element(samples.begin(), middle, samples.end());
    sky.level = *middle;
    // The floor of 0.5 keeps the noise above zero when all ring pixels are equal.
    sky.noise = std::max(0.5f, static_cast<float>(std::sqrt(variance)));
    return true;
}

// The last ring, counted outward from 1 without gaps, whose mean reaches half
// the way from the sky to the core.
int HalfLightRadius(const MeasuringBox& box, int cx, int cy, int measure, float sky) {
    // The core brightness is the mean of the 3x3 spot around the peak rather than one pixel, which
    // softens the effect of a single hot pixel.
    float core_sum = 0.0f;
    int core_count = 0;
    for (int row = cy - 1; row <= cy + 1; ++row) {
        for (int col = cx - 1; col <= cx + 1; ++col) {
            if (!box.Contains(col, row)) continue;
            core_sum += box.Value(col, row);
            ++core_count;
        }
    }
    const float core = core_count > 0 ? core_sum / static_cast<float>(core_count) : sky;
    // With a sky of 20 and a core of 100 the threshold is 60. A core darker than the sky counts as
    // equal to it.
    const float half = sky + 0.5f * std::max(0.0f, core - sky);

    // Ring k holds k - 0.5 <= d < k + 0.5; all rings in one pass.
    std::vector<float> ring_sum(static_cast<std::size_t>(measure) + 1, 0.0f);
    std::vector<int> ring_count(static_cast<std::size_t>(measure) + 1, 0);
    for (int row = 0; row < box.Height(); ++row) {
        for (int col = 0; col < box.Width(); ++col) {
            const float dx = static_cast<float>(col - cx);
            const float dy = static_cast<float>(row - cy);
            const float d = std::sqrt(dx * dx + dy * dy);
            // Rounds the distance to the nearest ring, so 2.4 falls in ring 2 and 2.5 in ring 3.
            // The peak pixel itself gets 0 and is skipped below.
            const int k = static_cast<int>(std::floor(d + 0.5f));
            if (k < 1 || k > measure) continue;
            ring_sum[static_cast<std::size_t>(k)] += box.Value(col, row);
            ++ring_count[static_cast<std::size_t>(k)];
        }
    }
    int radius = 1;
    for (int k = 1; k <= measure; ++k) {
        const auto i = static_cast<std::size_t>(k);
        // The first dim or empty ring ends the search, so a neighbour farther out cannot widen the
        // star. If ring 1 already fails, the radius stays 1.
        if (ring_count[i] == 0 || ring_sum[i] / static_cast<float>(ring_count[i]) < half) break;
        radius = k;
    }
    return radius;
}

// Iterated intensity-weighted centroid in a circle of radius `aperture`,
// kept within `max_shift` of the peak. False when a window is empty or holds
// no weight.
bool IterateCentroid(const MeasuringBox& box, PointF peak, int aperture, float max_shift, float sky,
                     PointF& centroid) {
    const float aperture_sq = static_cast<float>(aperture * aperture);
    PointF current = peak;
    PointF next = peak;
    for (int pass = 0; pass < 10; ++pass) {
        // Box-local positions are not negative, so truncation rounds down and the window still
        // covers the circle. For a centre of 10.7 and a radius of 5, columns 5 to 15 include each
        // whole column between 5.7 and 15.7.
        const int tx = static_cast<int>(current.x);
        const int ty = static_cast<int>(current.y);
        const int row0 = std::max(0, ty - aperture);
        const int row1 = std::min(ty + aperture, box.Height() - 1);
        const int col0 = std::max(0, tx - aperture);
        const int col1 = std::min(tx + aperture, box.Width() - 1);
        if (row0 > row1 || col0 > col1) return false;
        float weight = 0.0f;
        float weight_x = 0.0f;
        float weight_y = 0.0f;
        for (int row = row0; row <= row1; ++row) {
            for (int col = col0; col <= col1; ++col) {
                const float dx = static_cast<float>(col) - current.x;
                const float dy = static_cast<float>(row) - current.y;
                if (dx * dx + dy * dy > aperture_sq) continue;
                // Pixels below the sky weigh nothing; negative weights could throw the centroid
                // outside the window.
                const float u = std::max(0.0f, box.Value(col, row) - sky);
                weight += u;
                weight_x += static_cast<float>(col) * u;
                weight_y += static_cast<float>(row) * u;
            }
        }
        // Also guards the divisions below against a weight of zero.
        if (weight < 1.0f) return false;
        next = {weight_x / weight, weight_y / weight};
        const float shift_x = next.x - peak.x;
        const float shift_y = next.y - peak.y;
        const float shift = std::sqrt(shift_x * shift_x + shift_y * shift_y);
        if (shift > max_shift) {
            // Shortens the step to the allowed length and keeps its direction: a shift of (3, 4)
            // with a limit of 3 becomes (1.8, 2.4). The limit is measured from the peak, not from
            // the previous pass, so repeated passes cannot drift onto a neighbour.
            next = {peak.x + shift_x * max_shift / shift, peak.y + shift_y * max_shift / shift};
        }
        const float move_x = next.x - current.x;
        const float move_y = next.y - current.y;
        // The limit is a squared distance: iteration stops once a pass moves the centre by less
        // than 0.03 pixel.
        if (move_x * move_x + move_y * move_y < 0.0009f) break;
        current = next;
    }
    // Takes the newest position, which after an early stop has not been copied to the current one.
    centroid = next;
    return true;
}

// The zero defaults matter, because MeasureDisk adds to these members without resetting them.
struct Photometry {
    double flux = 0.0;
    double peak = 0.0;
    double second_moment = 0.0;  // M: sum of d^2 (value - B)
    int lit_pixels = 0;          // pixels above the sky level
};

// Sums over the full measuring radius around the sub-pixel centroid, not over the smaller aperture
// used to find it, so that the faint outskirts count towards flux and width.
bool MeasureDisk(const MeasuringBox& box, PointF centre, int measure, float sky, Photometry& out) {
    const int tx = static_cast<int>(centre.x);
    const int ty = static_cast<int>(centre.y);
    const int row0 = std::max(0, ty - measure);
    const int row1 = std::min(ty + measure, box.Height() - 1);
    const int col0 = std::max(0, tx - measure);
    const int col1 = std::min(tx + measure, box.Width() - 1);
    if (row0 > row1 || col0 > col1) return false;
    const double radius_sq = static_cast<double>(measure) * measure;
    for (int row = row0; row <= row1; ++row) {
        for (int col = col0; col <= col1; ++col) {
            const float dx = static_cast<float>(col) - centre.x;
            const float dy = static_cast<float>(row) - centre.y;
            const double d2 = static_cast<double>(dx) * dx + static_cast<double>(dy) * dy;
            if (d2 > radius_sq) continue;
            const float value = box.Value(col, row);
            // The peak is the table value with the sky still in it, whereas the flux below is the
            // excess over the sky.
            out.peak = std::max(out.peak, static_cast<double>(value));
            if (value > sky) {
                const double excess = static_cast<double>(value) - sky;
                out.flux += excess;
                out.second_moment += d2 * excess;
                ++out.lit_pixels;
            }
        }
    }
    return true;
}

}  // namespace

// The observation is written only after the last test, so a false return leaves the caller's
// object untouched.
bool RefineStarCentroid(const Simd::View<Simd::MiAllocator>& image, double x, double y, int window,
                        ImageStarObs& out, float gamma) {
    if (!image.data || image.width == 0 || image.height == 0 ||
        image.format != Simd::View<Simd::MiAllocator>::Gray8) {
        return false;
    }
    // A start that is not a number, or beyond any image, finds nothing.
    if (!(std::fabs(x) < 1e9) || !(std::fabs(y) < 1e9)) return false;
    const Radii radii = DeriveRadii(window);
    const IntensityTable table = MakeIntensityTable(gamma);
    const int width = static_cast<int>(image.width);
    const int height = static_cast<int>(image.height);
    const int ix = static_cast<int>(std::lround(x));
    const int iy = static_cast<int>(std::lround(y));

    // Brightest 3x3 spot within the search radius; every spot lies inside.
    const int sx0 = std::max(1, ix - radii.search);
    // Stops one pixel short of the edge, because the 3x3 sum reads a neighbour on each side.
    const int sx1 = std::min(ix + radii.search, width - 2);
    const int sy0 = std::max(1, iy - radii.search);
    const int sy1 = std::min(iy + radii.search, height - 2);
    // Demands at least three possible centres each way. This also rejects a start too far outside
    // the image, whose clipped range is short or reversed.
    if (sx1 - sx0 < 2 || sy1 - sy0 < 2) return false;
    int px = ix;
    int py = iy;
    // Below any possible sum, so an entirely black area still yields a peak. On equal sums the
    // first spot in row order wins.
    float best = -1.0f;
    // Covers the image from (0, 0), so its local coordinates equal image coordinates during the
    // search.
    const MeasuringBox whole(image, table, 0, 0, width - 1, height - 1);
    for (int row = sy0; row <= sy1; ++row) {
        for (int col = sx0; col <= sx1; ++col) {
            const int dx = col - ix;
            const int dy = row - iy;
            if (dx * dx + dy * dy > radii.search * radii.search) continue;
            float score = 0.0f;
            for (int r = row - 1; r <= row + 1; ++r) {
                for (int c = col - 1; c <= col + 1; ++c) score += whole.Value(c, r);
            }
            if (score > best) {
                best = score;
                px = col;
                py = row;
            }
        }
    }

    const int bx0 = std::max(0, px - radii.outer);
    const int bx1 = std::min(px + radii.outer, width - 1);
    const int by0 = std::max(0, py - radii.outer);
    const int by1 = std::min(py + radii.outer, height - 1);
    // The box is clipped at the image edges and needs at least six pixels each way.
    if (bx1 - bx0 < 5 || by1 - by0 < 5) return false;
    const MeasuringBox box(image, table, bx0, by0, bx1, by1);
    const int cx = px - bx0;
    const int cy = py - by0;

    SkyLevel sky{};
    if (!MeasureSky(box, cx, cy, radii, sky)) return false;
    const int half_light = HalfLightRadius(box, cx, cy, radii.measure, sky.level);
    // About one and a half half-light radii plus 2, at least 5, but never beyond the measuring
    // radius. A half-light radius of 4 gives 8 where the measuring radius is 10; with a measuring
    // radius of 3 the cap wins over the minimum of 5.
    const int aperture = std::min(std::max(5, half_light + half_light / 2 + 2), radii.measure);
    const float max_shift = static_cast<float>(std::max(half_light, 3));

    PointF centroid{};
    const PointF peak{static_cast<float>(cx), static_cast<float>(cy)};
    if (!IterateCentroid(box, peak, aperture, max_shift, sky.level, centroid)) return false;

    Photometry phot;
    if (!MeasureDisk(box, centroid, radii.measure, sky.level, phot)) return false;
    // Keeps the divisions by flux below well defined.
    if (phot.flux < 1.0) return false;
    const double noise_sq = static_cast<double>(sky.noise) * sky.noise;
    // Each lit pixel adds the sky variance and the sky level to the noise, and the star adds its
    // own flux. A flux of 400 over 20 lit pixels, with noise 2 and sky 12, gives 400 / sqrt(20 *
    // 16 + 400), about 14.9.
    const double snr = phot.flux / std::sqrt(phot.lit_pixels * (noise_sq + sky.level) + phot.flux);
    if (snr < 2.0) return false;
    // The quotient is the mean squared distance from the centroid, weighted by excess light; a
    // value of 4 gives a width of about 4.71 pixels.
    const double fwhm = 2.3548 * std::sqrt(phot.second_moment / phot.flux);
    const bool well_formed = snr > 3.0 && fwhm > 0.5 && fwhm < window;

    // Adding the box corner returns the centroid to image coordinates.
    out.x = static_cast<float>(centroid.x + static_cast<float>(bx0));
    out.y = static_cast<float>(centroid.y + static_cast<float>(by0));
    out.raw_x = x;
    out.raw_y = y;
    out.flux = phot.flux;
    out.peak = phot.peak;
    out.fwhm = fwhm;
    out.snr = snr;
    // A star with a poor ratio or an implausible width is still returned, but with quality 0.
    // Otherwise quality grows with the ratio: 25 gives 0.5, and 50 or more gives 1.
    out.quality = well_formed ? static_cast<float>(std::min(1.0, snr / 50.0)) : 0.0f;
    out.manual = true;
    return true;
}
