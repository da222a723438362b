// Measures of a candidate track that the meteor decision judges.
#pragma once

#include <vector>

#include "meteor.h"
#include "speed_cv.h"

namespace tw::motion {

struct TrackMeasures {
    double displacement = 0;  // first to last centre
    double bboxDiagonal = 0;  // diagonal of the union of the region rectangles
    double length = 0;
    double speed = 0;     // displacement per second
    float deviation = 0;  // largest sideways offset relative to the length
};

// All zero for a track of one point or none. `minLength` lets a track that
// barely moves keep its small displacement as its length instead of the
// diagonal of its (possibly large) box.
TrackMeasures MeasureTrack(const std::vector<Simd::Motion::TPoint>& track, double duration,
                           double minLength);

// Share of steps that fall back more than 2.5 pixels behind the furthest
// progress along the first-to-last direction; 0 when the track spans under a pixel.
double BacktrackRatio(const std::vector<tw::TrajPoint>& trajectory);

}  // namespace tw::motion
