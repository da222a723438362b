// The clock of live detection: a camera's detection thread stamps each frame
// with it when it takes the frame, and times the pending window by it. Safe
// on any thread.
#pragma once

#include <chrono>

// The detection clock: wall-clock time in whole milliseconds, as Unix seconds.
inline double WallClockSeconds() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return static_cast<double>(ms.count()) / 1000.0;
}
