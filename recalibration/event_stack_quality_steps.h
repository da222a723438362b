#pragma once

// The stages of the event-stack quality check, apart so that each can be
// tested on small inputs. Masks are width x height bytes, row-major (index
// y * width + x), 1 = in, 0 = out; images are valid Gray8 views (the caller
// has checked them). Pure functions; the pixel statistics come from
// histograms, so no pixel list is ever sorted.

#include <Simd/Simd.h>

#include <array>
#include <cstdint>
#include <vector>

#include "astrometry/diduvu_star_extractor.h"
#include "event_stack_quality.h"

namespace tw::stack_quality {

using GreyView = Simd::View<Simd::MiAllocator>;

// Grey values at or above this are saturated.
inline constexpr int kSaturatedLevel = 250;

struct MaskData {
    // unmasked_pixels without the saturated pixels: where stars may be
    // measured, and what the extraction copy keeps.
    std::vector<std::uint8_t> valid_pixels;
    // What the border, the camera mask and the meteor leave in: the basis of
    // the background statistics.
    std::vector<std::uint8_t> unmasked_pixels;
};

// The usable area is 10 <= x < width - 10 and 10 <= y < height - 48; the
// meteor's box grows by `margin` on every side and each track point masks a
// disc of radius `margin`, rim included, both clipped to the image.
MaskData BuildMask(const GreyView& image, const GreyView* camera_mask,
                   const EventMaskGeometry& geometry, int margin);

// Sets masked_fraction, background_median, background_mad (unscaled) and
// saturated_fraction from the unmasked pixels; the last three are 0 when
// none is left.
void ComputeImageStatistics(const GreyView& image, const MaskData& mask,
                            ImageQualityResult& result);

// Extracts stars from a fresh copy of the image whose excluded pixels hold
// the median of the valid pixels of their 3 x 3 grid cell (or of all valid
// pixels when the cell has none).
StarExtractionResult ExtractFromScratch(const GreyView& image, const MaskData& mask);

// The plausible stars (finite, flux > 0, peak < 250, 0.8 <= fwhm <= 12,
// snr >= 5) whose fwhm, ln(flux) and snr lie within 4.4478 spreads of the
// medians, in their order.
std::vector<ImageStarObs> FilterStarShapes(const std::vector<ImageStarObs>& stars);

// The meteor margin of the second pass: 3 times the median fwhm of the
// shape-filtered stars of the first, rounded up, when that is 13 or more;
// otherwise 12.
int SecondPassMargin(const std::vector<ImageStarObs>& shaped_stars);

// Median of |v - centre|; 0 for no values.
double MadValues(const std::vector<double>& values, double centre);

// Sorts by y, x, snr, flux, fwhm, peak and numbers the stars 1..n, manual
// false.
void SortAndAssignObservationIds(std::vector<ImageStarObs>& observations);

// Observations per grid cell; a coordinate at or below 0 (or not a number)
// counts in the first column or row, one at or past the size in the last.
void PopulateStarCells(int width, int height, const std::vector<ImageStarObs>& observations,
                       std::array<int, 9>& cells);

// At least `minimum` occupied cells, spread over at least two rows and two
// columns.
bool HasSufficientGridCoverage(const std::array<int, 9>& cells, int minimum);

}  // namespace tw::stack_quality
