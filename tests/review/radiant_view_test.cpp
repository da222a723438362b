// The radiant popup's map, view and ray crossings.
#include "ui/review/radiant_view.h"

#include <gtest/gtest.h>

#include <numbers>

namespace {

constexpr double kRad = std::numbers::pi / 180.0;

// A meteor from (ra0, dec0) to (ra1, dec1), in degrees.
RadiantRenderMeteor Track(double ra0, double dec0, double ra1, double dec1, int state = -1) {
    // Angles are stored in radians. The default state -1 belongs to neither filter, so geometry
    // tests can ignore the filters.
    RadiantRenderMeteor m;
    m.beginRa = ra0 * kRad;
    m.beginDec = dec0 * kRad;
    m.endRa = ra1 * kRad;
    m.endDec = dec1 * kRad;
    m.showerState = state;
    return m;
}

// Runs the whole chain from meteors to rays to crossings to the ones on the canvas, with both
// filters on and the view neither zoomed nor panned, so results are plain map coordinates.
std::vector<RadiantPoint> CrossingsAtZoom1(const std::vector<RadiantRenderMeteor>& meteors) {
    return VisibleRadiantCrossings(FindRadiantCrossings(BuildRadiantRays(meteors, true, true)),
                                   RadiantView{});
}

TEST(RadiantView, MapsRightAscensionToTheRightAndDeclinationDown) {
    const RadiantPoint origin = RadiantMapPoint(0.0, 90.0 * kRad);
    EXPECT_DOUBLE_EQ(origin.x, 0.0);
    EXPECT_DOUBLE_EQ(origin.y, 0.0);
    // The map is 1000 by 560 units: 270 / 360 * 1000 = 750 across, and a declination of -90° lies
    // the full 180° below the top, at 560.
    const RadiantPoint far = RadiantMapPoint(270.0 * kRad, -90.0 * kRad);
    EXPECT_DOUBLE_EQ(far.x, 750.0);
    EXPECT_DOUBLE_EQ(far.y, 560.0);
}

TEST(RadiantView, BackwardRaysCrossWhereTheTracksCameFrom) {
    const auto crossings = CrossingsAtZoom1({Track(30, 20, 35, 10), Track(50, 20, 65, 10)});
    ASSERT_EQ(crossings.size(), 1u);
    // Both tracks are followed back 20° in declination from +20°. The first moves 5° in right
    // ascension per 10°, so 30 - 10 = 20; the second moves 15° per 10°, so 50 - 30 = 20. They meet
    // at (20°, +40°).
    const RadiantPoint expected = RadiantMapPoint(20.0 * kRad, 40.0 * kRad);
    EXPECT_NEAR(crossings[0].x, expected.x, 1e-6);
    EXPECT_NEAR(crossings[0].y, expected.y, 1e-6);
}

TEST(RadiantView, NoCrossingForDivergingParallelOrUnusableTracks) {
    struct Case {
        const char* name;
        std::vector<RadiantRenderMeteor> meteors;
        std::size_t rays;
    };
    // A count of 2 means both rays exist and their geometry alone prevents a crossing; 1 means a
    // track was dropped before pairing. An end at exactly (0, 0) is read as having no sky
    // coordinates, and a track without length has no direction to extend. In the diverging case
    // the second ray runs back towards 60° at +40° while the first reaches 20°.
    const Case cases[] = {
        {"backward extensions diverge", {Track(30, 20, 35, 10), Track(50, 20, 45, 10)}, 2},
        {"parallel", {Track(30, 20, 35, 10), Track(50, 20, 55, 10)}, 2},
        {"begin without sky coordinates", {Track(0, 0, 35, 10), Track(50, 20, 65, 10)}, 1},
        {"end without sky coordinates", {Track(30, 20, 0, 0), Track(50, 20, 65, 10)}, 1},
        {"begin and end on one point", {Track(30, 20, 30, 20), Track(50, 20, 65, 10)}, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BuildRadiantRays(c.meteors, true, true).size(), c.rays) << c.name;
        EXPECT_TRUE(CrossingsAtZoom1(c.meteors).empty()) << c.name;
    }
}

TEST(RadiantView, LongListsPairAnEvenSubsetOfRaysAndDrawABoundedNumberOfDots) {
    // Four tracks leaving one radiant at (20°, +40°): six crossings there.
    const std::vector<RadiantRenderMeteor> meteors = {Track(30, 20, 35, 10), Track(50, 20, 65, 10),
                                                      Track(10, 20, 5, 10), Track(20, 20, 20, 10)};
    // Four rays form 4 * 3 / 2 = 6 pairs, and as all of them share the radiant, each pair gives a
    // crossing of its own; coinciding points are not merged.
    const auto rays = BuildRadiantRays(meteors, true, true);
    EXPECT_EQ(FindRadiantCrossings(rays).size(), 6u);
    // The limit counts rays, not crossings: 4 rays with a limit of 2 are taken in steps of 2,
    // which leaves a single pair.
    const auto subset = FindRadiantCrossings(rays, 2);
    EXPECT_EQ(subset.size(), 1u) << "rays 0 and 2 only";
    const RadiantPoint radiant = RadiantMapPoint(20.0 * kRad, 40.0 * kRad);
    ASSERT_FALSE(subset.empty());
    EXPECT_NEAR(subset[0].at.x, radiant.x, 1e-6);

    const auto all = FindRadiantCrossings(rays);
    // The step is a whole number, so the result may fall below the limit: 6 crossings with a limit
    // of 4 need a step of 2 and give 3. When the list fits the limit exactly, nothing is skipped.
    EXPECT_EQ(VisibleRadiantCrossings(all, RadiantView{}, 4).size(), 3u) << "every second one";
    EXPECT_EQ(VisibleRadiantCrossings(all, RadiantView{}, 6).size(), 6u);
}

TEST(RadiantView, FiltersLeaveOutAssociatedOrSporadicTracksOnly) {
    const std::vector<RadiantRenderMeteor> meteors = {
        Track(30, 20, 35, 10, 1), Track(50, 20, 65, 10, 0), Track(70, 20, 75, 10, -1)};
    // Switching off one filter takes away one of the three tracks; with both off only the track of
    // state -1 remains.
    EXPECT_EQ(BuildRadiantRays(meteors, false, true).size(), 2u);
    EXPECT_EQ(BuildRadiantRays(meteors, true, false).size(), 2u);
    EXPECT_EQ(BuildRadiantRays(meteors, false, false).size(), 1u) << "unknown state always drawn";
    // The track of unknown state appears in the total but in neither group, so associated and
    // sporadic need not add up to the total.
    const RadiantCounts counts = CountRadiantRecords(meteors);
    EXPECT_EQ(counts.total, 3);
    EXPECT_EQ(counts.associated, 1);
    EXPECT_EQ(counts.sporadic, 1);
    EXPECT_EQ(counts.on_sky, 3);
    // An uncalibrated camera's meteors have no sky coordinates: the popup
    // says why its map stays empty.
    const std::vector<RadiantRenderMeteor> unplaced = {Track(0, 0, 0, 0), Track(30, 20, 0, 0)};
    EXPECT_EQ(CountRadiantRecords(unplaced).on_sky, 0);
}

TEST(RadiantView, ZoomKeepsThePointUnderTheMouseWithinItsLimits) {
    // One wheel step multiplies the zoom by 1.2, and the pan makes up for the shift: 500 - 500 *
    // 1.2 = -100 across and 280 - 280 * 1.2 = -56 down.
    const RadiantView zoomed = ZoomRadiantView(RadiantView{}, 500.0f, 280.0f, 1.0f);
    EXPECT_FLOAT_EQ(zoomed.zoom, 1.2f);
    // The map point under the mouse before, (500, 280), is still under it.
    EXPECT_FLOAT_EQ(500.0f * zoomed.zoom + zoomed.pan_x, 500.0f);
    EXPECT_FLOAT_EQ(280.0f * zoomed.zoom + zoomed.pan_y, 280.0f);

    // Zoom stays between 1 and 100. From 90 even a single step would pass the upper limit, as 90 *
    // 1.2 = 108.
    EXPECT_FLOAT_EQ(ZoomRadiantView(RadiantView{}, 10, 10, -3.0f).zoom, 1.0f);
    RadiantView deep{90.0f, 0.0f, 0.0f};
    EXPECT_FLOAT_EQ(ZoomRadiantView(deep, 10, 10, 5.0f).zoom, 100.0f);

    // At zoom 2 the map covers 2000 by 1120 on a 1000 by 560 canvas, so pan_x may run from -1000
    // to 0 and pan_y from -560 to 0. The 50 is pulled back to 0 and the -900 to -560.
    const RadiantView panned = ClampRadiantPan({2.0f, 50.0f, -900.0f});
    EXPECT_FLOAT_EQ(panned.pan_x, 0.0f) << "no empty area left of the map";
    EXPECT_FLOAT_EQ(panned.pan_y, -560.0f) << "no empty area below it";
}

TEST(RadiantView, CacheReusesCrossingsUntilTheSnapshotOrFiltersChange) {
    const std::vector<RadiantRenderMeteor> meteors = {Track(30, 20, 35, 10), Track(50, 20, 65, 10)};
    RadiantCrossingCache cache;
    // The second argument is the snapshot number. A second call with equal arguments must not
    // build again.
    cache.Update(meteors, 1, true, true, RadiantView{});
    cache.Update(meteors, 1, true, true, RadiantView{});
    EXPECT_EQ(cache.Builds(), 1u);
    ASSERT_EQ(cache.Visible().size(), 1u);

    // Zoomed in around the far corner the crossing leaves the canvas; the
    // pairs are not computed again for that.
    cache.Update(meteors, 1, true, true, RadiantView{4.0f, -3000.0f, -1680.0f});
    EXPECT_EQ(cache.Builds(), 1u);
    EXPECT_TRUE(cache.Visible().empty());

    // The meteors are the same as before, so it is the number and not the content that makes the
    // cache build again. A caller that changes the list must therefore change the number.
    cache.Update(meteors, 2, true, true, RadiantView{});
    EXPECT_EQ(cache.Builds(), 2u);
    // Both tracks have state -1, so the changed filter forces a rebuild yet the crossing survives
    // it.
    cache.Update(meteors, 2, true, false, RadiantView{});
    EXPECT_EQ(cache.Builds(), 3u);
    EXPECT_EQ(cache.Visible().size(), 1u);
}

TEST(RadiantView, ShowerLabelsSitAtTheMeanOfTheirRadiants) {
    RadiantRenderMeteor a = Track(30, 20, 35, 10, 1);
    a.showerCode = "PER";
    a.showerRadiantRa = 46.0 * kRad;
    a.showerRadiantDec = 58.0 * kRad;
    RadiantRenderMeteor b = a;
    b.showerRadiantRa = 50.0 * kRad;
    RadiantRenderMeteor numbered = a;
    numbered.showerCode.clear();
    numbered.showerIauNo = 7;
    RadiantRenderMeteor nameless = numbered;
    // With no code and a negative number there is no text to show, so this one adds a point but no
    // label.
    nameless.showerIauNo = -1;
    RadiantRenderMeteor sporadic = a;
    sporadic.showerState = 0;

    // The points are a, b, numbered and nameless; the sporadic one adds none although it carries a
    // radiant. Labels are grouped by their text: a and b share "PER" at the mean right ascension
    // (46 + 50) / 2 = 48°, and numbered falls back to its number.
    const RadiantShowerMarks marks =
        BuildRadiantShowerMarks({a, b, numbered, nameless, sporadic}, RadiantView{});
    EXPECT_EQ(marks.points.size(), 4u);
    ASSERT_EQ(marks.labels.size(), 2u);
    EXPECT_EQ(marks.labels[0].text, "PER");
    // Only x is compared, so the declination passed here does not matter.
    EXPECT_DOUBLE_EQ(marks.labels[0].at.x, RadiantMapPoint(48.0 * kRad, 0).x);
    EXPECT_EQ(marks.labels[1].text, "7");
}

}  // namespace
