// The shape test of a track of chain points: a meteor crosses the sky on a
// straight line, while insects, birds and planes wind, zig-zag, bow or turn.
// Used on a single chain and on chains joined into one track.
#pragma once

#include <cstddef>
#include <span>

#include "detector.h"

namespace tw::motion {

struct ChainShapeLimits {
    double scale = 1;        // picture scale, at least 1: distances grow with it
    float maxDeviation = 0;  // above 0: the winding and both-sides rules apply
    float turnLimit = 0;     // degrees; 0 switches the turn rule off
};

struct ChainShape {
    bool evaluated = false;  // the tests reached a conclusion
    bool refused = false;    // the track is not a meteor's
    double displacement = 0;
    double pathLength = 0;
    double winding = 0;   // path length / max(1, displacement)
    double lateral = 0;   // largest offset from the chord, pixels
    float deviation = 0;  // lateral / displacement
    float turn = 0;       // degrees between the start and end heading
};

// Judges `points` (at least 6, sorted) made by `fragments` distinct objects
// (at least 1). The measures are kept even when no rule decides.
ChainShape JudgeChainShape(
    std::span<const Simd::Motion::Detector::Tracking::MotionChainPoint> points, size_t fragments,
    const ChainShapeLimits& limits);

}  // namespace tw::motion
