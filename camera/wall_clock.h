// The clocks of live capture: the detection clock, with which a camera's
// detection thread stamps each frame when it takes the frame and times the
// pending window, and the monotonic clock that measures rates and silences.
// Safe on any thread.
#pragma once

#include <chrono>

// The detection clock: wall-clock time in whole milliseconds, as Unix seconds.
inline double WallClockSeconds() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return static_cast<double>(ms.count()) / 1000.0;
}

// Seconds of the monotonic clock, to the millisecond.
inline double MonotonicSeconds() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    return static_cast<double>(ms.count()) / 1000.0;
}
