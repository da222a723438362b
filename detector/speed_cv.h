// Steadiness of the speed along a trajectory.
#pragma once

#include <vector>

namespace tw {

struct TrajPoint {
    double x = 0;  // pixels
    double y = 0;
    double t = 0;  // seconds
};

// Population standard deviation of the step speeds divided by their mean.
// Steps without a positive time difference are skipped; 0 with fewer than 3
// points, fewer than 2 usable steps or a mean speed of (almost) zero.
float SpeedCV(const std::vector<TrajPoint>& trajectory);

}  // namespace tw
