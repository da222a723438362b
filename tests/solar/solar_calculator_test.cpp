// Reference figures: computed independently of the NOAA formulas, from the
// Astronomical Almanac's low-precision solar coordinates (mean longitude,
// anomaly, ecliptic longitude, obliquity, GMST), by bisection of the sun's
// altitude over the day (Saemundsson refraction for the elevations). They agree
// with the published figures for London at midsummer 2024 (sunrise 04:43 and
// sunset 21:21 BST) and with the extremes of the equation of time (solar noon
// at Greenwich 12:14 UTC on 11 February, 11:43-11:44 UTC on 3 November). The
// two methods differ by seconds; the tolerance is one minute.

#include <gtest/gtest.h>
#include <solar/solar_calculator.h>

#include <cmath>

namespace {

constexpr double kOneMinuteInHours = 1.0 / 60.0;

struct EventCase {
    const char* label;
    int year, month, day;
    double latitude, longitude, altitude;
    double rising, setting;  // hours after 00:00 UTC of the date
};

TEST(SolarPosition, AltitudeCrossingsMatchReferenceTimes) {
    const EventCase cases[] = {
        // Default station, 23 N 110 E (events before 08:00 local are on the previous UTC day).
        {"equinox sunrise", 2024, 3, 20, 23, 110, kSunriseAltitudeDeg, -1.2669, 10.8529},
        {"equinox civil", 2024, 3, 20, 23, 110, -6, -1.6410, 11.2274},
        {"equinox astronomical", 2024, 3, 20, 23, 110, -18, -2.5133, 12.1008},
        {"june sunrise", 2024, 6, 21, 23, 110, kSunriseAltitudeDeg, -2.0772, 11.4725},
        {"june civil", 2024, 6, 21, 23, 110, -6, -2.4984, 11.8937},
        {"june astronomical", 2024, 6, 21, 23, 110, -18, -3.5275, 12.9228},
        {"december sunrise", 2024, 12, 21, 23, 110, kSunriseAltitudeDeg, -0.7259, 9.9977},
        {"december civil", 2024, 12, 21, 23, 110, -6, -1.1359, 10.4077},
        {"december astronomical", 2024, 12, 21, 23, 110, -18, -2.0651, 11.3369},
        {"London midsummer", 2024, 6, 21, 51.4769, -0.0005, kSunriseAltitudeDeg, 3.7145, 20.3494},
        // Civil dusk after midnight UTC of the next day, dawn before midnight of the date.
        {"Helsinki midsummer civil", 2024, 6, 21, 60.17, 24.94, -6, -0.9700, 21.7054},
    };
    for (const EventCase& c : cases) {
        SCOPED_TRACE(c.label);
        double transit = 0, rising = 0, setting = 0;
        calcSunAltitudeEvents(c.year, c.month, c.day, c.latitude, c.longitude, c.altitude, transit,
                              rising, setting);
        EXPECT_NEAR(rising, c.rising, kOneMinuteInHours);
        EXPECT_NEAR(setting, c.setting, kOneMinuteInHours);
        EXPECT_LT(rising, transit);
        EXPECT_LT(transit, setting);
    }
}

TEST(SolarPosition, TransitFollowsTheEquationOfTime) {
    struct Case {
        int month, day;
        double longitude, transit;
    };
    const Case cases[] = {
        {2, 11, 0.0, 12.2375},   // equation of time near its minimum, about -14 minutes
        {11, 3, 0.0, 11.7250},   // near its maximum, about +16.5 minutes
        {6, 21, 110.0, 4.6977},  // default station
    };
    for (const Case& c : cases) {
        double transit = 0, rising = 0, setting = 0;
        calcSunAltitudeEvents(2024, c.month, c.day, 23.0, c.longitude, kSunriseAltitudeDeg, transit,
                              rising, setting);
        EXPECT_NEAR(transit, c.transit, 0.5 * kOneMinuteInHours) << c.month << "-" << c.day;
    }
}

TEST(SolarPosition, EventsThatDoNotHappenAreNaN) {
    double transit = 0, dawn = 0, dusk = 0;
    // At midsummer the sun stays above -18 degrees all night from about 48.6 N on.
    calcAstronomicalDawnDusk(2024, 6, 21, 51.4769, -0.0005, transit, dawn, dusk);
    EXPECT_TRUE(std::isnan(dawn));
    EXPECT_TRUE(std::isnan(dusk));
    EXPECT_TRUE(std::isfinite(transit));

    // Polar night at Tromso: no sunrise, but civil twilight around noon.
    double rising = 0, setting = 0;
    calcSunAltitudeEvents(2024, 1, 10, 69.65, 18.96, kSunriseAltitudeDeg, transit, rising, setting);
    EXPECT_TRUE(std::isnan(rising));
    EXPECT_TRUE(std::isnan(setting));
    calcSunAltitudeEvents(2024, 1, 10, 69.65, 18.96, -6.0, transit, rising, setting);
    EXPECT_NEAR(rising, 8.1876, kOneMinuteInHours);
    EXPECT_NEAR(setting, 13.5379, kOneMinuteInHours);

    // Midnight sun: the sun never sets below -6 degrees at 70 N in June.
    calcCivilDawnDusk(static_cast<std::time_t>(1718928000), 70.0, 20.0, transit, dawn, dusk);
    EXPECT_TRUE(std::isnan(dawn));
    EXPECT_TRUE(std::isnan(dusk));
}

TEST(SolarPosition, CivilDawnDuskUsesTheUtcDayOfTheInstant) {
    double transit = 0, dawn = 0, dusk = 0;
    double ref_transit = 0, ref_dawn = 0, ref_dusk = 0;
    calcSunAltitudeEvents(2024, 3, 20, 23, 110, kCivilTwilightAltitudeDeg, ref_transit, ref_dawn,
                          ref_dusk);
    // 2024-03-20 00:00:00 and 23:59:59 UTC both belong to that day.
    for (std::time_t utc : {std::time_t{1710892800}, std::time_t{1710979199}}) {
        calcCivilDawnDusk(utc, 23, 110, transit, dawn, dusk);
        EXPECT_DOUBLE_EQ(dawn, ref_dawn);
        EXPECT_DOUBLE_EQ(dusk, ref_dusk);
        EXPECT_DOUBLE_EQ(transit, ref_transit);
    }
    // Before 1970 the day is still counted downwards.
    calcCivilDawnDusk(std::time_t{-1}, 23, 110, transit, dawn, dusk);
    calcSunAltitudeEvents(1969, 12, 31, 23, 110, kCivilTwilightAltitudeDeg, ref_transit, ref_dawn,
                          ref_dusk);
    EXPECT_DOUBLE_EQ(dawn, ref_dawn);
}

TEST(SolarPosition, HorizontalCoordinatesMatchReferencePositions) {
    struct Case {
        std::uint64_t utc;
        double latitude, longitude, azimuth, elevation;
        bool azimuth_defined;  // the azimuth is ill-conditioned near the zenith
    };
    const Case cases[] = {
        {1710900000, 23, 110, 113.5801, 43.2889, true},  // 2024-03-20 02:00 UTC, morning
        {1718944800, 23, 110, 0.0, 89.3903, false},      // 2024-06-21 04:40 UTC, near zenith
        {1734768000, 23, 110, 229.9609, 22.5260, true},  // 2024-12-21 08:00 UTC, afternoon
        {1718971200, 51.4769, -0.0005, 179.0591, 61.9637, true},  // London, midsummer noon
        {1725222600, -33.86, 151.21, 78.5769, 3.0626, true},      // Sydney, just after sunrise
    };
    for (const Case& c : cases) {
        double azimuth = -1, elevation = -1;
        calcHorizontalCoordinates(c.utc, c.latitude, c.longitude, azimuth, elevation);
        EXPECT_NEAR(elevation, c.elevation, 0.02) << c.utc;
        if (c.azimuth_defined) {
            EXPECT_NEAR(azimuth, c.azimuth, 0.02) << c.utc;
        }
        EXPECT_GE(azimuth, 0.0);
        EXPECT_LT(azimuth, 360.0);
    }
}

TEST(SolarPosition, ElevationCrossesTheEventAltitudesAtTheEventTimes) {
    // Consistency between the two halves: at astronomical dusk the elevation is
    // -18 degrees plus the NOAA correction, about 0.018 degrees at that depth.
    double transit = 0, dawn = 0, dusk = 0;
    calcAstronomicalDawnDusk(2024, 3, 10, 23, 110, transit, dawn, dusk);
    const auto dusk_utc = static_cast<std::uint64_t>(1710028800 + std::llround(dusk * 3600.0));
    double azimuth = 0, elevation = 0;
    calcHorizontalCoordinates(dusk_utc, 23, 110, azimuth, elevation);
    EXPECT_NEAR(elevation, -18.0 + 0.0178, 0.005);
    EXPECT_GT(azimuth, 180.0);  // the sun sets in the west
}

}  // namespace
