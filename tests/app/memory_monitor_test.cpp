/*
 * Exercises the memory monitor without waiting or using up real memory: times are handed to PollAt
 * in nanoseconds and the samples come from a replaced sampler. Settings pass from the environment
 * or a provider into a Config, a due poll takes a sample into the history, and a sample that
 * matches a rule becomes log lines, which the tests read back through a log capture. Environment
 * tests clear the monitor's variables first, so that the shell running them has no say. The last
 * tests turn to the helpers beneath: the parser of "key: n kB" files, a snapshot of the real
 * process and the byte formatter.
 */
#include "app/memory_monitor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "common/format_bytes.h"
#include "tests/app/env_scope.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr int64_t kSecond = 1'000'000'000;

// A variable absent from this list would keep whatever value the shell gave it and could change
// the result of the tests that start from a cleared environment.
const char* const kMonitorVariables[] = {"TW_MEMMONITOR",
                                         "TW_MEMMON_INTERVAL_MS",
                                         "TW_MEMMON_RSS_WARN_MB",
                                         "TW_MEMMON_RSS_CRITICAL_MB",
                                         "TW_MEMMON_SWAP_WARN_MB",
                                         "TW_MEMMON_GROWTH_WARN_MB",
                                         "TW_MEMMON_GROWTH_WINDOW_SEC",
                                         "TW_MEMMON_LOG_COOLDOWN_SEC"};

// Clears every monitor variable for the test.
void ClearMonitorEnv(tw::test::EnvScope& env) {
    for (const char* name : kMonitorVariables) env.Set(name, nullptr);
}

// Each case sets one variable and then compares every field below, so an override that spills into
// a second setting fails too.
TEST(MemoryMonitor, EnvironmentOverridesTakeWholeNumbersOnly) {
    struct Case {
        const char* name;
        const char* variable;
        const char* value;
        MemoryMonitor::Config expected;
    };
    MemoryMonitor::Config base;  // enabled, 1000 ms, 1536/2048/128/200 MiB, 30 s, 30 s
    // Starting disabled makes "YES" and "on" visible as a change, and shows that an unknown word
    // leaves the value alone instead of enabling.
    base.enabled = false;
    // Copies the base and changes one field, so a case states only its difference. The base must
    // have its final values before the table is built, because the copies are taken there.
    auto with = [&](auto change) {
        MemoryMonitor::Config c = base;
        change(c);
        return c;
    };
    // Megabytes are multiplied by 2^20: 512 becomes 536,870,912 bytes. Text with anything after
    // the digits is refused whole, so "512MB" keeps the base value and is not read as 512. The
    // window accepts a negative number where a megabyte limit does not.
    const Case cases[] = {
        {"megabytes shift to bytes", "TW_MEMMON_RSS_WARN_MB", "512",
         with([](auto& c) { c.rss_warn = 536'870'912; })},
        {"a unit is not a number", "TW_MEMMON_RSS_WARN_MB", "512MB", base},
        {"a trailing blank is not a number", "TW_MEMMON_RSS_CRITICAL_MB", "100 ", base},
        {"empty is unset", "TW_MEMMON_SWAP_WARN_MB", "", base},
        {"negative megabytes are refused", "TW_MEMMON_GROWTH_WARN_MB", "-5", base},
        {"interval", "TW_MEMMON_INTERVAL_MS", "250", with([](auto& c) { c.interval = 250; })},
        {"signed window", "TW_MEMMON_GROWTH_WINDOW_SEC", "-3",
         with([](auto& c) { c.growth_window_s = -3; })},
        {"cool-down", "TW_MEMMON_LOG_COOLDOWN_SEC", "5",
         with([](auto& c) { c.log_cooldown_s = 5; })},
        {"YES enables", "TW_MEMMONITOR", "YES", with([](auto& c) { c.enabled = true; })},
        {"on enables", "TW_MEMMONITOR", "on", with([](auto& c) { c.enabled = true; })},
        {"'enable' keeps the setting", "TW_MEMMONITOR", "enable", base},
        {"' on' keeps the setting", "TW_MEMMONITOR", " on", base},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tw::test::EnvScope env;
        ClearMonitorEnv(env);
        env.Set(c.variable, c.value);
        const MemoryMonitor::Config got = MemoryMonitor::ApplyEnvOverrides(base);
        EXPECT_EQ(got.enabled, c.expected.enabled);
        EXPECT_EQ(got.interval, c.expected.interval);
        EXPECT_EQ(got.rss_warn, c.expected.rss_warn);
        EXPECT_EQ(got.rss_critical, c.expected.rss_critical);
        EXPECT_EQ(got.swap_warn, c.expected.swap_warn);
        EXPECT_EQ(got.growth_warn, c.expected.growth_warn);
        EXPECT_EQ(got.growth_window_s, c.expected.growth_window_s);
        EXPECT_EQ(got.log_cooldown_s, c.expected.log_cooldown_s);
    }
}

// An explicit "0" wins over settings that enable the monitor. With the variable unset, FromEnv
// falls back to the default, which is enabled.
TEST(MemoryMonitor, ZeroDisablesEvenWhenTheSettingsEnable) {
    tw::test::EnvScope env;
    ClearMonitorEnv(env);
    env.Set("TW_MEMMONITOR", "0");
    MemoryMonitor::Config on;
    on.enabled = true;
    EXPECT_FALSE(MemoryMonitor::ApplyEnvOverrides(on).enabled);
    env.Set("TW_MEMMONITOR", nullptr);
    EXPECT_TRUE(MemoryMonitor::FromEnv().enabled);
}

// A monitor fed with scripted resident sizes (one per poll).
struct ScriptedMonitor {
    // The null last argument means no settings provider, so the given config stays in force. The
    // sampler holds this object's address and reads the sizes at each call; the object must
    // therefore stay where it was built, and a test scripts the next sample by assigning rss or
    // swap before polling.
    explicit ScriptedMonitor(MemoryMonitor::Config config)
        : monitor(
              config, [] { return std::vector<std::string>{"queues meteor=0 cameras=0"}; },
              nullptr) {
        monitor.sampler = [this] {
            MemoryMonitor::Snapshot s;
            s.rss = rss;
            s.swap = swap;
            return s;
        };
    }
    MemoryMonitor monitor;
    uint64_t rss = 0;
    uint64_t swap = 0;
};

// Low, round limits, set here in full so that the expected results do not hang on the defaults.
// Growth can reach 50 MiB from a small start without touching the 100 MiB warning level.
MemoryMonitor::Config TestConfig() {
    MemoryMonitor::Config config;
    config.enabled = true;
    config.interval = 1000;
    config.rss_warn = 100 * kMiB;
    config.rss_critical = 200 * kMiB;
    config.swap_warn = 10 * kMiB;
    config.growth_warn = 50 * kMiB;
    config.growth_window_s = 30;
    config.log_cooldown_s = 30;
    return config;
}

TEST(MemoryMonitor, ShouldLogTakesTheFirstMatchingRule) {
    struct Case {
        const char* name;
        uint64_t rss;
        uint64_t swap;
        const char* reason;  // null: nothing to report
    };
    // Limits are inclusive: exactly 200 MiB is critical and exactly 100 MiB is a warning, while 99
    // MiB with 9 MiB of swap is quiet. At 250 MiB with 20 MiB of swap two rules match, and the
    // critical one names the reason.
    const Case cases[] = {
        {"critical", 200 * kMiB, 0, "rss_critical"},
        {"critical before swap", 250 * kMiB, 20 * kMiB, "rss_critical"},
        {"warn", 100 * kMiB, 0, "rss_warn"},
        {"swap", 10 * kMiB, 10 * kMiB, "swap_warn"},
        {"quiet", 99 * kMiB, 9 * kMiB, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new monitor for each case has no earlier samples, so neither growth nor a running
        // cool-down can affect the answer.
        ScriptedMonitor scripted(TestConfig());
        MemoryMonitor::Snapshot s;
        s.rss = c.rss;
        s.swap = c.swap;
        std::string reason;
        EXPECT_EQ(scripted.monitor.ShouldLog(s, reason), c.reason != nullptr);
        if (c.reason) {
            EXPECT_EQ(reason, c.reason);
        }
    }
}

TEST(MemoryMonitor, WarningsRespectTheCooldownButCriticalReportsDoNot) {
    struct Case {
        const char* name;
        uint64_t rss;
        int expected_reports;  // over 10 polls, one a second
    };
    const Case cases[] = {
        {"warn level reports once per cool-down", 150 * kMiB, 1},
        {"critical level reports at every sample", 250 * kMiB, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tw::test::LogCapture log;
        ScriptedMonitor scripted(TestConfig());
        scripted.rss = c.rss;
        // The polls are one interval apart, so each of them samples. All ten fall inside the 30 s
        // cool-down: the warning is logged at 1 s and then held back, the critical report is
        // logged ten times.
        for (int i = 1; i <= 10; ++i) scripted.monitor.PollAt(i * kSecond);
        EXPECT_EQ(static_cast<int>(log.Count("MemoryMonitor reason=")), c.expected_reports);
    }
}

TEST(MemoryMonitor, AReportCarriesTheDiagnosticsAndTheAfterLine) {
    tw::test::LogCapture log;
    ScriptedMonitor scripted(TestConfig());
    // 150 MiB lies between the warning and critical limits. The script returns the same size again
    // after the collection, which is why both lines show 150.0MiB.
    scripted.rss = 150 * kMiB;
    scripted.monitor.PollAt(kSecond);
    EXPECT_TRUE(log.Contains("MemoryMonitor reason=rss_warn rss=150.0MiB"));
    EXPECT_TRUE(log.Contains("MemoryMonitor after mi_collect rss=150.0MiB"));
    EXPECT_TRUE(log.Contains("MemoryMonitor queues meteor=0 cameras=0"));
    // After the collection the resident size is still above the warning
    // level, so the allocator's statistics follow.
    EXPECT_TRUE(log.Contains("MemoryMonitor mimalloc"));
}

TEST(MemoryMonitor, GrowthCountsOnlyInsideTheWindow) {
    struct Case {
        const char* name;
        int64_t seconds_between;
        uint64_t growth;
        bool reported;
    };
    const Case cases[] = {
        {"exactly the growth limit inside the window", 10, 50 * kMiB, true},
        {"just below the limit", 10, 50 * kMiB - 1, false},
        {"the same growth spread past the window", 40, 50 * kMiB, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tw::test::LogCapture log;
        ScriptedMonitor scripted(TestConfig());
        // Both sizes stay below the warning level (10 and at most 60 MiB), so growth is the only
        // rule that can fire. The first poll supplies the sample to compare with.
        scripted.rss = 10 * kMiB;
        scripted.monitor.PollAt(kSecond);
        scripted.rss = 10 * kMiB + c.growth;
        // The second poll comes at 11 s or at 41 s. In the latter case the first sample is 40 s
        // old, outside the 30 s window, and no longer counts as the starting point.
        scripted.monitor.PollAt(kSecond + c.seconds_between * kSecond);
        EXPECT_EQ(log.Contains("reason=rss_growth"), c.reported);
    }
}

TEST(MemoryMonitor, SamplesOnlyOncePerIntervalAndNotWhileDisabled) {
    MemoryMonitor::Config config = TestConfig();
    ScriptedMonitor scripted(config);
    scripted.monitor.PollAt(kSecond);
    // Half an interval after the first sample this poll is skipped, and it does not move the
    // schedule: the one at 2 s is due, being a full interval after the sample at 1 s.
    scripted.monitor.PollAt(kSecond + kSecond / 2);
    EXPECT_EQ(scripted.monitor.History().size(), 1u);
    scripted.monitor.PollAt(2 * kSecond);
    EXPECT_EQ(scripted.monitor.History().size(), 2u);

    config.enabled = false;
    ScriptedMonitor disabled(config);
    disabled.monitor.PollAt(kSecond);
    EXPECT_TRUE(disabled.monitor.History().empty());
}

TEST(MemoryMonitor, ProviderRefreshesTheSettingsAtEveryPoll) {
    bool enabled = false;
    // The provider reads the flag by reference at every poll, and its answer replaces the config
    // given here, which is enabled by default.
    MemoryMonitor monitor(MemoryMonitor::Config{}, nullptr, [&] {
        MemoryMonitor::Config c = TestConfig();
        c.enabled = enabled;
        return c;
    });
    monitor.sampler = [] { return MemoryMonitor::Snapshot{}; };
    monitor.PollAt(kSecond);
    EXPECT_FALSE(monitor.Settings().enabled);
    EXPECT_TRUE(monitor.History().empty());
    enabled = true;  // as the settings page would
    // One nanosecond later is far less than an interval. It samples all the same, because a poll
    // made while disabled does not start the interval.
    monitor.PollAt(kSecond + 1);
    EXPECT_EQ(monitor.History().size(), 1u);  // the first enabled poll samples at once
}

TEST(MemoryMonitor, ProcValuesAreMatchedByKeyAndColon) {
    tw::test::TempFolder folder;
    const std::string file = folder.File("status");
    // The longer key stands first, so a search by prefix alone would return 7 kB for "MemFree"
    // instead of 2048 kB, which is 2,097,152 bytes.
    std::ofstream(file) << "MemFreeX: 7 kB\nMemFree:    2048 kB\nVmSwap:\nOther: 1 kB\n";
    struct Case {
        const char* name;
        const char* key;
        bool found;
        uint64_t value;
    };
    const Case cases[] = {
        {"key with colon, blanks skipped", "MemFree", true, 2048 * 1024},
        {"longer key is not a prefix match", "MemFreeX", true, 7 * 1024},
        {"line without a number stores 0", "VmSwap", true, 0},
        {"missing key leaves the value", "VmRSS", false, 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The starting 99 tells "found, but no number", which stores 0, from "not found", which
        // leaves the variable untouched.
        uint64_t value = 99;
        EXPECT_EQ(ParseProcValueKb(file, c.key, &value), c.found);
        EXPECT_EQ(value, c.value);
    }
    uint64_t untouched = 5;
    EXPECT_FALSE(ParseProcValueKb(folder.File("missing"), "MemFree", &untouched));
    EXPECT_EQ(untouched, 5u);
}

TEST(MemoryMonitor, RealSnapshotReadsThisProcess) {
    ScriptedMonitor scripted(TestConfig());
    // The scripted size is still 0 here, so a positive result can only come from the system and
    // not from the replaced sampler.
    const MemoryMonitor::Snapshot s = scripted.monitor.CaptureSnapshot();
    EXPECT_GT(s.rss, 0u);
    EXPECT_GT(s.sys_mem_total, 0u);
    EXPECT_GT(s.private_, 0u);
}

TEST(FormatBytes, WritesOneDecimalUpToTebibytes) {
    struct Case {
        uint64_t bytes;
        const char* text;
    };
    // Plain bytes have no decimal; from 1024 up the value is divided by 1024 per unit, so
    // 1,610,612,736 is 1.5 times 2^30. Tebibytes are the last unit: 5 times 2^50 stays 5120.0TiB.
    const Case cases[] = {
        {0, "0B"},
        {512, "512B"},
        {1023, "1023B"},
        {1024, "1.0KiB"},
        {1536, "1.5KiB"},
        {3 * kMiB, "3.0MiB"},
        {1'610'612'736, "1.5GiB"},
        {5ull << 50, "5120.0TiB"},
    };
    for (const Case& c : cases) EXPECT_EQ(FormatBytes(c.bytes), c.text) << c.bytes;
}

}  // namespace
