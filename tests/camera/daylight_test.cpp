// The daylight test: station-local time, and one recomputation per 1802
// questions.
#include "camera/daylight.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <ctime>
#include <thread>
#include <vector>

namespace {

// 2024-06-21 00:00:00 UTC.
constexpr std::time_t kSolsticeMidnightUtc = 1718928000;
constexpr std::time_t kHour = 3600;

struct Station {
    double latitude, longitude, utc_offset;
};
constexpr Station kSouthChina{23.0, 110.0, 8.0};
constexpr Station kNewYork{40.7, -74.0, -5.0};

TEST(DaylightTest, ComparesTheStationsOwnClockWithDawnAndDusk) {
    struct Case {
        const char* name;
        Station station;
        std::time_t utc;
        bool day;
    };
    const Case cases[] = {
        {"local noon at UTC+8", kSouthChina, kSolsticeMidnightUtc + 4 * kHour, true},
        {"local midnight at UTC+8", kSouthChina, kSolsticeMidnightUtc + 16 * kHour, false},
        {"local 05:00 at UTC+8, before civil dawn", kSouthChina, kSolsticeMidnightUtc - 3 * kHour,
         false},
        {"local 06:00 at UTC+8, after civil dawn", kSouthChina, kSolsticeMidnightUtc - 2 * kHour,
         true},
        {"local noon at UTC-5", kNewYork, kSolsticeMidnightUtc + 17 * kHour, true},
        {"local 01:00 at UTC-5", kNewYork, kSolsticeMidnightUtc + 6 * kHour, false},
    };
    // The computer's own time zone plays no part.
    setenv("TZ", "Pacific/Kiritimati", 1);
    tzset();
    for (const Case& c : cases) {
        DaylightTest test([t = c.utc] { return t; });
        EXPECT_EQ(test.IsDayTime(c.station.latitude, c.station.longitude, c.station.utc_offset),
                  c.day)
            << c.name;
    }
    unsetenv("TZ");
    tzset();
}

TEST(DaylightTest, RecomputesOncePer1802Questions) {
    std::atomic<std::time_t> now{kSolsticeMidnightUtc + 4 * kHour};  // local noon
    DaylightTest test([&now] { return now.load(); });
    const auto ask = [&] {
        return test.IsDayTime(kSouthChina.latitude, kSouthChina.longitude, kSouthChina.utc_offset);
    };
    EXPECT_TRUE(ask());                       // the first question computes
    now = kSolsticeMidnightUtc + 16 * kHour;  // local midnight
    for (int i = 0; i < 1801; ++i) ASSERT_TRUE(ask()) << "cached answer, question " << i + 2;
    EXPECT_FALSE(ask());  // the 1802nd recomputes
}

TEST(DaylightTest, CountsQuestionsFromEveryThreadTogether) {
    std::atomic<std::time_t> now{kSolsticeMidnightUtc + 4 * kHour};
    DaylightTest test([&now] { return now.load(); });
    EXPECT_TRUE(test.IsDayTime(23.0, 110.0, 8.0));
    now = kSolsticeMidnightUtc + 16 * kHour;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&test] {
            for (int i = 0; i < 450; ++i) test.IsDayTime(23.0, 110.0, 8.0);
        });
    }
    for (auto& thread : threads) thread.join();
    // 1800 questions so far after the first: one more is still cached.
    EXPECT_TRUE(test.IsDayTime(23.0, 110.0, 8.0));
    EXPECT_FALSE(test.IsDayTime(23.0, 110.0, 8.0));
}

}  // namespace
