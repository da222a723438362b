/*
 * Decides at each poll whether a sample is due, takes it, and turns a crossed threshold into log
 * lines. PollAt drives the rest: it refreshes config_, gets a Snapshot through Sample, adds it to
 * history_, asks ShouldLog for a reason and hands both to LogSnapshot. The sample has to be in the
 * history before ShouldLog runs, since the growth test compares it with the oldest point kept.
 * last_sample_ and last_report_ carry the two time limits from one call to the next.
 */
#include "memory_monitor.h"

#include <mimalloc.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#include "common/format_bytes.h"

namespace {

constexpr int64_t kNsPerMs = 1'000'000;
constexpr int64_t kNsPerSecond = 1'000'000'000;

// An empty variable counts as unset, so callers keep their fallback in both cases.
const char* EnvValue(const char* name) {
    const char* value = std::getenv(name);
    return value && value[0] != '\0' ? value : nullptr;
}

bool ParseEnvBool(const char* name, bool fallback) {
    const char* value = EnvValue(name);
    if (!value) return fallback;
    std::string lower(value);
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
    // plain char can hold.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "1" || lower == "on" || lower == "yes" || lower == "true") return true;
    if (lower == "0" || lower == "false" || lower == "off" || lower == "no") return false;
    return fallback;
}

// A whole-text base-10 number; false (target untouched) for anything else.
template <typename T>
bool ParseWhole(const char* text, T& target) {
    // Parsing goes into a local, so a failure leaves the target alone. "12x" yields 12 but stops
    // at the x, so it is rejected; a leading space or plus sign is rejected too.
    T value{};
    const char* end = text + std::char_traits<char>::length(text);
    const auto [ptr, ec] = std::from_chars(text, end, value);
    if (ec != std::errc() || ptr != end) return false;
    target = value;
    return true;
}

// Zero and negative numbers are accepted; an interval of zero or less makes every enabled poll
// take a sample.
void OverrideSigned(const char* name, int64_t& member) {
    if (const char* value = EnvValue(name)) ParseWhole(value, member);
}

// A value of 1536 becomes 1536 << 20 = 1,610,612,736 bytes.
void OverrideMebibytes(const char* name, uint64_t& member) {
    const char* value = EnvValue(name);
    uint64_t mebibytes = 0;
    if (value && ParseWhole(value, mebibytes)) member = mebibytes << kMebibyteShift;
}

bool ReadFirstNumber(const char* path, auto& out) {
    std::ifstream file(path);
    // The copy gives the extraction the caller's type and takes the zero that a failed extraction
    // writes, so `out` keeps its old value.
    auto value = out;
    if (!(file >> value)) return false;
    out = value;
    return true;
}

// The allocator's output callback: appends the text to the string at target.
void MiOutput(const char* text, void* target) {
    // The allocator may deliver its text in several pieces, hence append and not assign.
    if (text && target) static_cast<std::string*>(target)->append(text);
}

int64_t SteadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

bool ParseProcValueKb(const std::string& file, const std::string& key, uint64_t* out) {
    std::ifstream in(file);
    if (!in) return false;
    // The colon keeps a key from matching a longer name that merely begins with it.
    const std::string prefix = key + ":";
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, prefix.size(), prefix) != 0) continue;
        std::istringstream rest(line.substr(prefix.size()));
        uint64_t kib = 0;
        if (!(rest >> kib)) kib = 0;
        // "VmRSS:  2048 kB" gives 2048 * 1024 = 2,097,152; the extraction skips the blanks and
        // stops before the unit. With a null `out` the result only tells whether the line exists.
        if (out) *out = kib * 1024;
        return true;
    }
    return false;
}

MemoryMonitor::MemoryMonitor(Config config, Diagnostics diagnostics, ConfigProvider config_provider)
    : config_(config),
      diagnostics_(std::move(diagnostics)),
      config_provider_(std::move(config_provider)) {}

MemoryMonitor::Config MemoryMonitor::ApplyEnvOverrides(Config config) {
    config.enabled = ParseEnvBool("TW_MEMMONITOR", config.enabled);
    OverrideSigned("TW_MEMMON_INTERVAL_MS", config.interval);
    OverrideMebibytes("TW_MEMMON_RSS_WARN_MB", config.rss_warn);
    OverrideMebibytes("TW_MEMMON_RSS_CRITICAL_MB", config.rss_critical);
    OverrideMebibytes("TW_MEMMON_SWAP_WARN_MB", config.swap_warn);
    OverrideMebibytes("TW_MEMMON_GROWTH_WARN_MB", config.growth_warn);
    OverrideSigned("TW_MEMMON_GROWTH_WINDOW_SEC", config.growth_window_s);
    OverrideSigned("TW_MEMMON_LOG_COOLDOWN_SEC", config.log_cooldown_s);
    return config;
}

MemoryMonitor::Config MemoryMonitor::FromEnv() {
    return ApplyEnvOverrides(Config{});
}

void MemoryMonitor::Poll() {
    PollAt(SteadyNowNs());
}

void MemoryMonitor::PollAt(int64_t now) {
    // Refreshed before the enabled test, so the provider can switch a disabled monitor back on.
    // Without a provider the constructor's settings stay.
    if (config_provider_) config_ = config_provider_();
    if (!config_.enabled) return;
    // Zero marks "never sampled", so the first enabled poll samples at once. With an interval of
    // 1000, a poll 16 ms after the last sample returns here.
    if (last_sample_ != 0 && now - last_sample_ < config_.interval * kNsPerMs) return;

    last_sample_ = now;
    const Snapshot snapshot = Sample();
    history_.push_back({now, snapshot.rss, snapshot.swap});
    // With a 30 s window a point exactly 30 s old stays and a 31 s old one goes.
    while (!history_.empty() &&
           now - history_.front().time > config_.growth_window_s * kNsPerSecond)
        history_.pop_front();

    std::string reason;
    if (!ShouldLog(snapshot, reason)) return;
    // One cool-down serves all reasons. After a report at 100 s, a 30 s cool-down silences a
    // warning at 110 s and lets one through at 130 s; the silenced one does not extend the wait,
    // because last_report_ moves only when a report is written.
    const bool cooled =
        last_report_ == 0 || now - last_report_ >= config_.log_cooldown_s * kNsPerSecond;
    if (!cooled && snapshot.rss < config_.rss_critical) return;
    last_report_ = now;
    LogSnapshot(snapshot, reason);
}

bool MemoryMonitor::ShouldLog(const Snapshot& snapshot, std::string& reason) const {
    if (snapshot.rss >= config_.rss_critical) {
        reason = "rss_critical";
        return true;
    }
    if (snapshot.rss >= config_.rss_warn) {
        reason = "rss_warn";
        return true;
    }
    if (snapshot.swap >= config_.swap_warn) {
        reason = "swap_warn";
        return true;
    }
    // The newest point is the snapshot itself, so growth needs a second, older one. The strict
    // comparison also keeps the unsigned subtraction from wrapping. With the 200 MiB default, 500
    // to 710 MiB reports and 500 to 690 does not.
    if (history_.size() > 1 && history_.front().rss < snapshot.rss &&
        snapshot.rss - history_.front().rss >= config_.growth_warn) {
        reason = "rss_growth";
        return true;
    }
    return false;
}

MemoryMonitor::Snapshot MemoryMonitor::Sample() const {
    return sampler ? sampler() : CaptureSnapshot();
}

MemoryMonitor::Snapshot MemoryMonitor::CaptureSnapshot() const {
    Snapshot s;
    size_t elapsed = 0, user = 0, system = 0, rss = 0, peak_rss = 0, commit = 0, peak_commit = 0,
           faults = 0;
    // The allocator's figures come first; the /proc values read below replace the resident sizes
    // where they can be read.
    mi_process_info(&elapsed, &user, &system, &rss, &peak_rss, &commit, &peak_commit, &faults);
    if (rss != 0) s.rss = rss;
    if (peak_rss != 0) s.peak_rss = peak_rss;
    s.faults = faults;
    // mimalloc reports sizes as size_t, but a negative ptrdiff_t would wrap.
    const auto non_negative = [](size_t value) {
        return static_cast<std::ptrdiff_t>(value) < 0 ? 0 : static_cast<uint64_t>(value);
    };
    s.mi_commit = non_negative(commit);
    s.mi_peak_commit = non_negative(peak_commit);
    // A current commit of zero or above the peak is replaced by the peak, so 0 with a peak of 300
    // MiB is shown as 300 MiB.
    if ((s.mi_commit < 1 || s.mi_commit > s.mi_peak_commit) && s.mi_peak_commit > 0)
        s.mi_commit = s.mi_peak_commit;

    ParseProcValueKb("/proc/self/status", "VmRSS", &s.rss);
    ParseProcValueKb("/proc/self/status", "VmHWM", &s.peak_rss);
    ParseProcValueKb("/proc/self/status", "VmSize", &s.virt);
    ParseProcValueKb("/proc/self/status", "VmSwap", &s.swap);
    // Has no field in Snapshot; it is read only for the private_ sum below.
    uint64_t private_clean = 0;
    ParseProcValueKb("/proc/self/smaps_rollup", "Anonymous", &s.anon);
    ParseProcValueKb("/proc/self/smaps_rollup", "Private_Dirty", &s.private_dirty);
    ParseProcValueKb("/proc/self/smaps_rollup", "Private_Clean", &private_clean);
    ParseProcValueKb("/proc/meminfo", "MemTotal", &s.sys_mem_total);
    ParseProcValueKb("/proc/meminfo", "MemAvailable", &s.sys_mem_avail);
    ParseProcValueKb("/proc/meminfo", "MemFree", &s.sys_mem_free);
    ParseProcValueKb("/proc/meminfo", "SwapTotal", &s.sys_swap_total);
    ParseProcValueKb("/proc/meminfo", "SwapFree", &s.sys_swap_free);
    s.private_ = s.private_dirty + private_clean;
    ReadFirstNumber("/sys/fs/cgroup/memory.current", s.cgroup_current);
    ReadFirstNumber("/proc/self/oom_score", s.oom_score);
    // Without figures from smaps_rollup the resident size stands in, which also counts shared
    // pages.
    if (s.private_ == 0) s.private_ = s.rss;
    return s;
}

void MemoryMonitor::LogSnapshot(const Snapshot& s, const std::string& reason) {
    // Must run between the two samples: `s` holds the figures before the forced collection,
    // `after` those that follow, and the log shows both.
    mi_collect(true);
    const Snapshot after = Sample();
    spdlog::warn(
        "MemoryMonitor reason={} rss={} peak_rss={} virt={} private={} anon={} private_dirty={} "
        "swap/pagefile={} sys_mem_avail={}/{} sys_mem_free={} sys_swap_free={}/{} mi_commit={} "
        "mi_peak_commit={} faults={} cgroup_current={} oom_score={}",
        reason, FormatBytes(s.rss), FormatBytes(s.peak_rss), FormatBytes(s.virt),
        FormatBytes(s.private_), FormatBytes(s.anon), FormatBytes(s.private_dirty),
        FormatBytes(s.swap), FormatBytes(s.sys_mem_avail), FormatBytes(s.sys_mem_total),
        FormatBytes(s.sys_mem_free), FormatBytes(s.sys_swap_free), FormatBytes(s.sys_swap_total),
        FormatBytes(s.mi_commit), FormatBytes(s.mi_peak_commit), s.faults,
        FormatBytes(s.cgroup_current), s.oom_score);
    spdlog::warn(
        "MemoryMonitor after mi_collect rss={} private={} swap/pagefile={} sys_mem_avail={}/{} "
        "sys_swap_free={}/{} mi_commit={} mi_peak_commit={}",
        FormatBytes(after.rss), FormatBytes(after.private_), FormatBytes(after.swap),
        FormatBytes(after.sys_mem_avail), FormatBytes(after.sys_mem_total),
        FormatBytes(after.sys_swap_free), FormatBytes(after.sys_swap_total),
        FormatBytes(after.mi_commit), FormatBytes(after.mi_peak_commit));
    // Calling an empty std::function would throw.
    if (diagnostics_) {
        for (const std::string& line : diagnostics_()) spdlog::warn("MemoryMonitor {}", line);
    }
    // The reason and swap are judged from before the collection, the resident size from after it.
    // An rss_warn report whose size falls back below the threshold thus skips the statistics,
    // unless swap is high.
    if (reason == "rss_critical" || s.swap >= config_.swap_warn || after.rss >= config_.rss_warn) {
        std::string stats;
        mi_stats_print_out(MiOutput, &stats);
        // Split into lines so that each gets its own log entry and prefix.
        std::istringstream lines(stats);
        std::string line;
        while (std::getline(lines, line)) {
            if (!line.empty()) spdlog::warn("MemoryMonitor mimalloc {}", line);
        }
    }
}
