#pragma once
// The log lines of a failure that can come back on every pass of a loop (a
// page's question polled each tick, the event consumer's pass, a camera's
// frames): the first failure is logged as it comes, its repeats only as a
// count now and then ("<line> (again 599 time(s) in the last 60 s)"), and
// the first success after it once ("<what> works again after 600
// failure(s)", at info level). A failure whose line differs from the one
// logged last is news and is logged at once. A failure that comes and goes
// on alternate passes is one episode: within a period of its last failure it
// is counted, not logged again, so that it too gives a line or two a period.
//
// `what` names the thing that fails (an operation, a camera's detection) and
// keys the episode; `line` is the whole line as logged, with no part that
// changes on every failure (no frame number, no running count), or every
// repeat would count as news. Keys are forgotten a period after their last
// failure, so only the keys that fail take memory.
//
// Threading: every member may be called from any thread; one instance may
// serve several loops. Lines are written to spdlog's default logger after
// the instance's own lock is released. Periods are steady-clock durations.
#include <spdlog/common.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace tw {

// How often a repeating failure's count is logged.
inline constexpr std::chrono::seconds kRepeatedFailurePeriod{60};

class RepeatedFailureLog {
  public:
    using Clock = std::chrono::steady_clock;

    // `now` stands in for the steady clock in tests; empty for the real one.
    explicit RepeatedFailureLog(Clock::duration period = kRepeatedFailurePeriod,
                                std::function<Clock::time_point()> now = {});
    RepeatedFailureLog(const RepeatedFailureLog&) = delete;
    RepeatedFailureLog& operator=(const RepeatedFailureLog&) = delete;

    // One failure of `what`, described by `line`, logged at `level` as the
    // rules above say. Never throws for the bookkeeping; a failing log sink
    // is spdlog's to report.
    void Failed(std::string_view what, std::string_view line,
                spdlog::level::level_enum level = spdlog::level::err);
    // `what` succeeded: after a failure, logged once at info level. Costs an
    // atomic load while nothing of this instance fails.
    void Succeeded(std::string_view what);

  private:
    struct Episode {
        std::string line;
        std::uint64_t failures = 0;  // since the episode's first line
        std::uint64_t unlogged = 0;  // since the last failure line
        Clock::time_point logged_at;
        Clock::time_point failed_at;
        bool failing = false;
        bool clear_owed = false;  // a failure line came after the last "works again"
    };

    Clock::time_point Now() const;
    // Books one failure; the line to log, or empty when it is only counted.
    std::string CountFailure(std::string_view what, std::string_view line);

    Clock::duration period_;
    std::function<Clock::time_point()> now_;
    std::mutex mutex_;
    std::map<std::string, Episode, std::less<>> episodes_;
    std::atomic<std::size_t> episode_count_{0};
};

}  // namespace tw
