#pragma once

#include <chrono>

// The detection clock: wall-clock time in whole milliseconds, as Unix seconds.
inline double WallClockSeconds() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return static_cast<double>(ms.count()) / 1000.0;
}
