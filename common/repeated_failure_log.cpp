/*
 * Keeps one record per failing key under a mutex and decides from its times and counts whether a
 * call deserves a log line. Failed books the failure and gets back the text to log. Succeeded ends
 * the run of failures, and a later success, at least a period after the last failure, drops the
 * record.
 */
#include "repeated_failure_log.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <utility>

namespace tw {

RepeatedFailureLog::RepeatedFailureLog(Clock::duration period,
                                       std::function<Clock::time_point()> now)
    : period_(period), now_(std::move(now)) {}

RepeatedFailureLog::Clock::time_point RepeatedFailureLog::Now() const {
    return now_ ? now_() : Clock::now();
}

void RepeatedFailureLog::Failed(std::string_view what, std::string_view line,
                                spdlog::level::level_enum level) {
    const std::string text = CountFailure(what, line);
    if (!text.empty()) spdlog::log(level, "{}", text);
}

std::string RepeatedFailureLog::CountFailure(std::string_view what, std::string_view line) {
    std::lock_guard lock(mutex_);
    const Clock::time_point now = Now();
    auto found = episodes_.find(what);
    if (found == episodes_.end()) {
        found = episodes_.emplace(std::string(what), Episode{}).first;
        // Kept equal to the map's size so that Succeeded can return without the lock while nothing
        // is recorded.
        episode_count_.fetch_add(1);
    }
    Episode& episode = found->second;
    // News is a fresh record, a changed line, or a failure after a success and a quiet period.
    // Without a success the key is still failing, so time alone does not make a repeat news.
    const bool news = episode.failures == 0 || episode.line != line ||
                      (!episode.failing && now - episode.failed_at >= period_);
    if (news) {
        // A new episode, or a new reason within one: its count goes on.
        const bool same_episode =
            episode.failures != 0 && (episode.failing || now - episode.failed_at < period_);
        episode.failures = same_episode ? episode.failures + 1 : 1;
        episode.line = line;
        episode.unlogged = 0;
        episode.logged_at = now;
        episode.failed_at = now;
        episode.failing = true;
        episode.clear_owed = true;
        return episode.line;
    }
    ++episode.failures;
    ++episode.unlogged;
    episode.failed_at = now;
    episode.failing = true;
    // With a 60 s period, a failure logged at 0 s and repeated every second is only counted up to
    // 59 s; the one at 60 s logs "again 60 time(s) in the last 60 s".
    if (now - episode.logged_at < period_) return {};
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - episode.logged_at);
    const std::string text = fmt::format("{} (again {} time(s) in the last {} s)", episode.line,
                                         episode.unlogged, seconds.count());
    episode.unlogged = 0;
    episode.logged_at = now;
    episode.clear_owed = true;
    return text;
}

void RepeatedFailureLog::Succeeded(std::string_view what) {
    if (episode_count_.load() == 0) return;
    std::string text;
    {
        std::lock_guard lock(mutex_);
        const auto found = episodes_.find(what);
        if (found == episodes_.end()) return;
        Episode& episode = found->second;
        if (episode.failing) {
            episode.failing = false;
            // While failures come and go, a success is announced only if a failure line was logged
            // since the last announcement.
            if (episode.clear_owed)
                text = fmt::format("{} works again after {} failure(s)", what, episode.failures);
            episode.clear_owed = false;
        } else if (Now() - episode.failed_at >= period_) {
            episodes_.erase(found);
            episode_count_.fetch_sub(1);
        }
    }
    if (!text.empty()) spdlog::info("{}", text);
}

}  // namespace tw
