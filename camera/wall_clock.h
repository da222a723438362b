// The clocks of live capture: the detection clock, with which a camera's
// detection thread stamps each frame when it takes the frame and times the
// pending window (the daylight test and the event consumer's recalibration
// ticks read it too, so that the whole live road agrees on the time), and
// the monotonic clock that measures rates, silences and the pace of real
// work, since the detection clock may jump. Safe on any thread.
//
// Tests that run a night of the program on a simulated clock replace the
// detection clock's source for the whole process
// (SetWallClockSourceForTesting).
#pragma once

#include <atomic>
#include <chrono>

// Returns Unix seconds; must be safe to call from any thread.
using WallClockSource = double (*)();

namespace tw::detail {
inline std::atomic<WallClockSource> wall_clock_source{nullptr};
}  // namespace tw::detail

// The detection clock: wall-clock time in whole milliseconds, as Unix
// seconds, or the installed source's time.
inline double WallClockSeconds() {
    if (const WallClockSource source = tw::detail::wall_clock_source.load()) return source();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return static_cast<double>(ms.count()) / 1000.0;
}

// Makes WallClockSeconds read `source` (null: the system clock again). For
// tests only; install it before the threads that read the clock start.
inline void SetWallClockSourceForTesting(WallClockSource source) {
    tw::detail::wall_clock_source.store(source);
}

// Seconds of the monotonic clock, to the millisecond.
inline double MonotonicSeconds() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    return static_cast<double>(ms.count()) / 1000.0;
}
