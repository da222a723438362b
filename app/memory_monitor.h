// Watches the program's own memory use from the render loop: at a set
// interval it samples the process (/proc), the system (/proc/meminfo, the
// cgroup) and the allocator (mimalloc), keeps a short history of the
// resident size, and when a threshold is crossed writes a block of warning
// lines to the log: the numbers, the numbers after asking the allocator to
// give memory back, one line per diagnostics text of the application and, in
// the serious cases, the allocator's own statistics. It changes nothing but
// the log.
//
// Threading: GUI thread only (Poll runs once per loop iteration).
// Units: sizes in bytes, the interval in milliseconds, the window and the
// cool-down in seconds, times in steady-clock nanoseconds (0 = never).
// Settings: the configuration provider's result replaces the settings at
// every poll, so the settings page and the TW_MEMMON* variables take effect
// at once. Missing sources leave their figures as they were; Poll never
// throws for a missing file.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

// Megabyte settings become byte thresholds by this shift.
inline constexpr int kMebibyteShift = 20;

class MemoryMonitor {
  public:
    struct Config {
        bool enabled = true;
        int64_t interval = 1000;                // ms between samples
        uint64_t rss_warn = 1536ull << 20;      // bytes
        uint64_t rss_critical = 2048ull << 20;  // bytes
        uint64_t swap_warn = 128ull << 20;      // bytes
        uint64_t growth_warn = 200ull << 20;    // bytes within the window
        int64_t growth_window_s = 30;
        int64_t log_cooldown_s = 30;
    };

    struct Snapshot {
        uint64_t rss = 0;
        uint64_t peak_rss = 0;
        uint64_t virt = 0;
        uint64_t private_ = 0;  // "private" in the log; private dirty + clean
        uint64_t anon = 0;
        uint64_t private_dirty = 0;
        uint64_t sys_mem_total = 0;
        uint64_t sys_mem_avail = 0;
        uint64_t sys_mem_free = 0;
        uint64_t swap = 0;
        uint64_t sys_swap_total = 0;
        uint64_t sys_swap_free = 0;
        uint64_t faults = 0;  // a count
        uint64_t mi_commit = 0;
        uint64_t mi_peak_commit = 0;
        uint64_t cgroup_current = 0;
        int32_t oom_score = -1;  // -1: unreadable
    };

    struct HistoryPoint {
        int64_t time = 0;  // steady-clock ns
        uint64_t rss = 0;
        uint64_t swap = 0;
    };

    using Diagnostics = std::function<std::vector<std::string>()>;
    using ConfigProvider = std::function<Config()>;

    MemoryMonitor(Config config, Diagnostics diagnostics, ConfigProvider config_provider);

    // One render-loop iteration: refresh the settings, and when enabled and
    // the interval has passed, sample and report (a critical resident size
    // ignores the cool-down).
    void Poll();
    // Poll at a given steady-clock time; Poll passes the clock's now.
    void PollAt(int64_t now_ns);

    Snapshot CaptureSnapshot() const;
    // The first threshold crossed, in the order rss_critical, rss_warn,
    // swap_warn, rss_growth (growth of at least growth_warn over the oldest
    // point in the history); false when none is.
    bool ShouldLog(const Snapshot& snapshot, std::string& reason) const;
    void LogSnapshot(const Snapshot& snapshot, const std::string& reason);

    // The settings with the environment's overrides, each applied only when
    // its variable is set and not empty and (numbers) wholly consumed:
    // TW_MEMMONITOR (1/on/yes/true, 0/false/off/no, any case; other values
    // keep the setting), TW_MEMMON_INTERVAL_MS, TW_MEMMON_RSS_WARN_MB,
    // TW_MEMMON_RSS_CRITICAL_MB, TW_MEMMON_SWAP_WARN_MB,
    // TW_MEMMON_GROWTH_WARN_MB (mebibytes), TW_MEMMON_GROWTH_WINDOW_SEC,
    // TW_MEMMON_LOG_COOLDOWN_SEC.
    static Config ApplyEnvOverrides(Config config);
    // The environment over the built-in defaults (enabled).
    static Config FromEnv();

    const Config& Settings() const { return config_; }
    const std::deque<HistoryPoint>& History() const { return history_; }

    // Takes the place of CaptureSnapshot when set (tests feed figures).
    std::function<Snapshot()> sampler;

  private:
    Snapshot Sample() const;

    Config config_;
    Diagnostics diagnostics_;
    ConfigProvider config_provider_;
    int64_t last_sample_ = 0;
    int64_t last_report_ = 0;
    std::deque<HistoryPoint> history_;
};

// Reads "<key>: <number> kB" from a /proc file: the first line that begins
// with the key and a colon gives the number × 1024 (0 for a line without a
// number). A file that cannot be opened, or has no such line, leaves `out`
// unchanged; false then.
bool ParseProcValueKb(const std::string& file, const std::string& key, uint64_t* out);
