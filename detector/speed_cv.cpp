/*
 * Works out how unevenly a track advances in two passes over its step speeds, first for the mean
 * and then for the spread, with one helper so that both skip the same steps.
 */
#include "speed_cv.h"

#include <cmath>

namespace tw {

float SpeedCV(const std::vector<TrajPoint>& trajectory) {
    if (trajectory.size() < 3) return 0;
    // Speed of the step into point i, or a negative value when its time step is not positive.
    auto stepSpeed = [&](size_t i) {
        const TrajPoint& a = trajectory[i - 1];
        const TrajPoint& b = trajectory[i];
        const double dt = b.t - a.t;
        return dt > 0 ? std::hypot(b.x - a.x, b.y - a.y) / dt : -1.0;
    };

    double sum = 0;
    size_t count = 0;
    for (size_t i = 1; i < trajectory.size(); ++i) {
        const double speed = stepSpeed(i);
        if (speed >= 0) {
            sum += speed;
            ++count;
        }
    }
    if (count < 2) return 0;
    const double mean = sum / static_cast<double>(count);
    if (mean < 1e-9) return 0;
    double spread = 0;
    for (size_t i = 1; i < trajectory.size(); ++i) {
        const double speed = stepSpeed(i);
        if (speed >= 0) spread += (speed - mean) * (speed - mean);
    }
    // Points at x 0, 2 and 6, one second apart, give speeds 2 and 4, mean 3 and deviation 1, so
    // about 0.33.
    return static_cast<float>(std::sqrt(spread / static_cast<double>(count)) / mean);
}

}  // namespace tw
