/*
 * Checks the shower catalogue and the association of a meteor with a shower by working backwards
 * from a known answer. A catalogue or custom row is turned into the apparent radiant and entry
 * speed at a given time and station, a straight meteor is laid out from that radiant, and the
 * association has to name the row again or refuse it. The radiant is derived here independently of
 * the association, so the two calculations check each other. Row, time and station must be the
 * same in both steps, because the apparent radiant depends on all three.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "astrometry/shower_association.h"
#include "event_astro_test_util.h"

namespace {

using namespace event_astro_test;
using Meteor = Simd::Motion::Meteor;

constexpr double kAugust12th2024 = 1723420800.0;
// Squared escape speed of the entry-speed formula, km^2/s^2 (about 11.099 km/s).
constexpr double kEscapeKms2 = 123.19252225622007;

// Throws on an unknown code, so a mistyped shower fails the test instead of running it on some
// other row.
const ShowerRecord& BuiltinRow(const char* code) {
    for (const ShowerRecord& row : kBuiltinShowers) {
        if (std::strcmp(row.code, code) == 0) return row;
    }
    throw std::runtime_error(code);
}

// The three daily drifts are set to zero, so the radiant and speed of such a row stay the same at
// any distance from its peak.
ShowerRecord CustomRow(std::int32_t iauNo, const char* code, double solBegin, double solPeak,
                       double solEnd, double raDeg, double decDeg, double vg) {
    return {iauNo, code, "test shower", solBegin, solPeak, solEnd,
            raDeg, 0.0,  decDeg,        0.0,      vg,      0.0};
}

double LocalSiderealTime(double unix, const StationCfg& station) {
    return LMST(UnixToJD(unix), station.longitude * kDeg);
}

// The point overhead has the local sidereal time as its right ascension and the station's latitude
// as its declination.
Vec Zenith(double unix, const StationCfg& station) {
    return FromRaDec(LocalSiderealTime(unix, station), station.latitude * kDeg);
}

// Moves `unix` by less than a day to the moment the station's local sidereal
// time is `lst`, so that a fixed radiant stands where the test wants it.
double AtLocalSiderealTime(double unix, double lst, const StationCfg& station) {
    double delta = lst - LocalSiderealTime(unix, station);
    // Wraps the difference into 0 to 2 pi, so the result is never earlier than `unix`. A
    // difference of -pi/2 becomes 3 pi/2, three quarters of a sidereal day of 86164.0905 s, or
    // about 64623 s later.
    delta -= 2.0 * kPi * std::floor(delta / (2.0 * kPi));
    return unix + delta / (2.0 * kPi) * 86164.0905;
}

struct Radiant {
    Vec direction;   // apparent, at the station and time
    double vInfKms;  // entry speed
};

// The apparent radiant of a row the textbook way: drift the geocentric
// radiant to the event's solar longitude, then shrink its zenith distance by
// the zenith attraction dz, tan(dz / 2) = (Vinf - Vg) / (Vinf + Vg) tan(z / 2).
Radiant ApparentRadiant(const ShowerRecord& row, double unix, const StationCfg& station) {
    const double jd = UnixToJD(unix);
    double fromPeak = SolarLongitudeDeg(jd) - row.solPeak;
    // Takes the short way round the circle: a peak at 359 and a sun at 1 give -358, which becomes
    // +2 degrees. Without it the drifts would be applied over almost a full year.
    fromPeak -= 360.0 * std::round(fromPeak / 360.0);
    const double ra = (row.raPeak + row.dRa * fromPeak) * kDeg;
    const double dec = (row.decPeak + row.dDec * fromPeak) * kDeg;
    const double vg = row.vg + row.dVg * fromPeak;
    // Energy conservation: the Earth's pull adds the squared escape speed. For the Perseids' 59.1
    // km/s at the peak this gives about 60.13 km/s.
    const double vInf = std::sqrt(vg * vg + kEscapeKms2);

    const double lat = station.latitude * kDeg;
    const double lst = LocalSiderealTime(unix, station);
    double alt = 0.0, az = 0.0;
    RaDecToAltAz(ra, dec, lat, lst, alt, az);
    const double z = kPi / 2.0 - alt;
    // With 59.1 and 60.13 km/s and a zenith distance of 60 degrees, the radiant rises by about
    // 0.57 degrees. The effect grows towards the horizon and for slower meteors.
    const double dz = 2.0 * std::atan((vInf - vg) / (vInf + vg) * std::tan(z / 2.0));
    double apparentRa = 0.0, apparentDec = 0.0;
    // The attraction acts in the vertical plane only, so the azimuth is kept and just the altitude
    // grows by dz.
    AltAzToRaDec(kPi / 2.0 - (z - dz), az, lat, lst, apparentRa, apparentDec);
    return {FromRaDec(apparentRa, apparentDec), vInf};
}

// A meteor on a straight path away from the radiant: first seen
// `separationDeg` from the radiant towards the zenith, at `heightKm` above the
// ellipsoid, flying `pathKm` at the entry speed.
Meteor MeteorAwayFrom(const Radiant& radiant, double unix, const StationCfg& station,
                      double separationDeg = 30.0, double heightKm = 105.0, double pathKm = 25.0) {
    const Vec r = radiant.direction;
    const Vec up = Zenith(unix, station);
    // The part of the zenith direction at right angles to the radiant. It vanishes for a radiant
    // exactly overhead, so callers must keep the radiant away from the zenith.
    const Vec towardsZenith = Unit(up - r * Dot(r, up));
    const Vec begin =
        r * std::cos(separationDeg * kDeg) + towardsZenith * std::sin(separationDeg * kDeg);

    const double sinLat = std::sin(station.latitude * kDeg);
    // Radius of curvature of the WGS84 ellipsoid in the prime vertical, in metres. The Earth is
    // treated as a sphere of this radius below the station.
    const double n = 6378137.0 / std::sqrt(1.0 - 0.0066943799901378 * sinLat * sinLat);
    const double observer = n + station.altitude;
    const double s = Dot(begin, up);
    const double outer = n + heightKm * 1000.0;
    // Distance along the line of sight to the sphere at the start height, from the law of cosines.
    // The positive root is the one in front of the observer; straight overhead (s = 1) it reduces
    // to the start height minus the station's altitude.
    const double range = -observer * s + std::sqrt(observer * observer * s * s -
                                                   observer * observer + outer * outer);
    // The end is the start moved directly away from the radiant, so both directions and the
    // radiant lie in one plane through the station. That is why the expected separation is
    // practically zero.
    const Vec end = Unit(begin * range - r * (pathKm * 1000.0));

    Meteor meteor;
    meteor.eventTime = unix;
    meteor.duration = pathKm / radiant.vInfKms;
    meteor.beginRa = RaOf(begin);
    meteor.beginDec = DecOf(begin);
    meteor.endRa = RaOf(end);
    meteor.endDec = DecOf(end);
    return meteor;
}

// Swaps only the end points; time and duration stay, so the track keeps its plane and angular
// speed and only its sense changes.
Meteor Reversed(Meteor meteor) {
    std::swap(meteor.beginRa, meteor.endRa);
    std::swap(meteor.beginDec, meteor.endDec);
    return meteor;
}

// A night in mid-August at the default station, near the Perseids' maximum,
// with their radiant well up in the north-east.
double PerseidNight() {
    const double maximum = UnixTimeAtSolarLongitude(140.4, kAugust12th2024);
    // 19:30 UT on the UTC day of the maximum, hence from 4.5 hours before it to 19.5 hours after
    // it. The sun moves about one degree a day, which is why the tests allow 1.0 around 140.4.
    return std::floor(maximum / 86400.0) * 86400.0 + 19.5 * 3600.0;
}

ShowerAssociationResult Associate(const Meteor& meteor, const StationCfg& station) {
    return AssociateMeteorShower(meteor, station, 7.5, 0.1);
}

TEST(ShowerCatalog, HoldsTheBuiltInRows) {
    ASSERT_EQ(kBuiltinShowersCount, 88u);
    int withoutWindow = 0;
    for (std::size_t i = 0; i < kBuiltinShowersCount; ++i) {
        const ShowerRecord& row = kBuiltinShowers[i];
        EXPECT_EQ(std::strlen(row.code), 3u) << i;
        // Both window ends are missing or neither is, so the other tests may look at solBegin
        // alone.
        EXPECT_EQ(std::isnan(row.solBegin), std::isnan(row.solEnd)) << row.code;
        if (std::isnan(row.solBegin)) ++withoutWindow;
        if (i > 0) {
            // Strictly rising numbers also rule out duplicates.
            EXPECT_GT(row.iauNo, kBuiltinShowers[i - 1].iauNo) << row.code;
        }
    }
    EXPECT_EQ(withoutWindow, 35);

    const ShowerRecord& per = kBuiltinShowers[5];
    EXPECT_EQ(per.iauNo, 7);
    EXPECT_STREQ(per.code, "PER");
    EXPECT_STREQ(per.name, "Perseids");
    const double expected[] = {123, 140.4, 147, 49.2, 1.46, 58.1, 0.23, 59.1, 0.03};
    const double actual[] = {per.solBegin, per.solPeak, per.solEnd, per.raPeak, per.dRa,
                             per.decPeak,  per.dDec,    per.vg,     per.dVg};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(actual[i], expected[i]) << i;
    EXPECT_STREQ(kBuiltinShowers[87].code, "ARD");
}

TEST(ShowerAssociation, SyntheticPerseidIsAssociated) {
    const StationCfg station;
    const double night = PerseidNight();
    const Radiant radiant = ApparentRadiant(BuiltinRow("PER"), night, station);
    const Meteor meteor = MeteorAwayFrom(radiant, night, station);

    const ShowerAssociationResult result = Associate(meteor, station);
    EXPECT_EQ(result.state, 1);
    EXPECT_EQ(result.iauNo, 7);
    EXPECT_STREQ(result.code, "PER");
    EXPECT_NEAR(result.sol, 140.4, 1.0);
    EXPECT_LT(result.radiantSep, 1e-6);
    EXPECT_LT(Separation(result.radiantRa, result.radiantDec, RaOf(radiant.direction),
                         DecOf(radiant.direction)),
              1e-9);
    // The second setting, 0.1 here, adds a positive term to the separation, so the score must lie
    // above it.
    EXPECT_GT(result.score, result.radiantSep);
    EXPECT_LT(result.score, 5.0);
}

TEST(ShowerAssociation, MeteorFlyingTowardsTheRadiantIsNeverAssociatedWithIt) {
    const StationCfg station;
    const double night = PerseidNight();
    const Meteor meteor =
        MeteorAwayFrom(ApparentRadiant(BuiltinRow("PER"), night, station), night, station);
    const ShowerAssociationResult result = Associate(Reversed(meteor), station);
    // Shows that the association really ran; otherwise the empty code of an uncomputed result
    // would pass the next check too.
    EXPECT_NE(result.state, -1);
    EXPECT_STRNE(result.code, "PER");
}

TEST(ShowerAssociation, NotComputedWithoutAnArc) {
    const StationCfg station;
    Meteor noSky;
    noSky.eventTime = PerseidNight();
    const ShowerAssociationResult none = Associate(noSky, station);
    EXPECT_EQ(none.state, -1);
    EXPECT_EQ(none.iauNo, -1);
    EXPECT_STREQ(none.code, "");
    // Without sky positions not even the solar longitude is filled in, unlike the zero-length arc
    // below, which still gets one.
    EXPECT_EQ(none.sol, 0.0);

    Meteor point = noSky;
    point.beginRa = point.endRa = 1.0;
    point.beginDec = point.endDec = 0.5;
    const ShowerAssociationResult zeroArc = Associate(point, station);
    EXPECT_EQ(zeroArc.state, -1);
    EXPECT_STREQ(zeroArc.code, "");
    EXPECT_NEAR(zeroArc.sol, 140.4, 1.0);
    EXPECT_EQ(zeroArc.score, 0.0);
}

TEST(ShowerAssociation, SporadicWhenNoRowIsActive) {
    const StationCfg station;
    const double sol = 350.0;
    // Guards the premise: should a catalogue row ever become active at this longitude, the test
    // stops here instead of failing confusingly later.
    for (const ShowerRecord& row : kBuiltinShowers) {
        if (!std::isnan(row.solBegin)) {
            ASSERT_FALSE(row.solBegin <= sol && sol <= row.solEnd) << row.code;
        }
    }
    const double unix = UnixTimeAtSolarLongitude(sol, kAugust12th2024 - 160 * 86400.0);
    // This row only serves to place the meteor and is not handed to the association, which sees
    // the built-in rows.
    const ShowerRecord nowhere = CustomRow(1, "XXX", 0, sol, 360, 120.0, 30.0, 30.0);
    const Meteor meteor = MeteorAwayFrom(ApparentRadiant(nowhere, unix, station), unix, station);

    const ShowerAssociationResult result = Associate(meteor, station);
    EXPECT_EQ(result.state, 0);
    EXPECT_EQ(result.iauNo, -1);
    EXPECT_STREQ(result.code, "SPO");
    EXPECT_EQ(result.score, 0.0);
    EXPECT_EQ(result.radiantSep, 0.0);
    EXPECT_EQ(result.radiantRa, 0.0);
    EXPECT_EQ(result.radiantDec, 0.0);
    EXPECT_NEAR(result.sol, sol, 1e-6);
}

// The eta Virginids have no activity window: a meteor straight from their
// radiant at their maximum stays unassociated, while the same row with a
// window takes it.
TEST(ShowerAssociation, RowWithoutActivityWindowIsNeverChosen) {
    const StationCfg station;
    const ShowerRecord& evi = BuiltinRow("EVI");
    ASSERT_TRUE(std::isnan(evi.solBegin));
    double unix = UnixTimeAtSolarLongitude(evi.solPeak, kAugust12th2024 + 215 * 86400.0);
    // Puts the radiant 0.3 rad, about 17 degrees, past the meridian. The shift is under a day, so
    // the sun stays within about a degree of the peak.
    unix = AtLocalSiderealTime(unix, evi.raPeak * kDeg + 0.3, station);
    const Meteor meteor = MeteorAwayFrom(ApparentRadiant(evi, unix, station), unix, station);

    // Compares the number only, since another active row may still claim the meteor.
    EXPECT_NE(Associate(meteor, station).iauNo, evi.iauNo);

    ShowerRecord windowed = evi;
    windowed.solBegin = 350.0;
    windowed.solEnd = 359.9;
    const ShowerRecord table[] = {windowed};
    const ShowerAssociationResult result = AssociateMeteorShower(meteor, station, 7.5, 0.1, table);
    EXPECT_EQ(result.state, 1);
    EXPECT_STREQ(result.code, "EVI");
}

struct CustomSky {
    StationCfg station;
    double unix = 0.0;
    ShowerRecord row{};
    Meteor meteor;
};

// A test row whose radiant stands at altitude 50 degrees at a night with the
// given solar longitude, and a meteor from it.
CustomSky MakeCustomSky(double sol, double begin, double end) {
    CustomSky sky;
    sky.unix = UnixTimeAtSolarLongitude(sol, kAugust12th2024);
    const double lst = LocalSiderealTime(sky.unix, sky.station);
    double ra = 0.0, dec = 0.0;
    AltAzToRaDec(50.0 * kDeg, 120.0 * kDeg, sky.station.latitude * kDeg, lst, ra, dec);
    // The peak is set to the sky's own solar longitude, and the window is left to the caller, who
    // may place it so that the row is inactive.
    sky.row = CustomRow(900, "AAA", begin, sol, end, ra / kDeg, dec / kDeg, 35.0);
    sky.meteor =
        MeteorAwayFrom(ApparentRadiant(sky.row, sky.unix, sky.station), sky.unix, sky.station);
    return sky;
}

TEST(ShowerAssociation, EqualScoresKeepTheEarlierRow) {
    const CustomSky sky = MakeCustomSky(100.0, 90.0, 110.0);
    ShowerRecord twin = sky.row;
    twin.iauNo = 901;
    twin.code = "BBB";
    // The twins differ only in number and code, so their scores are equal. Trying both orders
    // shows that position in the table decides, not the number or code.
    const ShowerRecord firstA[] = {sky.row, twin};
    const ShowerRecord firstB[] = {twin, sky.row};
    EXPECT_STREQ(AssociateMeteorShower(sky.meteor, sky.station, 7.5, 0.1, firstA).code, "AAA");
    EXPECT_STREQ(AssociateMeteorShower(sky.meteor, sky.station, 7.5, 0.1, firstB).code, "BBB");
}

TEST(ShowerAssociation, SettingsShapeTheScoreAndTheSeparationLimit) {
    const CustomSky sky = MakeCustomSky(100.0, 90.0, 110.0);
    const ShowerRecord table[] = {sky.row};

    const ShowerAssociationResult planeOnly =
        AssociateMeteorShower(sky.meteor, sky.station, 7.5, 0.0, table);
    ASSERT_EQ(planeOnly.state, 1);
    EXPECT_EQ(planeOnly.score, planeOnly.radiantSep);

    // Turn the track a little about its start: the radiant leaves its plane.
    Meteor tilted = sky.meteor;
    tilted.endDec += 0.05 * kDeg;
    const ShowerAssociationResult wide =
        AssociateMeteorShower(tilted, sky.station, 7.5, 0.1, table);
    ASSERT_EQ(wide.state, 1);
    EXPECT_GT(wide.radiantSep, 0.01);
    // A limit of zero rejects the nonzero separation just measured, so the same track turns
    // sporadic.
    const ShowerAssociationResult strict =
        AssociateMeteorShower(tilted, sky.station, 0.0, 0.1, table);
    EXPECT_EQ(strict.state, 0);
    EXPECT_STREQ(strict.code, "SPO");
}

TEST(ShowerAssociation, ZeroDurationCountsAsOneMillisecond) {
    const CustomSky sky = MakeCustomSky(100.0, 90.0, 110.0);
    const ShowerRecord table[] = {sky.row};
    Meteor zero = sky.meteor;
    zero.duration = 0.0;
    Meteor millisecond = sky.meteor;
    millisecond.duration = 0.001;
    const ShowerAssociationResult a = AssociateMeteorShower(zero, sky.station, 7.5, 0.1, table);
    const ShowerAssociationResult b =
        AssociateMeteorShower(millisecond, sky.station, 7.5, 0.1, table);
    EXPECT_EQ(a.state, b.state);
    EXPECT_STREQ(a.code, b.code);
    EXPECT_EQ(a.score, b.score);
}

// A geocentric radiant just below the horizon that the zenith attraction
// lifts above it may be chosen; one it leaves below may not.
TEST(ShowerAssociation, RadiantBelowTheHorizonExcludesTheRow) {
    struct Case {
        double geocentricAltitudeDeg;
        int state;
    };
    // At 70 km/s the attraction lifts a radiant this low by about 0.72 degrees: -0.5 ends near
    // +0.22, above the horizon, while -1.0 ends near -0.28, still below.
    const Case cases[] = {{-0.5, 1}, {-1.0, 0}};
    for (const Case& c : cases) {
        const StationCfg station;
        const double unix = UnixTimeAtSolarLongitude(100.0, kAugust12th2024);
        double ra = 0.0, dec = 0.0;
        AltAzToRaDec(c.geocentricAltitudeDeg * kDeg, 90.0 * kDeg, station.latitude * kDeg,
                     LocalSiderealTime(unix, station), ra, dec);
        const ShowerRecord row =
            CustomRow(902, "LOW", 90.0, 100.0, 110.0, ra / kDeg, dec / kDeg, 70.0);
        // Starting 40 degrees from the radiant towards the zenith keeps the meteor itself well up
        // in the sky, so only the radiant's altitude decides.
        const Meteor meteor =
            MeteorAwayFrom(ApparentRadiant(row, unix, station), unix, station, 40.0, 100.0, 20.0);
        const ShowerRecord table[] = {row};
        EXPECT_EQ(AssociateMeteorShower(meteor, station, 7.5, 0.1, table).state, c.state)
            << c.geocentricAltitudeDeg;
    }
}

TEST(ShowerAssociation, WindowThroughSolarLongitudeZeroIsActiveOnBothSides) {
    struct Case {
        double sol;
        int state;
    };
    // The window runs from 350 through 0 to 10, so its beginning is greater than its end. 355 and
    // 5 lie inside on either side of zero; 20 and 340 lie just outside.
    const Case cases[] = {{355.0, 1}, {5.0, 1}, {20.0, 0}, {340.0, 0}};
    for (const Case& c : cases) {
        const CustomSky sky = MakeCustomSky(c.sol, 350.0, 10.0);
        ShowerRecord row = sky.row;
        // Moves the peak to zero, so that for 355 the distance from the peak must wrap to -5. With
        // zero drifts the radiant itself does not move.
        row.solPeak = 0.0;
        const ShowerRecord table[] = {row};
        const Meteor meteor =
            MeteorAwayFrom(ApparentRadiant(row, sky.unix, sky.station), sky.unix, sky.station);
        EXPECT_EQ(AssociateMeteorShower(meteor, sky.station, 7.5, 0.1, table).state, c.state)
            << c.sol;
    }
}

}  // namespace
