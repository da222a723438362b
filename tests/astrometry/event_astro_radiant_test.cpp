/*
 * Checks how BuildSingleStationRadiantPlot turns meteor rows into drawable curves. Rows that
 * cannot be drawn are counted and dropped; the rest become trails sampled along great circles, and
 * shower members may also get a line back to their radiant. Shower tracks with a usable radiant
 * are then grouped into one marker per shower, placed by the altitude of the radiant at the
 * station. All points go through a sinusoidal projection in which RA grows to the left and the map
 * is cut at 12h, so a curve may fall into several segments. Inputs are built in degrees and stored
 * in radians.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "astrometry/single_station_radiants.h"
#include "event_astro_test_util.h"

namespace {

using namespace event_astro_test;

constexpr double kNight = 1723491000.0;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The latitude and longitude matter to the choice of marker, which needs the radiant's altitude.
// The trails do not use them.
const SingleStationRadiantOptions kOptions{23.0, 110.0, 7.5};

RadiantTrackRecord Track(double beginRaDeg, double beginDecDeg, double endRaDeg, double endDecDeg,
                         double eventTime = kNight) {
    RadiantTrackRecord r;
    r.eventTime = eventTime;
    r.beginRa = beginRaDeg * kDeg;
    r.beginDec = beginDecDeg * kDeg;
    r.endRa = endRaDeg * kDeg;
    r.endDec = endDecDeg * kDeg;
    // Rows start out sporadic, with state 0. ShowerTrack turns them into shower members.
    r.showerState = 0;
    r.showerCode = "SPO";
    return r;
}

// The row is taken by value, so one base track can be reused for several showers.
RadiantTrackRecord ShowerTrack(RadiantTrackRecord r, std::int32_t iau, const char* code,
                               double radiantRaDeg, double radiantDecDeg) {
    r.showerState = 1;
    r.showerIauNo = iau;
    r.showerCode = code;
    r.showerRadiantRa = radiantRaDeg * kDeg;
    r.showerRadiantDec = radiantDecDeg * kDeg;
    return r;
}

std::size_t PointCount(const EquatorialPlotCurve& curve) {
    std::size_t n = 0;
    for (const auto& segment : curve) n += segment.size();
    return n;
}

void ExpectPoint(const EquatorialPlotPoint& actual, const EquatorialPlotPoint& expected,
                 double tolerance) {
    EXPECT_NEAR(actual.x, expected.x, tolerance);
    EXPECT_NEAR(actual.y, expected.y, tolerance);
}

TEST(RadiantPlot, EmptyInputGivesAnEmptyPlot) {
    const SingleStationRadiantPlot plot = BuildSingleStationRadiantPlot({}, kOptions);
    EXPECT_TRUE(plot.tracks.empty());
    EXPECT_TRUE(plot.markers.empty());
    EXPECT_EQ(plot.skippedCount, 0u);
    // Zero stands for "no time range", for an empty input as well as for one in which every row
    // was skipped.
    EXPECT_EQ(plot.firstEventTime, 0.0);
    EXPECT_EQ(plot.lastEventTime, 0.0);
    EXPECT_EQ(plot.firstSol, 0.0);
    EXPECT_EQ(plot.lastSol, 0.0);
}

TEST(RadiantPlot, RowsThatCannotBeDrawnAreCounted) {
    // The rows are faulty in one way each. An all-zero position counts as having no sky solution.
    RadiantTrackRecord noSky = Track(0, 0, 0, 0);
    RadiantTrackRecord negativeRa = Track(10, 10, 20, 15);
    // The range checks have no slack: 1e-12 rad below zero is already refused, and so is a
    // declination that far past the pole.
    negativeRa.beginRa = -1e-12;
    RadiantTrackRecord overPole = Track(10, 10, 20, 15);
    overPole.endDec = kPi / 2.0 + 1e-12;
    RadiantTrackRecord tooShort = Track(10, 10, 10, 10);
    // This RA step at declination 10 is an arc of about 0.01 arcsec, too short to give a
    // direction.
    tooShort.endRa += 5e-8;
    // Opposite points on the sphere are joined by endlessly many great circles, so no single trail
    // exists.
    RadiantTrackRecord antipodal = Track(10, 10, 190, -10);
    RadiantTrackRecord raNotANumber = Track(10, 10, 20, 15);
    raNotANumber.endRa = kNaN;
    const std::vector<RadiantTrackRecord> rows = {
        noSky,
        Track(10, 10, 20, 15, 0.0),
        Track(10, 10, 20, 15, -3.0),
        Track(10, 10, 20, 15, std::numeric_limits<double>::infinity()),
        Track(10, 10, 20, 15, kNaN),
        negativeRa,
        overPole,
        tooShort,
        antipodal,
        raNotANumber,
    };
    const SingleStationRadiantPlot plot = BuildSingleStationRadiantPlot(rows, kOptions);
    // Comparing with the row count checks that each bad row is counted once.
    EXPECT_EQ(plot.skippedCount, rows.size());
    EXPECT_TRUE(plot.tracks.empty());
    EXPECT_EQ(plot.firstEventTime, 0.0);
}

TEST(RadiantPlot, RaOfExactlyTwoPiIsAccepted) {
    RadiantTrackRecord row = Track(0, 10, 5, 12);
    // Both ends of the RA range are valid, so 2 pi is accepted although it is the same direction
    // as 0.
    row.beginRa = 2.0 * kPi;
    const SingleStationRadiantPlot plot = BuildSingleStationRadiantPlot({row}, kOptions);
    EXPECT_EQ(plot.skippedCount, 0u);
    ASSERT_EQ(plot.tracks.size(), 1u);
}

TEST(RadiantPlot, TrailsAreSampledAtMostOneDegreeApart) {
    struct Case {
        double lengthDeg;
        std::size_t samples;
    };
    // The length is rounded up to whole steps and the starting point is added: 10.5 degrees needs
    // 11 steps and so 12 points, while 0.4 degrees still needs one step and 2 points.
    const Case cases[] = {{0.4, 2}, {0.99, 2}, {1.5, 3}, {10.5, 12}, {29.5, 31}};
    for (const Case& c : cases) {
        const SingleStationRadiantPlot plot =
            BuildSingleStationRadiantPlot({Track(40, 5, 40, 5 + c.lengthDeg)}, kOptions);
        ASSERT_EQ(plot.tracks.size(), 1u);
        const EquatorialPlotCurve& trail = plot.tracks[0].trail;
        ASSERT_EQ(trail.size(), 1u) << c.lengthDeg;
        EXPECT_EQ(trail[0].size(), c.samples) << c.lengthDeg;
        // The first and last samples must fall on the given ends, so rounding the step count may
        // not shorten the trail.
        ExpectPoint(trail[0].front(), ProjectEquatorialSinusoidal(40 * kDeg, 5 * kDeg), 1e-12);
        ExpectPoint(trail[0].back(),
                    ProjectEquatorialSinusoidal(40 * kDeg, (5 + c.lengthDeg) * kDeg), 1e-12);
    }
}

TEST(RadiantPlot, TrailAcrossTwelveHoursSplitsAtTheEdges) {
    const SingleStationRadiantPlot plot =
        BuildSingleStationRadiantPlot({Track(175, 20, 185, 20)}, kOptions);
    ASSERT_EQ(plot.tracks.size(), 1u);
    const EquatorialPlotCurve& trail = plot.tracks[0].trail;
    ASSERT_EQ(trail.size(), 2u);
    const EquatorialPlotPoint leftEdge = trail[0].back();
    const EquatorialPlotPoint rightEdge = trail[1].front();
    // RA grows to the left, so the first piece leaves at x = -pi cos(dec) and the second enters at
    // +pi cos(dec). Both pieces get their own edge point at the same declination, so no line is
    // drawn across the map and no gap is left.
    EXPECT_NEAR(leftEdge.x, -kPi * std::cos(leftEdge.y), 1e-12);
    EXPECT_NEAR(rightEdge.x, kPi * std::cos(rightEdge.y), 1e-12);
    EXPECT_EQ(leftEdge.y, rightEdge.y);
    // Halfway between the ends the declination is atan(tan 20 / cos 5), about 20.07 degrees. A
    // straight line in RA and Dec would stay at 20.
    EXPECT_GT(leftEdge.y, 20 * kDeg);  // the great circle bulges towards the pole
    EXPECT_LT(trail[0].front().x, 0.0);
    EXPECT_GT(trail[1].back().x, 0.0);
}

TEST(RadiantPlot, BackProjectionRunsFromTheStartToTheRadiant) {
    // Radiant, start and end on the equator, the meteor moving away.
    const RadiantTrackRecord row = ShowerTrack(Track(30, 0, 40, 0), 7, "PER", 9.5, 0);
    const SingleStationRadiantPlot plot = BuildSingleStationRadiantPlot({row}, kOptions);
    ASSERT_EQ(plot.tracks.size(), 1u);
    const SingleStationRadiantTrack& track = plot.tracks[0];
    EXPECT_EQ(track.trackClass, 1);
    ASSERT_TRUE(track.hasBackProjectionEnd);
    ExpectPoint(track.backProjectionEnd, ProjectEquatorialSinusoidal(9.5 * kDeg, 0), 1e-12);
    ASSERT_EQ(track.backProjection.size(), 1u);
    // From RA 30 back to 9.5 is 20.5 degrees, which makes 21 steps and 22 points under the same
    // sampling rule as the trail.
    EXPECT_EQ(track.backProjection[0].size(), 22u);
    // The line begins at the start of the trail and not at its end, so the two curves meet without
    // overlapping.
    ExpectPoint(track.backProjection[0].front(), ProjectEquatorialSinusoidal(30 * kDeg, 0), 1e-12);

    ASSERT_EQ(plot.markers.size(), 1u);
    const SingleStationShowerMarker& marker = plot.markers[0];
    EXPECT_EQ(marker.iauNo, 7);
    EXPECT_EQ(marker.code, "PER");
    ExpectPoint(marker.radiantPoint, ProjectEquatorialSinusoidal(9.5 * kDeg, 0), 1e-15);
    ASSERT_EQ(marker.radiusCircle.size(), 1u);
    EXPECT_EQ(marker.radiusCircle[0].size(), 181u);
}

TEST(RadiantPlot, RadiantAheadOfTheMotionHasNoBackProjectionButAMarker) {
    // The radiant at RA 60 lies beyond the end at RA 40, so the meteor flies towards it and
    // tracing back from the start would not reach it.
    const RadiantTrackRecord row = ShowerTrack(Track(30, 0, 40, 0), 7, "PER", 60, 0);
    const SingleStationRadiantPlot plot = BuildSingleStationRadiantPlot({row}, kOptions);
    ASSERT_EQ(plot.tracks.size(), 1u);
    EXPECT_FALSE(plot.tracks[0].hasBackProjectionEnd);
    EXPECT_TRUE(plot.tracks[0].backProjection.empty());
    // The marker depends on the shower label and the radiant, not on whether the motion fits.
    EXPECT_EQ(plot.markers.size(), 1u);
}

TEST(RadiantPlot, OnlyShowerTracksWithAUsableRadiantCountForMarkers) {
    // Shower state with an empty code is classed as unknown, even though its radiant is usable.
    RadiantTrackRecord unknown = ShowerTrack(Track(30, 0, 40, 0), 7, "", 10, 0);
    RadiantTrackRecord sporadic = Track(30, 0, 40, 0);
    // A radiant on a sporadic row is ignored, because the class is checked and not just the
    // presence of coordinates.
    sporadic.showerRadiantRa = 10 * kDeg;
    RadiantTrackRecord noRadiant = ShowerTrack(Track(30, 0, 40, 0), 4, "GEM", 0, 0);
    // This row keeps its shower class but loses both the back projection and the marker, because
    // its radiant RA is not finite.
    noRadiant.showerRadiantRa = kNaN;
    const SingleStationRadiantPlot plot =
        BuildSingleStationRadiantPlot({unknown, sporadic, noRadiant}, kOptions);
    ASSERT_EQ(plot.tracks.size(), 3u);
    EXPECT_EQ(plot.tracks[0].trackClass, -1);
    EXPECT_EQ(plot.tracks[1].trackClass, 0);
    EXPECT_EQ(plot.tracks[2].trackClass, 1);
    for (const SingleStationRadiantTrack& track : plot.tracks) {
        EXPECT_FALSE(track.hasBackProjectionEnd);
        EXPECT_TRUE(track.backProjection.empty());
        // The trail needs nothing but the track itself, so it is drawn in all three cases.
        EXPECT_FALSE(track.trail.empty());
    }
    EXPECT_TRUE(plot.markers.empty());
}

// Radiant positions at a given altitude at the station at kNight.
void RadiantAtAltitude(double altDeg, double azDeg, double& raDeg, double& decDeg) {
    double ra = 0, dec = 0;
    // Goes from horizon to equatorial coordinates with the local sidereal time at kNight, so a
    // test can pick the altitude directly. Rows built from the result must keep that event time,
    // or the altitude will differ.
    AltAzToRaDec(altDeg * kDeg, azDeg * kDeg, kOptions.latitudeDeg * kDeg,
                 LMST(UnixToJD(kNight), kOptions.longitudeDeg * kDeg), ra, dec);
    raDeg = ra / kDeg;
    decDeg = dec / kDeg;
}

TEST(RadiantPlot, MarkerStandsAtTheHighestMembersRadiant) {
    double lowRa, lowDec, highRa, highDec;
    RadiantAtAltitude(30, 200, lowRa, lowDec);
    RadiantAtAltitude(40, 100, highRa, highDec);
    const RadiantTrackRecord low = ShowerTrack(Track(30, 0, 40, 0), 7, "PER", lowRa, lowDec);
    const RadiantTrackRecord high = ShowerTrack(Track(60, 0, 70, 0), 7, "PER", highRa, highDec);
    // Both input orders must give the same marker, so it can come neither from the first member
    // nor from the last.
    for (const auto& rows : {std::vector{low, high}, std::vector{high, low}}) {
        const SingleStationRadiantPlot plot = BuildSingleStationRadiantPlot(rows, kOptions);
        ASSERT_EQ(plot.markers.size(), 1u);
        // The expected value is read from the row and not computed again from degrees, which makes
        // exact comparison valid.
        EXPECT_EQ(plot.markers[0].radiantRa, high.showerRadiantRa);
        EXPECT_EQ(plot.markers[0].radiantDec, high.showerRadiantDec);
    }
}

// RA 0 and RA 2 pi are the same radiant at exactly the same altitude when the
// local sidereal time is past 12h; the marker keeps the earlier row's value.
TEST(RadiantPlot, EqualAltitudesKeepTheEarlierRowsRadiant) {
    // 43082 s is half a sidereal day, so the local sidereal time moves on by half a turn from
    // kNight, into the half where the altitudes agree exactly.
    const double eventTime = kNight + 43082.0;
    // Guards that condition: with other longitudes or times the two altitudes might differ by
    // rounding, and the tie would vanish.
    ASSERT_GE(LMST(UnixToJD(eventTime), kOptions.longitudeDeg * kDeg), kPi);
    const RadiantTrackRecord atZero = ShowerTrack(Track(30, 0, 40, 0, eventTime), 7, "PER", 0, 40);
    RadiantTrackRecord atFullTurn = atZero;
    atFullTurn.showerRadiantRa = 2.0 * kPi;
    // Both orders are tried, so the result shows that the earlier row wins and not the smaller RA.
    EXPECT_EQ(BuildSingleStationRadiantPlot({atZero, atFullTurn}, kOptions).markers.at(0).radiantRa,
              0.0);
    EXPECT_EQ(BuildSingleStationRadiantPlot({atFullTurn, atZero}, kOptions).markers.at(0).radiantRa,
              2.0 * kPi);
}

TEST(RadiantPlot, MarkersAreOrderedByIauNumberThenCode) {
    const RadiantTrackRecord base = Track(30, 0, 40, 0);
    const SingleStationRadiantPlot plot = BuildSingleStationRadiantPlot(
        {ShowerTrack(base, 7, "PER", 10, 0), ShowerTrack(base, 4, "GEM", 10, 0),
         ShowerTrack(base, 7, "PEA", 10, 0)},
        kOptions);
    ASSERT_EQ(plot.markers.size(), 3u);
    EXPECT_EQ(plot.markers[0].code, "GEM");
    EXPECT_EQ(plot.markers[1].code, "PEA");
    EXPECT_EQ(plot.markers[2].code, "PER");
}

TEST(RadiantPlot, ShowerWithoutAFiniteRadiantAltitudeGetsNoMarker) {
    SingleStationRadiantOptions options = kOptions;
    // A NaN latitude makes each radiant altitude NaN, which never counts as the highest.
    options.latitudeDeg = kNaN;
    const SingleStationRadiantPlot plot =
        BuildSingleStationRadiantPlot({ShowerTrack(Track(30, 0, 40, 0), 7, "PER", 10, 0)}, options);
    ASSERT_EQ(plot.tracks.size(), 1u);
    // The back projection is plain geometry on the sky and does not need the station, so it
    // survives.
    EXPECT_TRUE(plot.tracks[0].hasBackProjectionEnd);
    EXPECT_TRUE(plot.markers.empty());
}

TEST(RadiantPlot, MarkerCircleAcrossTwelveHoursHasThreeSegments) {
    // The radiant at RA 181 lies one degree past the cut, so its circle crosses the cut twice and
    // falls into three pieces.
    const RadiantTrackRecord row = ShowerTrack(Track(170, 30, 175, 30), 13, "LEO", 181, 10);
    const SingleStationRadiantPlot plot = BuildSingleStationRadiantPlot({row}, kOptions);
    ASSERT_EQ(plot.markers.size(), 1u);
    const EquatorialPlotCurve& circle = plot.markers[0].radiusCircle;
    ASSERT_EQ(circle.size(), 3u);
    // Each of the two crossings adds one edge point to either side, four points on top of the
    // circle's usual 181.
    EXPECT_EQ(PointCount(circle), 181u + 4u);
    // The circle starts and finishes at the same place, so the outer two pieces share a side of
    // the map and the middle piece lies on the other.
    EXPECT_EQ(circle.front().front().x > 0.0, circle.back().back().x > 0.0);
    EXPECT_NE(circle.front().front().x > 0.0, circle[1].front().x > 0.0);
}

TEST(RadiantPlot, TimeRangeCoversTheTracks) {
    const SingleStationRadiantPlot plot = BuildSingleStationRadiantPlot(
        {Track(30, 0, 40, 0, kNight), Track(30, 0, 40, 0, kNight - 86400),
         Track(30, 0, 40, 0, kNight + 3 * 86400), Track(0, 0, 0, 0, kNight + 9 * 86400)},
        kOptions);
    EXPECT_EQ(plot.skippedCount, 1u);
    EXPECT_EQ(plot.firstEventTime, kNight - 86400);
    EXPECT_EQ(plot.lastEventTime, kNight + 3 * 86400);
    // The solar longitudes belong to the first and last times of the range, not to the smallest
    // and largest longitude.
    EXPECT_EQ(plot.firstSol, SolarLongitudeDeg(UnixToJD(kNight - 86400)));
    EXPECT_EQ(plot.lastSol, SolarLongitudeDeg(UnixToJD(kNight + 3 * 86400)));
}

TEST(RadiantPlot, ClassificationAndVisibility) {
    struct Case {
        std::int32_t state;
        const char* code;
        int trackClass;
    };
    // State 1 needs a code to count as a shower, while state 0 is sporadic with or without one.
    // Other states are unknown whatever their code.
    const Case cases[] = {{1, "PER", 1}, {1, "", -1},  {0, "SPO", 0},
                          {0, "", 0},    {-1, "", -1}, {2, "X", -1}};
    for (const Case& c : cases) {
        RadiantTrackRecord row;
        row.showerState = c.state;
        row.showerCode = c.code;
        EXPECT_EQ(ClassifyRadiantTrack(row), c.trackClass) << c.state << c.code;
    }

    SingleStationRadiantTrack track;
    // All four switch settings are tried, so each switch is shown to affect its own class and no
    // other. Shower tracks stay visible throughout.
    for (bool sporadic : {false, true}) {
        for (bool unknown : {false, true}) {
            track.trackClass = 1;
            EXPECT_TRUE(IsSingleStationRadiantTrackVisible(track, sporadic, unknown));
            track.trackClass = 0;
            EXPECT_EQ(IsSingleStationRadiantTrackVisible(track, sporadic, unknown), sporadic);
            track.trackClass = -1;
            EXPECT_EQ(IsSingleStationRadiantTrackVisible(track, sporadic, unknown), unknown);
        }
    }
}

TEST(RadiantPlot, SinusoidalProjectionIsCutAtTwelveHours) {
    ExpectPoint(ProjectEquatorialSinusoidal(0, 0), {0, 0}, 0);
    const double dec = 30 * kDeg;
    // Just past 12h the RA wraps to almost minus half a turn and, with the sign flipped, lands on
    // the right edge. Just before 12h it lands on the left edge.
    const EquatorialPlotPoint justAbove = ProjectEquatorialSinusoidal(kPi + 1e-9, dec);
    const EquatorialPlotPoint justBelow = ProjectEquatorialSinusoidal(kPi - 1e-9, dec);
    EXPECT_NEAR(justAbove.x, kPi * std::cos(dec), 1e-8);
    EXPECT_NEAR(justBelow.x, -kPi * std::cos(dec), 1e-8);
    EXPECT_EQ(justAbove.y, dec);
    // RA 6h on the equator sits halfway to the left edge, which fixes both the sign and the scale
    // of the x axis.
    EXPECT_NEAR(ProjectEquatorialSinusoidal(kPi / 2, 0).x, -kPi / 2, 1e-15);
}

}  // namespace
