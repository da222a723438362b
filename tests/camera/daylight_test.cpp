// The daylight test: civil dawn to civil dusk as instants, the dusk at which
// detection resumes, one recomputation per 1802 questions, and a new station
// answered at once.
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
// 2024-12-21 00:00:00 UTC.
constexpr std::time_t kDecemberSolsticeUtc = 1734739200;
constexpr std::time_t kHour = 3600;
constexpr std::time_t kMinute = 60;

struct Station {
    double latitude, longitude;
};
constexpr Station kSouthChina{23.0, 110.0};  // the default station, UTC+8
constexpr Station kNewYork{40.7, -74.0};     // UTC-4 in summer
constexpr Station kGermany{50.0, 10.0};      // UTC+2 in summer
constexpr Station kSvalbard{80.0, 20.0};

TEST(DaylightTest, ComparesTheTimeWithTheStationsDawnAndDusk) {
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
        EXPECT_EQ(test.IsDayTime(c.station.latitude, c.station.longitude), c.day) << c.name;
    }
    unsetenv("TZ");
    tzset();
}

// The civil dusks below were worked out apart from the code under test, by
// stepping the sun's elevation through -6 degrees.
TEST(DaylightTest, TellsWhenDetectionResumesForStationsAndTimes) {
    struct Case {
        const char* name;
        Station station;
        std::time_t utc;
        bool day;
        std::time_t resume_utc;  // civil dusk; 0 while not in daylight
    };
    const Case cases[] = {
        {"default station at its noon", kSouthChina, kSolsticeMidnightUtc + 4 * kHour, true,
         kSolsticeMidnightUtc + 11 * kHour + 54 * kMinute},
        {"default station during the European night (01:30 in Paris)", kSouthChina,
         kSolsticeMidnightUtc - 30 * kMinute, true,
         kSolsticeMidnightUtc + 11 * kHour + 54 * kMinute},
        {"default station in December", kSouthChina, kDecemberSolsticeUtc + 4 * kHour, true,
         kDecemberSolsticeUtc + 10 * kHour + 24 * kMinute},
        {"default station at its midnight", kSouthChina, kSolsticeMidnightUtc + 16 * kHour, false,
         0},
        {"New York at 13:00, dusk on the next UTC day", kNewYork, kSolsticeMidnightUtc + 17 * kHour,
         true, kSolsticeMidnightUtc + 25 * kHour + 4 * kMinute},
        {"New York at 20:30, dusk of the UTC day before", kNewYork,
         kSolsticeMidnightUtc + 24 * kHour + 30 * kMinute, true,
         kSolsticeMidnightUtc + 25 * kHour + 4 * kMinute},
        {"New York at 02:00", kNewYork, kSolsticeMidnightUtc + 6 * kHour, false, 0},
        // The station's UTC offset is not asked: a European station whose
        // offset was left at +8 is still judged by its own sun.
        {"Germany at 19:00 in summer", kGermany, kSolsticeMidnightUtc + 17 * kHour, true,
         kSolsticeMidnightUtc + 20 * kHour + 18 * kMinute},
        {"Germany at 23:00 in summer", kGermany, kSolsticeMidnightUtc + 21 * kHour, false, 0},
        {"polar summer, no civil dusk", kSvalbard, kSolsticeMidnightUtc, false, 0},
        {"polar winter", kSvalbard, kDecemberSolsticeUtc + 12 * kHour, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DaylightTest test([t = c.utc] { return t; });
        const Daylight now = test.Ask(c.station.latitude, c.station.longitude);
        EXPECT_EQ(now.day, c.day);
        if (c.day) {
            EXPECT_NEAR(static_cast<double>(now.resume_unix), static_cast<double>(c.resume_utc),
                        120.0);
        } else {
            EXPECT_EQ(now.resume_unix, 0);
        }
    }
}

TEST(DaylightTest, AnotherStationIsAnsweredAtOnce) {
    DaylightTest test([] { return kSolsticeMidnightUtc + 4 * kHour; });
    EXPECT_TRUE(test.IsDayTime(kSouthChina.latitude, kSouthChina.longitude));
    // The cached answer serves only the station it was made for.
    EXPECT_FALSE(test.IsDayTime(kNewYork.latitude, kNewYork.longitude)) << "New York at 00:00";
    EXPECT_FALSE(test.IsDayTime(kNewYork.latitude, kNewYork.longitude));
    EXPECT_TRUE(test.IsDayTime(kSouthChina.latitude, kSouthChina.longitude));
}

TEST(DaylightTest, RecomputesOncePer1802Questions) {
    std::atomic<std::time_t> now{kSolsticeMidnightUtc + 4 * kHour};  // local noon
    DaylightTest test([&now] { return now.load(); });
    const auto ask = [&] { return test.IsDayTime(kSouthChina.latitude, kSouthChina.longitude); };
    EXPECT_TRUE(ask());                       // the first question computes
    now = kSolsticeMidnightUtc + 16 * kHour;  // local midnight
    for (int i = 0; i < 1801; ++i) ASSERT_TRUE(ask()) << "cached answer, question " << i + 2;
    EXPECT_FALSE(ask());  // the 1802nd recomputes
}

TEST(DaylightTest, CountsQuestionsFromEveryThreadTogether) {
    std::atomic<std::time_t> now{kSolsticeMidnightUtc + 4 * kHour};
    DaylightTest test([&now] { return now.load(); });
    EXPECT_TRUE(test.IsDayTime(23.0, 110.0));
    now = kSolsticeMidnightUtc + 16 * kHour;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&test] {
            for (int i = 0; i < 450; ++i) test.IsDayTime(23.0, 110.0);
        });
    }
    for (auto& thread : threads) thread.join();
    // 1800 questions so far after the first: one more is still cached.
    EXPECT_TRUE(test.IsDayTime(23.0, 110.0));
    EXPECT_FALSE(test.IsDayTime(23.0, 110.0));
}

}  // namespace
