#pragma once

// Whether the stacked image of one meteor event is fit for re-fitting the
// camera's pointing, and the stars measured in it. Pure: no state, no lock,
// no log, no file; called on the recalibration worker thread. Positions are
// image pixels with the origin at the top-left pixel.

#include <Simd/Simd.h>

#include <array>
#include <cstdint>
#include <vector>

#include "astrometry/diduvu_calibration_types.h"
#include "config/recalibration_settings.h"

// The meteor to keep out of the statistics and the star list.
struct EventMaskGeometry {
    // Right and bottom exclusive; an empty box masks nothing.
    Simd::Rectangle<long> box;
    // Centre of each track sample, in track order; may be empty.
    std::vector<Simd::Point<long>> track_points;
};

struct ImageQualityResult {
    bool accepted = false;
    CandidateRejectReason reason = CandidateRejectReason::TooFewStars;
    // width x height, row-major: 1 where a star may be measured, else 0.
    std::vector<std::uint8_t> valid_pixels;
    // Shape-filtered stars, sorted and numbered 1..n.
    std::vector<ImageStarObs> observations;
    double masked_fraction = 0.0;     // of all image pixels, 0..1
    double background_median = 0.0;   // grey level of the unmasked pixels
    double background_mad = 0.0;      // unscaled, grey levels
    double saturated_fraction = 0.0;  // of the unmasked pixels, 0..1
    // Observations per cell of the 3 x 3 grid, index row * 3 + column.
    std::array<int, 9> star_cells{};
};

// Masks the image border, the camera mask (values below 128) and the meteor,
// measures the background of what is left, rejects an image too masked,
// bright, noisy or saturated, then extracts stars from a copy in which every
// excluded pixel reads as local background and keeps the well-shaped ones;
// the meteor is masked a second time with a margin sized from the stars'
// median width. `camera_mask` is null when the camera has none; it must be a
// Gray8 image of the event image's size. Bad input is reported in the result
// ("too_few_stars" for an unusable event image, "masked_fraction" for an
// unusable camera mask), never thrown; only allocation failures throw.
ImageQualityResult EvaluateEventStackQuality(const Simd::View<Simd::MiAllocator>& image,
                                             const Simd::View<Simd::MiAllocator>* camera_mask,
                                             const EventMaskGeometry& geometry,
                                             const EventRecalibrationConfig& settings);
