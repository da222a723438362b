/*
 * Picks retry delays from a fixed table by attempt count, and sleeps so that a signal cannot cut
 * the wait short.
 */
#include "reconnection_backoff.h"

#include <cerrno>
#include <ctime>

namespace tw {

std::chrono::seconds ReconnectionBackoff::NextDelay() {
    static constexpr std::int32_t kDelaySeconds[5] = {2, 5, 10, 30, 60};
    // Attempts 0 to 4 select 2, 5, 10, 30 and 60 s; the cap keeps every later attempt at 60.
    const std::uint64_t index = std::min<std::uint64_t>(attempt_, 4);
    ++attempt_;
    return std::chrono::seconds{static_cast<std::int64_t>(kDelaySeconds[index])};
}

void SleepThroughSignals(std::chrono::milliseconds duration) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
    timespec remaining{};
    remaining.tv_sec = static_cast<time_t>(seconds.count());
    remaining.tv_nsec = static_cast<long>(std::chrono::nanoseconds(duration - seconds).count());
    // nanosleep writes the unslept rest back, so after EINTR the loop continues with only that;
    // any other error ends the wait.
    while (nanosleep(&remaining, &remaining) == -1 && errno == EINTR) {
    }
}

}  // namespace tw
