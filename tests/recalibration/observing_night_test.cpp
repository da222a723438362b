/*
 * Pins down how a Unix time and a station are classified as night or not, and which date names the
 * night. Most cases go through tables whose name is printed when a check fails. The times are
 * built from UTC midnights plus hours, so the station's offset has to be added to read them as
 * local time. A refused input must give both no night and an empty key.
 */
#include "recalibration/observing_night.h"

#include <gtest/gtest.h>
#include <solar/solar_calculator.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace {

// 2024-03-10 00:00:00 UTC.
constexpr double kMarch10Utc = 1710028800.0;
constexpr double kHour = 3600.0;

// A mid-latitude station eight hours east of Greenwich.
StationCfg MidLatitudeStation() {
    StationCfg station;
    station.longitude = 110.0f;
    station.latitude = 23.0f;
    station.altitude = 20.0f;
    station.utcoffset = 8.0f;
    return station;
}

TEST(ObservingNight, NamesANightByTheDateOfItsEvening) {
    struct Case {
        const char* name;
        double time;
        bool night;
        const char* key;
    };
    // With the offset of 8 hours, 13 h after UTC midnight is 21:00 and 18 h is 02:00 on the 11th,
    // which still belongs to the evening of the 10th. 37 h is 21:00 on the 11th and starts a new
    // key.
    const Case cases[] = {
        {"21:00 local on the evening", kMarch10Utc + 13 * kHour, true, "2024-03-10"},
        {"02:00 local after midnight", kMarch10Utc + 18 * kHour, true, "2024-03-10"},
        {"noon local", kMarch10Utc + 4 * kHour, false, ""},
        {"21:00 local the next evening", kMarch10Utc + 37 * kHour, true, "2024-03-11"},
    };
    for (const Case& c : cases) {
        const ObservingNight result = ClassifyObservingNight(c.time, MidLatitudeStation());
        EXPECT_EQ(result.night, c.night) << c.name;
        EXPECT_EQ(result.night_key, c.key) << c.name;
    }
}

TEST(ObservingNight, TurnsToNightAtAstronomicalDusk) {
    double transit = 0.0;
    double dawn = 0.0;
    double dusk = 0.0;
    // The latitude and longitude repeat those of MidLatitudeStation and must change with them.
    // Dusk comes back in hours, counted here from UTC midnight of the same date.
    calcAstronomicalDawnDusk(2024, 3, 10, 23.0, 110.0, transit, dawn, dusk);
    const double dusk_unix = kMarch10Utc + dusk * kHour;

    // Checking a minute to either side lets the two dusk calculations differ by less than that.
    const ObservingNight before = ClassifyObservingNight(dusk_unix - 60.0, MidLatitudeStation());
    EXPECT_FALSE(before.night);
    EXPECT_EQ(before.night_key, "");

    const ObservingNight after = ClassifyObservingNight(dusk_unix + 60.0, MidLatitudeStation());
    EXPECT_TRUE(after.night);
    EXPECT_EQ(after.night_key, "2024-03-10");
}

TEST(ObservingNight, RejectsTimesThatAreNotUsable) {
    const double dark = kMarch10Utc + 18 * kHour;
    // Proves that the station is dark at this time, so the refusals below are due to the times
    // themselves.
    ASSERT_TRUE(ClassifyObservingNight(dark, MidLatitudeStation()).night);
    struct Case {
        const char* name;
        double time;
    };
    // Negative zero compares equal to zero, and each ordering comparison with NaN is false, so a
    // plain "time <= 0" would not stop NaN. The last value still fits a signed 64-bit integer, but
    // lies less than a day below its limit, so adding 86400 s would overflow.
    const Case cases[] = {
        {"zero", 0.0},
        {"negative zero", -0.0},
        {"negative", -dark},
        {"NaN", std::numeric_limits<double>::quiet_NaN()},
        {"infinity", std::numeric_limits<double>::infinity()},
        {"at the 64-bit limit", 9.22337203685469e18},
    };
    for (const Case& c : cases) {
        const ObservingNight result = ClassifyObservingNight(c.time, MidLatitudeStation());
        EXPECT_FALSE(result.night) << c.name;
        EXPECT_EQ(result.night_key, "") << c.name;
    }
}

// Latitude and longitude may reach 90 and 180 exactly, while an offset of 24 hours is already
// refused. A bad value is paired with a time at which a good station would be dark, so daylight
// cannot explain the refusal.
TEST(ObservingNight, AcceptsOnlyStationsWithinRange) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        float latitude;
        float longitude;
        float altitude;
        float utcoffset;
        double time;
        bool accepted;
    };
    // Each time is dark at the station when it is accepted.
    const double dark = kMarch10Utc + 18 * kHour;
    // At the north pole in December the sun is down even at noon. The rows at longitude 180 use
    // 12:00 UTC, which is about midnight by the sun there; 18:00 UTC would be about sunrise.
    const double polar_winter = 1703116800.0 + 12 * kHour;  // 2023-12-21 12:00 UTC
    const Case cases[] = {
        {"latitude 90", 90.0f, 0.0f, 0.0f, 0.0f, polar_winter, true},
        {"latitude above 90", 90.5f, 0.0f, 0.0f, 0.0f, polar_winter, false},
        {"latitude below -90", -90.5f, 110.0f, 0.0f, 8.0f, dark, false},
        {"longitude 180", 23.0f, 180.0f, 0.0f, 8.0f, kMarch10Utc + 12 * kHour, true},
        {"longitude above 180", 23.0f, 180.5f, 0.0f, 8.0f, kMarch10Utc + 12 * kHour, false},
        {"longitude below -180", 23.0f, -180.5f, 0.0f, 8.0f, kMarch10Utc + 12 * kHour, false},
        {"offset 23.5", 23.0f, 110.0f, 20.0f, 23.5f, dark, true},
        {"offset 24", 23.0f, 110.0f, 20.0f, 24.0f, dark, false},
        {"offset -24", 23.0f, 110.0f, 20.0f, -24.0f, dark, false},
        {"altitude not a number", 23.0f, 110.0f, nan, 8.0f, dark, false},
        {"latitude not a number", nan, 110.0f, 20.0f, 8.0f, dark, false},
        {"offset not a number", 23.0f, 110.0f, 20.0f, nan, dark, false},
    };
    for (const Case& c : cases) {
        StationCfg station;
        station.latitude = c.latitude;
        station.longitude = c.longitude;
        station.altitude = c.altitude;
        station.utcoffset = c.utcoffset;
        const ObservingNight result = ClassifyObservingNight(c.time, station);
        EXPECT_EQ(result.night, c.accepted) << c.name;
        EXPECT_EQ(result.night_key.empty(), !c.accepted) << c.name;
    }
}

TEST(ObservingNight, LongitudeOneEightyIsMinusOneEighty) {
    StationCfg east = MidLatitudeStation();
    east.longitude = 180.0f;
    StationCfg west = east;
    west.longitude = -180.0f;
    // Steps of three hours over two days take in day, night and the changes of date. Both stations
    // keep the same offset, so only the sign of the longitude differs.
    for (int hour = 0; hour < 48; hour += 3) {
        const double time = kMarch10Utc + hour * kHour;
        const ObservingNight a = ClassifyObservingNight(time, east);
        const ObservingNight b = ClassifyObservingNight(time, west);
        EXPECT_EQ(a.night, b.night) << hour;
        EXPECT_EQ(a.night_key, b.night_key) << hour;
    }
}

TEST(ObservingNight, APolarNightWithoutDuskIsKeyedByTheLocalDate) {
    StationCfg pole;
    pole.latitude = 90.0f;
    pole.longitude = 0.0f;
    pole.altitude = 0.0f;
    pole.utcoffset = 0.0f;
    // It is 23:00 local time on the 21st, as the offset is zero. The sun stays down all day, so
    // there is no dusk to take the date from.
    const ObservingNight result = ClassifyObservingNight(1703116800.0 + 23 * kHour, pole);
    EXPECT_TRUE(result.night);
    EXPECT_EQ(result.night_key, "2023-12-21");
}

TEST(ObservingNight, ADateBeyondFourDigitYearsHasNoKey) {
    // Midwinter of the year 10000 at whichever pole is dark then.
    StationCfg pole;
    pole.longitude = 0.0f;
    pole.altitude = 0.0f;
    pole.utcoffset = 0.0f;
    const double year_10000_midwinter = 253402300800.0 + 354 * 86400.0;
    bool any_night = false;
    for (const float latitude : {90.0f, -90.0f}) {
        pole.latitude = latitude;
        // 253402300800 is the start of the year 10000. Day 172 falls in June and day 354 in
        // December, so each pole meets its winter once.
        for (const double time : {253402300800.0 + 172 * 86400.0, year_10000_midwinter}) {
            const ObservingNight result = ClassifyObservingNight(time, pole);
            if (!result.night) continue;
            any_night = true;
            EXPECT_EQ(result.night_key, "") << latitude;
        }
    }
    // Without this the test would pass unchecked if all four combinations were skipped as
    // daylight.
    EXPECT_TRUE(any_night);
}

}  // namespace
