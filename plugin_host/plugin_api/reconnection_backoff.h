// The schedule on which a camera plug-in's capture thread retries a lost
// source: 2, 5, 10, 30 and then 60 seconds between attempts.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace tw {

class ReconnectionBackoff {
  public:
    // The delay before the next attempt; counts the attempt.
    std::chrono::seconds NextDelay();
    // After a successful reconnection the next loss starts again at 2 s.
    void Reset() { attempt_ = 0; }

    // Waits `delay` in slices of at most 250 ms while `keep_waiting()` holds,
    // reading it before every slice (not after the last). True when the whole
    // delay passed, false as soon as the predicate was found false.
    template <typename Predicate>
    static bool WaitWhile(std::chrono::seconds delay, Predicate&& keep_waiting);

  private:
    std::uint64_t attempt_ = 0;
};

// Sleeps the whole duration; a signal neither shortens nor lengthens it.
void SleepThroughSignals(std::chrono::milliseconds duration);

template <typename Predicate>
bool ReconnectionBackoff::WaitWhile(std::chrono::seconds delay, Predicate&& keep_waiting) {
    using std::chrono::milliseconds;
    constexpr milliseconds kSlice{250};
    const milliseconds total = delay;
    milliseconds waited{0};
    do {
        if (!keep_waiting()) return false;
        const milliseconds slice = std::clamp(total - waited, milliseconds{0}, kSlice);
        SleepThroughSignals(slice);
        waited += slice;
    } while (waited < total);
    return true;
}

}  // namespace tw
