/*
 * Checks the time scales, coordinate transforms, precession, nutation and refraction used to
 * relate catalogue places to what a station sees. The single steps are compared with fixed numbers
 * first. The longer chains, from true right ascension and declination to apparent altitude and
 * azimuth and back, are then checked by round trips over grids of stars, sites and times. Several
 * functions change ra and dec in place, so those tests work on copies or rely on one call starting
 * from the result of the one before.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "astrometry/diduvu_astrometry.h"
#include "sky_test_util.h"

namespace {

using namespace sky_test;

constexpr double kSiteLat = 23.0 * kDeg;  // default station
constexpr double kSiteLon = 110.0 * kDeg;

TEST(AstroTime, UnixToJulianDate) {
    // Julian days begin at noon, so midnight at the Unix epoch ends in .5. The next case is
    // 946728000 / 86400 = 10957.5 days later, which gives 2451545.0 exactly.
    EXPECT_EQ(UnixToJD(0.0), 2440587.5);
    EXPECT_EQ(UnixToJD(946728000.0), 2451545.0);  // 2000-01-01 12:00 UTC
    EXPECT_EQ(UnixToJD(-86400.0), 2440586.5);
}

TEST(AstroTime, SiderealTime) {
    EXPECT_NEAR(GMST(2451545.0), 280.46061837 * kPi / 180.0, 1e-12);
    // One mean solar day later the sidereal clock has gained about 3m56.56s.
    const double gain = GMST(2451546.0) - GMST(2451545.0);
    EXPECT_NEAR(gain, 0.98564736629 * kDeg, 1e-12);
    // Local sidereal time wraps into [0, 2pi).
    const double lst = LMST(2451545.0, kPi);
    EXPECT_NEAR(lst, 100.46061837 * kDeg, 1e-12);
    // Longitudes of -6 and 6 rad push the sum to about -63 and 624 degrees, so one wrap is needed
    // from below and one from above.
    EXPECT_GE(LMST(2451545.0, -6.0), 0.0);
    EXPECT_LT(LMST(2451545.0, 6.0), 2.0 * kPi);
}

TEST(AstroTime, SolarLongitudeIsZeroAtTheEquinox) {
    // March equinox 2024: 2024-03-20 03:06 UTC.
    const double jd = UnixToJD(1710903960.0);
    const double lambda = SolarLongitudeDeg(jd);
    // Just before the equinox the longitude is close to 360, not to 0, so both sides are accepted.
    // The Sun moves about 0.986 degrees a day, so 0.02 degrees is roughly half an hour.
    EXPECT_TRUE(lambda < 0.02 || lambda > 359.98) << lambda;
    // June solstice 2024: 2024-06-20 20:51 UTC, longitude 90.
    EXPECT_NEAR(SolarLongitudeDeg(UnixToJD(1718916660.0)), 90.0, 0.02);
}

TEST(AstroCoordinates, AzimuthQuadrants) {
    const double lst = 1.0;
    double alt = 0, az = 0;
    // On the meridian, south of the zenith.
    RaDecToAltAz(lst, 10.0 * kDeg, kSiteLat, lst, alt, az);
    // Azimuth runs from north through east, so south is pi. With ra equal to lst the hour angle is
    // 0, and the star stands 23 - 10 = 13 degrees from the zenith.
    EXPECT_NEAR(az, kPi, 1e-7);
    EXPECT_NEAR(alt, (90.0 - 13.0) * kDeg, 1e-12);
    // East of the meridian (hour angle just below 2pi, sin H < 0).
    RaDecToAltAz(lst + 0.5, 10.0 * kDeg, kSiteLat, lst, alt, az);
    EXPECT_GT(az, 0.0);
    EXPECT_LT(az, kPi);
    // West of it.
    RaDecToAltAz(lst - 0.5, 10.0 * kDeg, kSiteLat, lst, alt, az);
    EXPECT_GT(az, kPi);
    EXPECT_LT(az, 2.0 * kPi);
}

TEST(AstroCoordinates, HorizontalRoundTrip) {
    const double lst = 2.5;
    for (double ra = 0.05; ra < 2.0 * kPi; ra += 0.4) {
        for (double dec = -1.2; dec <= 1.4; dec += 0.3) {
            double alt = 0, az = 0, ra2 = 0, dec2 = 0;
            RaDecToAltAz(ra, dec, kSiteLat, lst, alt, az);
            AltAzToRaDec(alt, az, kSiteLat, lst, ra2, dec2);
            EXPECT_LT(PreciseSeparation(ra, dec, ra2, dec2), 0.01 * kArcsec) << ra << " " << dec;
        }
    }
}

TEST(AstroCoordinates, AngularSeparation) {
    EXPECT_NEAR(AngularSep(0.0, 0.0, kPi / 2, 0.0), kPi / 2, 1e-15);
    // At the pole every right ascension is the same point. The 1e-7 rad allowed here is about 0.02
    // arcsec, coarser than the 0.01 arcsec the round trips ask for, which is why those use
    // PreciseSeparation.
    EXPECT_NEAR(AngularSep(1.0, kPi / 2, 4.0, kPi / 2), 0.0, 1e-7);
    EXPECT_NEAR(AngularSep(0.0, -kPi / 2, 0.0, kPi / 2), kPi, 1e-15);
}

TEST(AstroPrecession, EqualEpochsLeaveTheInputUntouched) {
    for (double jd_to : {2451545.0, 2451545.0 + 3e-8}) {  // 3e-8 days < 1e-12 centuries
        double ra = 7.5;                                  // outside [0, 2pi), and not wrapped
        double dec = -0.3;
        // A gap of 3e-8 days is 8.2e-13 centuries, below the limit. If the rotation ran anyway,
        // 7.5 could come back wrapped to about 1.2168, so exact equality shows that the call
        // returned early.
        PrecessRaDec(2451545.0, jd_to, ra, dec);
        EXPECT_EQ(ra, 7.5);
        EXPECT_EQ(dec, -0.3);
    }
}

TEST(AstroPrecession, MatchesTheWorkedExampleOfThetaPersei) {
    // Mean place of theta Persei at J2000 carried to 2028 Nov 13.19: the
    // rigorous IAU 1976 precession worked through in the standard textbook.
    double ra = 41.054063 * kDeg;
    double dec = 49.227750 * kDeg;
    PrecessRaDec(2451545.0, 2462088.69, ra, dec);
    EXPECT_NEAR(ra / kDeg, 41.547214, 2e-6);
    EXPECT_NEAR(dec / kDeg, 49.348483, 2e-6);
    // And back.
    PrecessRaDec(2462088.69, 2451545.0, ra, dec);
    EXPECT_NEAR(ra / kDeg, 41.054063, 1e-9);
    EXPECT_NEAR(dec / kDeg, 49.227750, 1e-9);
}

TEST(AstroNutation, FourTermSeries) {
    // 1987 April 10, 0h: dpsi -3.788", deps +9.443" from the full series; the
    // short series is good to about 0.5" and 0.1".
    double dpsi = 0, deps = 0;
    Nutation(2446895.5, dpsi, deps);
    EXPECT_NEAR(dpsi / kArcsec, -3.788, 0.5);
    EXPECT_NEAR(deps / kArcsec, 9.443, 0.1);
}

TEST(AstroRefraction, SaemundssonWithAFloorAtMinusHalfADegree) {
    // The formula divides by the altitude in degrees plus 5.11 and blows up near -5 degrees. Below
    // -0.5 degrees the value is therefore held, and -5 degrees has to give exactly the same
    // refraction.
    const double at_floor = RefractionTrueToApparent(-0.5 * kDeg);
    EXPECT_NEAR(at_floor / kDeg * 60.0, 33.69, 0.01);
    EXPECT_EQ(RefractionTrueToApparent(-5.0 * kDeg), at_floor);
    EXPECT_NEAR(RefractionTrueToApparent(45.0 * kDeg) / kDeg * 60.0, 1.0, 0.03);
    // At the zenith the formula takes the cotangent of about 90.11 degrees, which gives a tiny
    // negative value near -0.002 arcmin. It is not clamped to zero.
    const double zenith = RefractionTrueToApparent(90.0 * kDeg) / kDeg * 60.0;
    EXPECT_LT(zenith, 0.0);
    EXPECT_GT(zenith, -0.01);
    EXPECT_TRUE(std::isnan(RefractionTrueToApparent(std::numeric_limits<double>::quiet_NaN())));
}

struct Epoch {
    const char* label;
    double jd;
    double lat;
    double lon;
};

const Epoch kEpochs[] = {
    {"default station 2024-03-10 14:00 UTC", UnixToJD(1710079200.0), kSiteLat, kSiteLon},
    {"southern site 2031-07-01", 2462683.8, -33.9 * kDeg, 151.2 * kDeg},
    {"high north 1995-12-21", 2450072.9, 69.6 * kDeg, -18.9 * kDeg},
};

TEST(AstroApparent, AltAzRoundTripAboveFiveDegrees) {
    for (const Epoch& e : kEpochs) {
        SCOPED_TRACE(e.label);
        // Stars at or below 5 degrees are skipped, so this count makes sure the round trip really
        // ran. The grid offers about 3000 points per site over both refraction settings.
        int checked = 0;
        for (bool refraction : {false, true}) {
            for (double ra = 0.003; ra < 2.0 * kPi; ra += 0.13) {
                for (double dec = -1.5; dec <= 1.5; dec += 0.1) {
                    double alt = 0, az = 0, ra2 = 0, dec2 = 0;
                    TrueRaDecToApparentAltAz(e.jd, e.lat, e.lon, refraction, ra, dec, alt, az);
                    if (alt <= 5.0 * kDeg) continue;
                    ApparentAltAzToTrueRaDec(e.jd, e.lat, e.lon, refraction, alt, az, ra2, dec2);
                    ASSERT_LT(PreciseSeparation(ra, dec, ra2, dec2), 0.01 * kArcsec)
                        << "ra " << ra << " dec " << dec << " refraction " << refraction;
                    ++checked;
                }
            }
        }
        EXPECT_GT(checked, 500);
    }
}

TEST(AstroApparent, RefractionLiftsTheStar) {
    const Epoch& e = kEpochs[0];
    double alt_true = 0, az_true = 0, alt_seen = 0, az_seen = 0;
    TrueRaDecToApparentAltAz(e.jd, e.lat, e.lon, false, 1.0, 0.5, alt_true, az_true);
    TrueRaDecToApparentAltAz(e.jd, e.lat, e.lon, true, 1.0, 0.5, alt_seen, az_seen);
    EXPECT_EQ(az_true, az_seen);
    EXPECT_NEAR(alt_seen - alt_true, RefractionTrueToApparent(alt_true), 1e-15);
}

TEST(AstroRefraction, RemoveUndoesApply) {
    for (const Epoch& e : kEpochs) {
        SCOPED_TRACE(e.label);
        for (double ra = 0.01; ra < 2.0 * kPi; ra += 0.21) {
            for (double dec = -1.4; dec <= 1.4; dec += 0.2) {
                double alt = 0, az = 0;
                TrueRaDecToApparentAltAz(e.jd, e.lat, e.lon, false, ra, dec, alt, az);
                if (alt <= 5.0 * kDeg) continue;
                double r = ra, d = dec;
                ApplyRefractionRaDec(e.jd, e.lat, e.lon, r, d);
                // Without this check the round trip would also pass if both functions did nothing.
                // At 60 degrees of altitude refraction is still about 35 arcsec, so lower stars
                // must move by more than 30.
                if (alt < 60.0 * kDeg) {
                    EXPECT_GT(PreciseSeparation(ra, dec, r, d), 30.0 * kArcsec);
                }
                RemoveRefractionRaDec(e.jd, e.lat, e.lon, r, d);
                ASSERT_LT(PreciseSeparation(ra, dec, r, d), 0.001 * kArcsec) << ra << " " << dec;
            }
        }
    }
}

TEST(AstroRefraction, RemoveKeepsRightAscensionInRangeNearZero) {
    // Stars within 0.01 rad either side of RA 0, low in the sky: the seen RA
    // comes back wrapped, and the estimate must not jump by a full turn.
    int low_altitude_points = 0;
    for (int hour = 0; hour < 24; ++hour) {
        const double jd = UnixToJD(1710028800.0 + hour * 3600.0);
        for (double offset = -0.01; offset <= 0.01; offset += 0.0005) {
            const double ra = offset < 0.0 ? 2.0 * kPi + offset : offset;
            for (double dec : {60.0 * kDeg, 20.0 * kDeg, -30.0 * kDeg}) {
                double alt = 0, az = 0;
                TrueRaDecToApparentAltAz(jd, kSiteLat, kSiteLon, false, ra, dec, alt, az);
                if (alt <= 3.0 * kDeg) continue;
                if (alt < 5.0 * kDeg) ++low_altitude_points;
                double r = ra, d = dec;
                ApplyRefractionRaDec(jd, kSiteLat, kSiteLon, r, d);
                RemoveRefractionRaDec(jd, kSiteLat, kSiteLon, r, d);
                // The range is checked apart from the separation, because two right ascensions a
                // full turn apart are the same point on the sky.
                ASSERT_GE(r, 0.0) << ra;
                ASSERT_LT(r, 2.0 * kPi) << ra;
                ASSERT_LT(PreciseSeparation(ra, dec, r, d), 0.001 * kArcsec) << ra << " " << dec;
            }
        }
    }
    // Shows that the 24 hourly steps really brought some stars into the band between 3 and 5
    // degrees.
    EXPECT_GT(low_altitude_points, 0);
}

}  // namespace
