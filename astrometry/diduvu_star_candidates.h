#pragma once

// The second half of star extraction: detector peaks, in examination order,
// measured one by one and kept or dropped. Apart from the extractor so that
// its rules can be exercised with chosen measurements.

#include <functional>
#include <vector>

#include "diduvu_calibration_types.h"
#include "diduvu_star_extractor.h"

struct StarCandidate {
    double x;  // detected position, our pixel convention
    double y;
};

// Measures a star near (x, y) into the observation; false when none is there.
using StarMeasurement = std::function<bool(double x, double y, ImageStarObs& star)>;

// Keeps, in candidate order, each candidate that lies `border_px` clear of
// the image edges (inclusive) both as detected and as measured, measures at
// least `min_snr`, and lies more than 2 pixels from every star kept before
// it; stops measuring once `max_stars` are kept. Numbers the kept stars 1,
// 2, ... in that order, then sorts them by signal-to-noise ratio and flux,
// largest first.
std::vector<ImageStarObs> AcceptStarCandidates(const std::vector<StarCandidate>& candidates,
                                               int width, int height,
                                               const StarExtractionOptions& options,
                                               const StarMeasurement& measure);
