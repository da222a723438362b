// Linking this frame's regions to the objects they continue: gates, the
// bottom boundary, the direction and path tests, and the smoothed rectangle.
#include <gtest/gtest.h>

#include "tests/detector/synth/detector_synth.h"

namespace {

using namespace tw::synth;
using Simd::Motion::Options;
using Object = Detector::Object;
using ObjectPtr = Detector::ObjectPtr;

// A calibrated 1920 x 1080 detector at frame time 100 with hand-made objects
// and regions.
class Linking : public ::testing::Test {
  protected:
    // googletest runs this once before each test body; several tests call it again in mid-body to
    // drop the detector with its objects and regions and begin afresh.
    void SetUp() override { Start(Options()); }

    // Replaces the detector, so objects and regions set up before this call no longer take part in
    // linking. The options go in before the one flat frame, so that frame is already handled under
    // them, and it leaves the detector at time 100.
    void Start(const Options& options) {
        detector = std::make_unique<Detector>();
        detector->SetOptions(options);
        auto frame = BlankFrame(1920, 1080, 10);
        detector->NextFrame(frame, 100.0, nullptr, nullptr);
    }

    // An object whose regions are centred on `centres`, 0.04 s apart, the
    // last one a frame before now.
    ObjectPtr Track(const std::vector<Point>& centres, int32_t state = Object::Moving) {
        // The start is counted back from 100 so that the track ends one interval before the
        // current frame: three centres get the times 99.88, 99.92 and 99.96.
        return AddTrack(*detector, centres, 100.0 - 0.04 * static_cast<double>(centres.size()),
                        0.04, state);
    }

    // Replaces the current regions instead of adding to them, so the index a test passes to Linked
    // is the position in `rects`. The regions carry the time of the current frame, 100.
    void Offer(const std::vector<Rect>& rects) {
        detector->scene.regions.clear();
        for (const auto& rect : rects) detector->scene.regions.push_back(MakeRegion(rect, 100.0));
    }

    // Compares addresses, so a region owned by another object or by none counts as not linked. An
    // index past the offered regions throws through at().
    bool Linked(size_t region, const ObjectPtr& object) const {
        return detector->scene.regions.at(region)->owner == object.get();
    }

    // Rebuilt by Start; the helpers above reach into its scene directly, so Start must have run
    // before them.
    std::unique_ptr<Detector> detector;
};

// Row 900 is the last one accepted and 901 the first one masked. The rows are those of the
// square's centre; the square itself reaches five pixels further down.
TEST_F(Linking, RegionsBelowTheBottomBoundaryAreNeitherLinkedNorStartObjects) {
    const struct {
        long row;
        bool masked;
    } cases[] = {{899, false}, {900, false}, {901, true}, {1000, true}};
    for (const auto& c : cases) {
        SetUp();
        // The track moves down 10 pixels per frame and ends 10 above the candidate, so its
        // prediction falls exactly on it and the boundary alone can prevent the link.
        const auto object = Track({{500, c.row - 20}, {500, c.row - 10}});
        Offer({Around(500, c.row)});
        EXPECT_EQ(detector->IsBottomMasked(*detector->scene.regions[0]), c.masked) << c.row;
        detector->LinkObjects();
        EXPECT_EQ(Linked(0, object), !c.masked) << c.row;

        // A fresh detector without objects, so the region has no owner and the object count shows
        // directly whether it started one.
        SetUp();
        Offer({Around(500, c.row)});
        detector->AddNewObjects();
        EXPECT_EQ(detector->tracking.objects.size(), c.masked ? 0u : 1u) << c.row;
    }
}

// The squared cosine of the angle between track and new step is compared with a limit that is
// halved for short tracks. From (150, 500) to (170, 520) the step is (20, 20) against a rightward
// track: 400 / 800 = 0.5, which fails 0.75 but passes 0.375. A step straight back has a squared
// cosine of 1, so the sign of the cosine must count as well.
TEST_F(Linking, DirectionTestIsLooserForShortTracks) {
    const struct {
        std::vector<Point> track;
        Point candidate;
        bool linked;
    } cases[] = {
        // 45 degrees off a six-region track moving right: cos² 0.5 < 0.75.
        {{{100, 500}, {110, 500}, {120, 500}, {130, 500}, {140, 500}, {150, 500}},
         {170, 520},
         false},
        // The same turn after three regions is judged against 0.375.
        {{{130, 500}, {140, 500}, {150, 500}}, {170, 520}, true},
        // Steps shorter than 5 pixels pass whatever their direction.
        {{{100, 500}, {110, 500}, {120, 500}, {130, 500}, {140, 500}, {150, 500}},
         {150, 504},
         true},
        // Backwards fails.
        {{{130, 500}, {140, 500}, {150, 500}}, {140, 500}, false},
    };
    for (const auto& c : cases) {
        // Every case needs its own detector, or the tracks of earlier cases would compete for the
        // region.
        SetUp();
        const auto object = Track(c.track);
        Offer({Around(c.candidate.x, c.candidate.y)});
        detector->LinkObjects();
        EXPECT_EQ(Linked(0, object), c.linked) << c.candidate.x << "," << c.candidate.y;
    }
}

// Distance is measured from the predicted position, not from the last one. The candidates lie 6, 6
// and 1 pixels from (120, 500), so the last in the list wins; without it the two at 6 pixels tie
// and list order decides.
TEST_F(Linking, NearestCandidateWinsAndTheEarlierOneOnATie) {
    const auto object = Track({{100, 500}, {110, 500}});  // predicts (120, 500)
    Offer({Around(120, 506), Around(120, 494), Around(121, 500)});
    detector->LinkObjects();
    EXPECT_TRUE(Linked(2, object));

    SetUp();
    const auto again = Track({{100, 500}, {110, 500}});
    Offer({Around(120, 506), Around(120, 494)});
    detector->LinkObjects();
    EXPECT_TRUE(Linked(0, again));
    EXPECT_FALSE(Linked(1, again));
}

// Objects choose in the order they were added. The second track runs leftwards from 140 to 130, so
// it wants the same spot, but the region already has an owner and the second object keeps its two
// regions.
TEST_F(Linking, RegionTakenByAnEarlierObjectIsNoLongerACandidate) {
    const auto first = Track({{100, 500}, {110, 500}});
    const auto second = Track({{140, 500}, {130, 500}});  // both predict (120, 500)
    Offer({Around(120, 500)});
    detector->LinkObjects();
    EXPECT_TRUE(Linked(0, first));
    EXPECT_EQ(second->regions.size(), 2u);
}

// The first track drifts only 4 pixels over its three regions and gains neither region nor frame,
// even though the candidate lies exactly on its last centre. The second covers 20 pixels and is
// continued.
TEST_F(Linking, ConfirmedObjectThatStayedInPlaceIsLeftAlone) {
    const auto still = Track({{300, 300}, {302, 301}, {304, 300}}, Object::Confirmed);
    const auto framesBefore = still->frames.size();
    Offer({Around(304, 300)});
    detector->LinkObjects();
    EXPECT_FALSE(Linked(0, still));
    EXPECT_EQ(still->frames.size(), framesBefore);

    SetUp();
    const auto moved = Track({{300, 300}, {310, 300}, {320, 300}}, Object::Confirmed);
    // Set to a nonzero value so that the reset to 0 made by the link can be seen.
    moved->framesAfterConfirm = 5;
    Offer({Around(330, 300)});
    detector->LinkObjects();
    EXPECT_TRUE(Linked(0, moved));
    EXPECT_EQ(moved->framesAfterConfirm, 0);
    ASSERT_FALSE(moved->frames.empty());
    EXPECT_EQ(moved->frames.back(), detector->scene.frame);
}

// The candidate lies 40 pixels beyond the last centre. With the strict setting the difference
// image must show something between the two; otherwise the candidate is dropped and one SKIP_PATH
// line is logged.
TEST_F(Linking, StrictConnectivityNeedsDifferencePixelsAlongTheWay) {
    for (bool connected : {false, true}) {
        Options options;
        options.StrictConnectivity = true;
        Start(options);
        const auto object = Track({{100, 500}, {110, 500}});  // predicts (120, 500)
        Offer({Around(150, 500)});
        // Paints a strip two rows high from the last centre (110, 500) to the candidate's centre
        // (150, 500); without it the difference image stays as the flat frame left it.
        if (connected) FillRect(detector->scene.diff, Rect(110, 499, 150, 501), 255);
        LogCapture log;
        detector->LinkObjects();
        EXPECT_EQ(Linked(0, object), connected);
        EXPECT_EQ(log.Count("SKIP_PATH"), connected ? 0u : 1u);
    }
    // Without the setting the same gap links.
    Start(Options());
    const auto object = Track({{100, 500}, {110, 500}});
    Offer({Around(150, 500)});
    detector->LinkObjects();
    EXPECT_TRUE(Linked(0, object));
}

// The regions at 99.88 to 99.96 span 0.08 s, within the limit; the new one at 100 makes it 0.12 s.
// The link is made first and the length judged afterwards, so the deleted object still owns the
// fourth region.
TEST_F(Linking, LinkThatMakesTheTrackTooLongDeletesTheObject) {
    Options options;
    options.DurationLimit = 0.1;
    Start(options);
    const auto object = Track({{100, 500}, {110, 500}, {120, 500}});
    Offer({Around(130, 500)});
    detector->LinkObjects();
    EXPECT_TRUE(Linked(0, object));
    EXPECT_EQ(object->regions.size(), 4u);
    EXPECT_EQ(object->state, Object::Deleted);
    EXPECT_EQ(object->decisionCode, -3);
}

// The rectangle takes the mean size of the recent regions and is placed on the newest centre.
// Widths 20 and 4 average to 12, which around x = 2 would span -4 to 8 and is cut to 0 to 8. A
// half range of 1 or less leaves just the newest region, 4 wide.
TEST(DetectorObject, SmoothedRectangleAveragesRecentRegionsOnTheNewCentre) {
    const struct {
        int halfRange;
        Rect expected;
    } cases[] = {
        {12, Rect(0, 0, 8, 10)},  // average (0,0,12,10) moved onto (2,5), clamped at the left edge
        {1, Rect(0, 0, 4, 10)},
        {0, Rect(0, 0, 4, 10)},  // taken as 1
        {-4, Rect(0, 0, 4, 10)},
    };
    for (const auto& c : cases) {
        Options options;
        options.TrackingAveragingHalfRange = c.halfRange;
        Detector::Options settings;
        // Assigns just the public base part; whatever Detector::Options adds keeps its initial
        // value.
        static_cast<Options&>(settings) = options;
        Object object(0, MakeRegion(Rect(0, 0, 20, 10), 1.0));
        object.AddMovingRegion(MakeRegion(Rect(0, 0, 4, 10), 1.04), Point(640, 480), settings);
        EXPECT_EQ(object.rect, c.expected) << c.halfRange;
        EXPECT_EQ(object.centre, Point(2, 5));
        // Unlike the smoothed rectangle, the box covers both regions in full, whatever the
        // averaging range.
        EXPECT_EQ(object.box, Rect(0, 0, 20, 10));
        EXPECT_EQ(object.lastTime, 1.04);
    }
}

}  // namespace
