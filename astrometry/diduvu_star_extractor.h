#pragma once

// Finds the stars of an 8-bit grey image: candidate peaks from the
// Astrometry.net source detector (on the frame downsampled by 2, then by 4,
// 8 and 16 while a pass finds no peak), each re-measured with RefineStarCentroid
// and kept when it lies clear of the edges, is bright enough and is not a
// duplicate of a star already kept. Safe to call from several threads at
// once: the detector's shared scratch state is used by one call at a time.

#include <Simd/Simd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "diduvu_calibration_types.h"

// Defaults are the values every caller passes.
struct StarExtractionOptions {
    std::int32_t max_candidates = 600;  // detector peaks examined at most
    std::int32_t max_stars = 400;       // stars returned at most
    double min_snr = 2.5;               // lower signal-to-noise ratios are dropped
    std::int32_t border_px = 10;        // margin to every image edge
    std::int32_t refine_window = 40;    // window of RefineStarCentroid
};

// Success exactly when `error` is empty; a failure has no stars.
struct StarExtractionResult {
    // Brightest first (signal-to-noise ratio, then flux); ids 1, 2, ... in
    // the order the stars were accepted; manual false, magnitude 99.
    std::vector<ImageStarObs> stars;
    std::string error;
};

// Errors: "invalid grayscale image" (no pixels or not Gray8), "simplexy star
// detection failed" (detector failure or not a single peak).
StarExtractionResult ExtractImageStars(const Simd::View<Simd::MiAllocator>& image,
                                       const StarExtractionOptions& options);

// Star extraction is always built in.
bool DidUvuStarExtractorAvailable();
