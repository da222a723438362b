/*
 * Decides whether a grey star-field image is good enough to use, and if so hands back a numbered
 * list of its stars. A pass masks out borders, caption, event box and track, takes background
 * statistics from what remains, and extracts stars from a copy whose excluded pixels are painted
 * over. The first pass serves to measure typical star width; the second repeats the work with a
 * margin derived from it and supplies the observations. The passes share one result object and
 * overwrite each other's mask, statistics and reason. The checks then run from image level to star
 * count, star shape and spread over a 3 by 3 grid, and the first failure sets the reject reason.
 */
#include "event_stack_quality.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <tuple>

#include "candidate_fit_steps.h"
#include "event_stack_quality_steps.h"

namespace tw::stack_quality {

namespace {

using tw::candidate_fit::Median;

constexpr int kBorderPx = 10;          // top, left and right
constexpr int kBottomRows = 48;        // the bottom rows carry the camera's caption
constexpr int kCameraMaskLevel = 128;  // camera-mask values below this exclude
constexpr int kFirstPassMargin = 12;   // also the least second-pass margin
constexpr double kFwhmMarginFactor = 3.0;
constexpr double kMaxBackgroundMedian = 220.0;
constexpr double kMaxBackgroundMad = 35.0;
constexpr double kMaxSaturatedFraction = 0.02;
constexpr double kOutlierFactor = 4.4478;
// Added to each outlier tolerance so that rounding error alone does not drop a star lying exactly
// on the limit.
constexpr double kToleranceSlack = 1e-12;

// A histogram of grey levels and its ordinary median (the middle value, or
// the mean of the two middle ones).
template <std::size_t Bins>
struct Histogram {
    std::array<std::uint64_t, Bins> counts{};
    // Must equal the sum of counts, because Median derives its ranks from it. Code that raises
    // counts directly, as ComputeImageStatistics does, has to raise this by the same amount.
    std::uint64_t total = 0;

    void Add(std::size_t bin) {
        ++counts[bin];
        ++total;
    }

    // The smallest bin whose cumulative count exceeds `rank`.
    std::size_t BinAbove(std::uint64_t rank) const {
        // Ranks count from zero. With counts of 2 in bin 5 and 1 in bin 9, ranks 0 and 1 give 5
        // and rank 2 gives 9.
        std::uint64_t cumulative = 0;
        for (std::size_t bin = 0; bin < Bins; ++bin) {
            cumulative += counts[bin];
            if (cumulative > rank) {
                return bin;
            }
        }
        // Reached only when rank is not below total; the ranks used by Median stay below it.
        return Bins - 1;
    }

    double Median() const {
        // Without this return, total - 1 would wrap around, as it is unsigned.
        if (total == 0) {
            return 0.0;
        }
        // For 5 entries both ranks are 2, the middle one; for 4 entries they are 1 and 2, the
        // middle pair.
        const std::size_t lower = BinAbove((total - 1) / 2);
        const std::size_t upper = BinAbove(total / 2);
        return (static_cast<double>(lower) + static_cast<double>(upper)) / 2.0;
    }
};

// Grid column (or row) of every pixel column (or row): min(2, 3 v / size).
std::vector<int> GridIndexes(int size) {
    // With size 10, values 0 to 3 map to 0, 4 to 6 map to 1 and 7 to 9 map to 2. The product is
    // taken in 64 bits because 3 v can exceed an int for large sizes.
    std::vector<int> indexes(static_cast<std::size_t>(size));
    for (int v = 0; v < size; ++v) {
        indexes[static_cast<std::size_t>(v)] =
            std::min(2, static_cast<int>((3 * static_cast<std::int64_t>(v)) / size));
    }
    return indexes;
}

// [clamp(centre - before, 0, limit), clamp(centre + after, 0, limit)) without
// overflow for any centre: a centre far outside gives an empty range either way.
std::pair<long, long> ClampedSpan(long centre, long before, long after, long limit) {
    // Pulling the centre to just beyond the reach of the span leaves the result unchanged but
    // keeps the sums small. With limit 100, before 12 and after 13, the guard is 14: a centre of
    // 1000000 becomes 114 and gives 100 to 100, and one of -1000000 becomes -14 and gives 0 to 0.
    const long guard = std::max(before, after) + 1;
    const long c = std::clamp(centre, -guard, limit + guard);
    return {std::clamp(c - before, 0L, limit), std::clamp(c + after, 0L, limit)};
}

bool AllFinite(const ImageStarObs& s) {
    return std::isfinite(s.x) && std::isfinite(s.y) && std::isfinite(s.flux) &&
           std::isfinite(s.peak) && std::isfinite(s.fwhm) && std::isfinite(s.snr);
}

}  // namespace

// Builds two maps of one byte per pixel, row after row without padding, where 1 means usable.
// unmasked_pixels reflects geometry and the camera mask only; valid_pixels also drops saturated
// pixels. A camera mask must have the image's size, since its rows are read across the full image
// width; EvaluateEventStackQuality checks this beforehand.
MaskData BuildMask(const GreyView& image, const GreyView* camera_mask,
                   const EventMaskGeometry& geometry, int margin) {
    const long width = static_cast<long>(image.width);
    const long height = static_cast<long>(image.height);
    const auto w = static_cast<std::size_t>(width);
    MaskData mask;
    mask.unmasked_pixels.assign(w * static_cast<std::size_t>(height), 1);
    std::uint8_t* in = mask.unmasked_pixels.data();

    for (long y = 0; y < height; ++y) {
        std::uint8_t* row = in + static_cast<std::size_t>(y) * w;
        // A height of 480 leaves rows 10 to 431. At 58 rows or fewer nothing survives, and the
        // masked fraction becomes 1.
        if (y < kBorderPx || y >= height - kBottomRows) {
            std::fill_n(row, w, std::uint8_t{0});
            continue;
        }
        for (long x = 0; x < width; ++x) {
            if (x < kBorderPx || x >= width - kBorderPx) {
                row[x] = 0;
            }
        }
        if (camera_mask != nullptr) {
            const std::uint8_t* gate = camera_mask->Row<std::uint8_t>(static_cast<std::size_t>(y));
            for (long x = 0; x < width; ++x) {
                if (gate[x] < kCameraMaskLevel) {
                    row[x] = 0;
                }
            }
        }
    }

    const Simd::Rectangle<long>& box = geometry.box;
    // An empty or inverted box must be skipped, because the margin would otherwise turn it into a
    // real masked area: left = right = 50 with margin 12 would cover columns 38 to 61.
    if (box.right > box.left && box.bottom > box.top) {
        // Each edge is moved outwards on its own, and right and bottom are exclusive. Columns 100
        // to 140 with margin 12 mask 88 up to and including 151.
        const long x0 = ClampedSpan(box.left, margin, 0, width).first;
        const long x1 = ClampedSpan(box.right, 0, margin, width).second;
        const long y0 = ClampedSpan(box.top, margin, 0, height).first;
        const long y1 = ClampedSpan(box.bottom, 0, margin, height).second;
        for (long y = y0; y < y1; ++y) {
            for (long x = x0; x < x1; ++x) {
                in[static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)] = 0;
            }
        }
    }

    // Each track point masks a disc, not a square. Comparing squares avoids a root and keeps the
    // test in whole numbers.
    const long radius_squared = static_cast<long>(margin) * margin;
    for (const Simd::Point<long>& point : geometry.track_points) {
        // The extra 1 makes the half-open span include the pixel exactly margin away. A point far
        // outside gives an empty span, so the squares below are only formed for offsets within the
        // margin.
        const auto [x0, x1] = ClampedSpan(point.x, margin, margin + 1L, width);
        const auto [y0, y1] = ClampedSpan(point.y, margin, margin + 1L, height);
        for (long y = y0; y < y1; ++y) {
            const long dy = y - point.y;
            for (long x = x0; x < x1; ++x) {
                const long dx = x - point.x;
                if (dx * dx + dy * dy <= radius_squared) {
                    in[static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)] = 0;
                }
            }
        }
    }

    // The copy must come after all geometric masking and before saturated pixels are removed.
    // ComputeImageStatistics needs the saturated ones still present in unmasked_pixels to count
    // them.
    mask.valid_pixels = mask.unmasked_pixels;
    for (long y = 0; y < height; ++y) {
        const std::uint8_t* pixels = image.Row<std::uint8_t>(static_cast<std::size_t>(y));
        std::uint8_t* valid = mask.valid_pixels.data() + static_cast<std::size_t>(y) * w;
        for (long x = 0; x < width; ++x) {
            if (pixels[x] >= kSaturatedLevel) {
                valid[x] = 0;
            }
        }
    }
    return mask;
}

// Sets four fields of result and leaves the rest alone, so it can run once per pass. It reads
// unmasked_pixels, which means saturated pixels do influence the median and the MAD.
void ComputeImageStatistics(const GreyView& image, const MaskData& mask,
                            ImageQualityResult& result) {
    const std::size_t width = image.width;
    const std::size_t height = image.height;
    const std::size_t area = width * height;

    Histogram<256> levels;
    std::uint64_t saturated = 0;
    for (std::size_t y = 0; y < height; ++y) {
        const std::uint8_t* pixels = image.Row<std::uint8_t>(y);
        const std::uint8_t* in = mask.unmasked_pixels.data() + y * width;
        for (std::size_t x = 0; x < width; ++x) {
            if (in[x] == 1) {
                levels.Add(pixels[x]);
                saturated += pixels[x] >= kSaturatedLevel ? 1 : 0;
            }
        }
    }

    // The denominator is the whole image, so the fixed borders count as masked. At 640 by 480 they
    // leave 620 * 422 = 261640 of 307200 pixels, which is already a masked fraction of about
    // 0.148.
    result.masked_fraction =
        area == 0 ? 1.0 : 1.0 - static_cast<double>(levels.total) / static_cast<double>(area);
    if (levels.total == 0) {
        result.background_median = 0.0;
        result.background_mad = 0.0;
        result.saturated_fraction = 0.0;
        return;
    }
    const double median = levels.Median();
    // The median is a multiple of one half, so the doubled deviations are
    // whole numbers and the MAD is exact from a 511-bin histogram built from
    // the level histogram itself.
    const long doubled_median = std::lround(2.0 * median);
    // The largest doubled deviation is 2 * 255 - 0 = 510, hence 511 bins.
    Histogram<511> deviations;
    for (std::size_t level = 0; level < 256; ++level) {
        if (levels.counts[level] == 0) {
            continue;
        }
        // With a median of 20.5 the doubled median is 41, so level 22 lands in bin 3, a deviation
        // of 1.5. The final division by 2 undoes the doubling.
        const auto bin =
            static_cast<std::size_t>(std::labs(2L * static_cast<long>(level) - doubled_median));
        deviations.counts[bin] += levels.counts[level];
        deviations.total += levels.counts[level];
    }
    result.background_median = median;
    result.background_mad = deviations.Median() / 2.0;
    result.saturated_fraction = static_cast<double>(saturated) / static_cast<double>(levels.total);
}

// Hands the extractor a complete image in which valid pixels are untouched and every other pixel
// takes the median of the valid pixels in its grid cell. The local fill follows a background that
// varies across the frame. Stars may still be reported on filled areas, so callers pass the result
// through OnMask.
StarExtractionResult ExtractFromScratch(const GreyView& image, const MaskData& mask) {
    const int width = static_cast<int>(image.width);
    const int height = static_cast<int>(image.height);
    const auto w = static_cast<std::size_t>(width);
    const std::vector<int> columns = GridIndexes(width);
    const std::vector<int> rows = GridIndexes(height);

    Histogram<256> overall;
    std::array<Histogram<256>, 9> cells;
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* pixels = image.Row<std::uint8_t>(static_cast<std::size_t>(y));
        const std::uint8_t* valid = mask.valid_pixels.data() + static_cast<std::size_t>(y) * w;
        const int row_cell = rows[static_cast<std::size_t>(y)] * 3;
        for (int x = 0; x < width; ++x) {
            if (valid[x] == 1) {
                overall.Add(pixels[x]);
                cells[static_cast<std::size_t>(row_cell + columns[static_cast<std::size_t>(x)])]
                    .Add(pixels[x]);
            }
        }
    }
    std::array<std::uint8_t, 9> fill{};
    for (std::size_t cell = 0; cell < 9; ++cell) {
        // A cell without any valid pixel borrows the median of the whole image, which is 0 when no
        // pixel is valid at all. Half levels round up, so 20.5 becomes 21.
        const double median = cells[cell].total > 0 ? cells[cell].Median() : overall.Median();
        fill[cell] = static_cast<std::uint8_t>(std::clamp(std::lround(median), 0L, 255L));
    }

    // A fresh copy whose rows are exactly the width apart.
    std::vector<std::uint8_t> scratch(w * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* pixels = image.Row<std::uint8_t>(static_cast<std::size_t>(y));
        const std::uint8_t* valid = mask.valid_pixels.data() + static_cast<std::size_t>(y) * w;
        std::uint8_t* out = scratch.data() + static_cast<std::size_t>(y) * w;
        const int row_cell = rows[static_cast<std::size_t>(y)] * 3;
        for (int x = 0; x < width; ++x) {
            out[x] = valid[x] == 1 ? pixels[x]
                                   : fill[static_cast<std::size_t>(
                                         row_cell + columns[static_cast<std::size_t>(x)])];
        }
    }
    // The view is laid over the scratch buffer, so scratch has to stay alive and unresized until
    // extraction returns.
    const GreyView copy(w, static_cast<std::size_t>(height), static_cast<std::ptrdiff_t>(w),
                        GreyView::Gray8, scratch.data());
    StarExtractionOptions options;
    options.max_candidates = 600;
    options.max_stars = 400;
    // Lower than the 5.0 demanded by FilterStarShapes. Stars in between can count as found on the
    // mask but not as observations, which affects the reject reason chosen at the end.
    options.min_snr = 2.5;
    options.border_px = 10;
    options.refine_window = 40;
    return ExtractImageStars(copy, options);
}

// Expects stars that went through FilterStarShapes: their widths are finite and at most 12, which
// caps the margin at 36.
int SecondPassMargin(const std::vector<ImageStarObs>& stars) {
    std::vector<double> fwhm;
    fwhm.reserve(stars.size());
    for (const ImageStarObs& s : stars) {
        fwhm.push_back(s.fwhm);
    }
    const double margin = std::ceil(kFwhmMarginFactor * Median(std::move(fwhm)));
    // A median width of 4.2 gives 12.6, rounded up to 13; 3.5 gives 11, which is raised to 12. A
    // NaN fails the comparison and also yields 12, so it never reaches the cast.
    return margin >= kFirstPassMargin + 1 ? static_cast<int>(margin) : kFirstPassMargin;
}

// Returns the plain median of absolute deviations, without scaling; FilterStarShapes applies the
// floor and the factor.
double MadValues(const std::vector<double>& values, double centre) {
    std::vector<double> deviations;
    deviations.reserve(values.size());
    for (double v : values) {
        deviations.push_back(std::fabs(v - centre));
    }
    return Median(std::move(deviations));
}

// Works in two stages: fixed limits first, then a comparison of each survivor with the medians of
// the survivors. Grossly wrong detections are thus gone before they can shift the medians. The
// input order is kept, and an empty input gives an empty result.
std::vector<ImageStarObs> FilterStarShapes(const std::vector<ImageStarObs>& stars) {
    std::vector<ImageStarObs> plausible;
    for (const ImageStarObs& s : stars) {
        // Finite values and a positive flux are required before the logarithm and the medians
        // below, since a NaN would break the ordering a median depends on.
        if (AllFinite(s) && s.flux > 0.0 && s.peak < kSaturatedLevel && s.fwhm >= 0.8 &&
            s.fwhm <= 12.0 && s.snr >= 5.0) {
            plausible.push_back(s);
        }
    }
    if (plausible.empty()) {
        return plausible;
    }
    // These three lists run parallel to plausible; the final loop relies on index i meaning the
    // same star in all of them.
    std::vector<double> fwhm;
    std::vector<double> log_flux;
    std::vector<double> snr;
    for (const ImageStarObs& s : plausible) {
        fwhm.push_back(s.fwhm);
        log_flux.push_back(std::log(s.flux));
        snr.push_back(s.snr);
    }
    const double median_fwhm = Median(fwhm);
    const double median_log_flux = Median(log_flux);
    const double median_snr = Median(snr);
    // The floor matters when the stars agree closely. For identical widths of 3.0 the MAD is 0,
    // and 0.2 * 4.4478 still allows about 0.89 either way, so a width of 3.8 stays and 4.0 goes.
    const double tolerance_fwhm =
        std::max(0.2, MadValues(fwhm, median_fwhm)) * kOutlierFactor + kToleranceSlack;
    // In logarithms a tolerance is a ratio: the floor of 0.08 gives about 0.356, or a factor of
    // roughly 1.43 above or below the median flux.
    const double tolerance_log_flux =
        std::max(0.08, MadValues(log_flux, median_log_flux)) * kOutlierFactor + kToleranceSlack;
    const double tolerance_snr =
        std::max(1.0, MadValues(snr, median_snr)) * kOutlierFactor + kToleranceSlack;

    std::vector<ImageStarObs> kept;
    for (std::size_t i = 0; i < plausible.size(); ++i) {
        if (std::fabs(fwhm[i] - median_fwhm) <= tolerance_fwhm &&
            std::fabs(log_flux[i] - median_log_flux) <= tolerance_log_flux &&
            std::fabs(snr[i] - median_snr) <= tolerance_snr) {
            kept.push_back(plausible[i]);
        }
    }
    return kept;
}

// Numbers the stars from 1, from top to bottom and then left to right. The remaining keys break
// ties, so ids depend on the values and not on the order in which stars were extracted. The values
// must not be NaN, or the comparison is no valid ordering for std::sort; FilterStarShapes ensures
// that.
void SortAndAssignObservationIds(std::vector<ImageStarObs>& observations) {
    std::sort(observations.begin(), observations.end(),
              [](const ImageStarObs& a, const ImageStarObs& b) {
                  return std::tie(a.y, a.x, a.snr, a.flux, a.fwhm, a.peak) <
                         std::tie(b.y, b.x, b.snr, b.flux, b.fwhm, b.peak);
              });
    for (std::size_t i = 0; i < observations.size(); ++i) {
        observations[i].id = static_cast<std::int32_t>(i + 1);
        observations[i].manual = false;
    }
}

void PopulateStarCells(int width, int height, const std::vector<ImageStarObs>& observations,
                       std::array<int, 9>& cells) {
    const auto index = [](double v, int size) {
        // Both range checks come before the cast, because converting a NaN or an out-of-range
        // double to int is undefined.
        if (!(v > 0.0)) {
            return 0;  // also a NaN
        }
        if (v >= size) {
            return 2;
        }
        return std::min(2, static_cast<int>(std::floor(3.0 * v / size)));
    };
    cells.fill(0);
    for (const ImageStarObs& o : observations) {
        // Cells are stored row by row. In a 640 by 480 image a star at x 500, y 100 has column 2
        // and row 0, so it counts in cell 2.
        ++cells[static_cast<std::size_t>(index(o.y, height) * 3 + index(o.x, width))];
    }
}

// Demands spread as well as number: stars in cells 0, 1 and 2 fill three cells but a single row,
// and fail for any minimum. Cells 0 and 4 pass with a minimum of 2. Even a minimum of 1 therefore
// needs two occupied cells.
bool HasSufficientGridCoverage(const std::array<int, 9>& cells, int minimum) {
    int occupied = 0;
    std::array<bool, 3> rows{};
    std::array<bool, 3> columns{};
    for (std::size_t cell = 0; cell < 9; ++cell) {
        if (cells[cell] > 0) {
            ++occupied;
            rows[cell / 3] = true;
            columns[cell % 3] = true;
        }
    }
    const auto count = [](const std::array<bool, 3>& lines) {
        return std::count(lines.begin(), lines.end(), true);
    };
    return occupied >= minimum && count(rows) >= 2 && count(columns) >= 2;
}

}  // namespace tw::stack_quality

namespace {

using tw::stack_quality::GreyView;

bool UsableGreyImage(const GreyView& view) {
    // Sizes below this limit fit an int, which the later casts of width and height rely on.
    constexpr std::size_t kLimit = std::size_t{1} << 31;
    if (view.data == nullptr || view.format != GreyView::Gray8) {
        return false;
    }
    if (view.width == 0 || view.width >= kLimit || view.height == 0 || view.height >= kLimit) {
        return false;
    }
    if (view.stride <= 0 || static_cast<std::size_t>(view.stride) < view.width) {
        return false;
    }
    // (height - 1) * stride must fit a signed 64-bit offset.
    const auto rows = static_cast<std::uint64_t>(view.height - 1);
    // Dividing the maximum by rows avoids the very overflow being tested for, and the single-row
    // case is settled first to avoid dividing by zero.
    return rows == 0 ||
           static_cast<std::uint64_t>(view.stride) <=
               static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / rows;
}

// The image tests of one pass; "none" when every one passes. A value equal
// to its limit passes.
CandidateRejectReason ImageTests(const ImageQualityResult& result, double max_masked_fraction) {
    // The order decides which reason is reported when several limits are exceeded. It also matters
    // for a fully masked image: its other statistics are all 0, so this is the only test here that
    // can reject it.
    if (result.masked_fraction > max_masked_fraction) {
        return CandidateRejectReason::MaskedFraction;
    }
    if (result.background_median > tw::stack_quality::kMaxBackgroundMedian) {
        return CandidateRejectReason::BackgroundTooBright;
    }
    if (result.background_mad > tw::stack_quality::kMaxBackgroundMad) {
        return CandidateRejectReason::BackgroundUnstable;
    }
    if (result.saturated_fraction > tw::stack_quality::kMaxSaturatedFraction) {
        return CandidateRejectReason::Saturated;
    }
    return CandidateRejectReason::None;
}

// The extracted stars that lie on a valid pixel, in their order.
std::vector<ImageStarObs> OnMask(const std::vector<ImageStarObs>& stars,
                                 const std::vector<std::uint8_t>& valid_pixels, int width,
                                 int height) {
    std::vector<ImageStarObs> kept;
    for (const ImageStarObs& s : stars) {
        // The upper bound is size - 1 so that rounding cannot leave the image: at width 640 a star
        // at 639.0 is kept, while 639.2 is dropped instead of being looked up with an unrounded
        // edge.
        if (!std::isfinite(s.x) || !std::isfinite(s.y) || s.x < 0.0 || s.x > width - 1.0 ||
            s.y < 0.0 || s.y > height - 1.0) {
            continue;
        }
        const auto index =
            static_cast<std::size_t>(std::lround(s.y)) * static_cast<std::size_t>(width) +
            static_cast<std::size_t>(std::lround(s.x));
        if (valid_pixels[index] == 1) {
            kept.push_back(s);
        }
    }
    return kept;
}

}  // namespace

// A result rejected partway keeps the mask and statistics of the pass that ended it, so the
// numbers agree with the reason. Settings outside their usable range are corrected, not reported.
ImageQualityResult EvaluateEventStackQuality(const Simd::View<Simd::MiAllocator>& image,
                                             const Simd::View<Simd::MiAllocator>* camera_mask,
                                             const EventMaskGeometry& geometry,
                                             const EventRecalibrationConfig& settings) {
    using namespace tw::stack_quality;
    ImageQualityResult result;
    // Nothing has been measured yet, so the result goes back with its default values.
    if (!UsableGreyImage(image)) {
        return result;
    }
    const int width = static_cast<int>(image.width);
    const int height = static_cast<int>(image.height);
    if (camera_mask != nullptr &&
        (!UsableGreyImage(*camera_mask) || camera_mask->width != image.width ||
         camera_mask->height != image.height)) {
        // An unusable camera mask, or one of another size, rejects the image instead of being
        // ignored. The map is still filled, with every pixel excluded, so its size matches the
        // image.
        result.valid_pixels.assign(image.width * image.height, 0);
        result.masked_fraction = 1.0;
        result.reason = CandidateRejectReason::MaskedFraction;
        return result;
    }

    // At least one star is always required, whatever the settings say.
    const int min_stars = std::max(settings.min_stars, 1);
    const int min_grid_cells = std::clamp(settings.min_grid_cells, 1, 9);
    // A NaN would survive the clamp and make the comparison in ImageTests false, switching that
    // limit off. Any non-finite setting, infinity included, becomes 0.2.
    const double max_masked_fraction = std::isfinite(settings.max_masked_fraction)
                                           ? std::clamp(settings.max_masked_fraction, 0.0, 1.0)
                                           : 0.2;

    // Runs one pass up to its extraction; false when the pass ends the check.
    MaskData mask;
    // Both are captured by reference and replaced in each pass, so after the second pass nothing
    // of the first remains.
    StarExtractionResult extraction;
    const auto pass = [&](int margin) {
        mask = BuildMask(image, camera_mask, geometry, margin);
        result.valid_pixels = mask.valid_pixels;
        ComputeImageStatistics(image, mask, result);
        // Testing before extraction spares that work for an image already rejected.
        result.reason = ImageTests(result, max_masked_fraction);
        if (result.reason != CandidateRejectReason::None) {
            return false;
        }
        extraction = ExtractFromScratch(image, mask);
        // The built-in extractor never reports this; another one might.
        if (extraction.error == "unsupported_star_extractor") {
            result.reason = CandidateRejectReason::UnsupportedStarExtractor;
            return false;
        }
        return true;
    };

    if (!pass(kFirstPassMargin)) {
        return result;
    }
    // Uses the first pass's stars together with the first pass's map, so it has to run before the
    // next call replaces both.
    const int margin = SecondPassMargin(
        FilterStarShapes(OnMask(extraction.stars, result.valid_pixels, width, height)));
    // The wider margin masks more pixels, so an image that passed the first time can still be
    // rejected here, for instance on its masked fraction.
    if (!pass(margin)) {
        return result;
    }

    const std::vector<ImageStarObs> on_mask =
        OnMask(extraction.stars, result.valid_pixels, width, height);
    // Observations and cell counts are stored before the verdict, so a result rejected for its
    // stars still shows which ones were found.
    result.observations = FilterStarShapes(on_mask);
    SortAndAssignObservationIds(result.observations);
    PopulateStarCells(width, height, result.observations, result.star_cells);

    // Counting before the shape filter separates the two causes. With a minimum of 8, 6 stars on
    // the mask give TooFewStars, while 20 on the mask with 5 left after filtering give
    // PoorStarShape.
    if (static_cast<int>(on_mask.size()) < min_stars) {
        result.reason = CandidateRejectReason::TooFewStars;
    } else if (static_cast<int>(result.observations.size()) < min_stars) {
        result.reason = CandidateRejectReason::PoorStarShape;
    } else if (HasSufficientGridCoverage(result.star_cells, min_grid_cells)) {
        // The only place that accepts an image, reached when both passes and all star checks have
        // succeeded.
        result.accepted = true;
        result.reason = CandidateRejectReason::None;
    } else {
        result.reason = CandidateRejectReason::PoorGridCoverage;
    }
    return result;
}
