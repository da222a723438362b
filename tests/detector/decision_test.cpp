// The meteor decision: the meteor record of a finished object, the reject
// rules in their order, the compact-box acceptance, the too-short rescue and
// the promotion of objects that start to move.
#include <gtest/gtest.h>

#include <limits>

#include "detector/speed_cv.h"
#include "tests/detector/synth/detector_synth.h"

namespace {

using namespace tw::synth;
using Simd::Motion::Metadata;
using Simd::Motion::Options;
using Object = Detector::Object;

// An infinite duration limit switches the pending stage off, so EvaluateCandidate returns an
// accepted meteor directly instead of staging it.
Options PendingOff() {
    Options options;
    options.DurationLimit = std::numeric_limits<double>::infinity();
    return options;
}

// A calibrated 1280 x 720 detector at frame time 100 with hand-made objects.
class Decision : public ::testing::Test {
  protected:
    void SetUp() override { Start(PendingOff()); }

    // Replaces the whole detector, so each case of a loop starts clean. The flat frame is there to
    // give the scene its size, its time and a current frame that objects can hold.
    void Start(const Options& options) {
        detector = std::make_unique<Detector>();
        detector->SetOptions(options);
        auto frame = BlankFrame(1280, 720, 10);
        detector->NextFrame(frame, 100.0, nullptr, nullptr);
    }

    // A Confirmed object of squares of side 2 * half around the centres,
    // `interval` apart, holding one frame.
    Detector::ObjectPtr Candidate(const std::vector<Point>& centres, double interval = 0.04,
                                  long half = 5) {
        auto object =
            std::make_shared<Object>(7, MakeRegion(Around(centres[0].x, centres[0].y, half), 99.0));
        // Region i lies at 99.0 + interval * i, so six centres at the default interval span 0.2 s.
        for (size_t i = 1; i < centres.size(); ++i)
            object->AddMovingRegion(
                MakeRegion(Around(centres[i].x, centres[i].y, half), 99.0 + interval * i),
                detector->scene.model.size, detector->options);
        // Set by hand, which skips the classification and leaves only the decision under test.
        object->state = Object::Confirmed;
        // One held frame is enough to see whether a decision hands the frames over to the meteor
        // or lets them go.
        object->frames.push_back(detector->scene.frame);
        return object;
    }

    std::unique_ptr<Detector> detector;
};

// Point i is the start plus i steps, so 6 points from x = 100 with a step of 12 end at 160.
std::vector<Point> Line(long x0, long y0, long dx, long dy, int count) {
    std::vector<Point> points;
    for (int i = 0; i < count; ++i) points.emplace_back(x0 + dx * i, y0 + dy * i);
    return points;
}

TEST_F(Decision, AcceptedMeteorCarriesTheTrack) {
    const auto object = Candidate(Line(100, 300, 12, 0, 6));
    const auto meteor = detector->EvaluateCandidate(object, "deleted");
    ASSERT_TRUE(meteor);
    EXPECT_EQ(object->decisionCode, 0);
    EXPECT_EQ(meteor->beginX, 100);
    EXPECT_EQ(meteor->beginY, 300);
    EXPECT_EQ(meteor->endX, 160);
    EXPECT_EQ(meteor->endY, 300);
    EXPECT_DOUBLE_EQ(meteor->eventTime, 99.0);
    EXPECT_NEAR(meteor->duration, 0.2, 1e-12);
    // 60 pixels in 0.2 s: the speed comes from the displacement, not from the longer box diagonal
    // used for the length.
    EXPECT_NEAR(meteor->speed, 300, 1e-9);
    EXPECT_NEAR(meteor->length, std::hypot(70.0, 10.0),
                1e-9);  // the box diagonal beats the displacement
    EXPECT_EQ(meteor->box, Rect(95, 295, 165, 305));
    ASSERT_EQ(meteor->track.size(), 6u);
    EXPECT_EQ(meteor->track[5].centre, Point(160, 300));
    EXPECT_EQ(meteor->track[5].bmax, 200);
    EXPECT_EQ(meteor->frames.size(), 1u);
    // The frames were moved, not copied, so the finished object no longer holds any.
    EXPECT_TRUE(object->frames.empty());
    EXPECT_TRUE(meteor->monotonic);
    EXPECT_FALSE(meteor->bboxCompact);
}

TEST_F(Decision, RejectRulesApplyInOrderAtTheirBoundaries) {
    const struct {
        const char* name;
        std::vector<Point> track;
        double interval;
        long half;
        // The speed has to exceed the limit: 20 pixels in 1 s fail against 20, 21 pass. A single
        // point has speed 0, so it needs a negative limit to get as far as the length rule.
        double speedLimit;
        // The box diagonal may stand in for a short displacement, but not for any: with a
        // displacement of 1 pixel the 25 x 24 box does not help, with 2 pixels the 26 x 24 box
        // does.
        double minLength;
        // The last three tracks are long and fast enough and fail by shape. The crooked one leaves
        // the straight line by 30 pixels (-6). The backtracking one stays on its line but steps
        // back twice, from 140 to 120 and from 160 to 130 (-8). The unsteady one has steps of 2,
        // 2, 76 and 2 pixels in equal times (-9).
        int32_t code;  // 0: accepted
    } cases[] = {
        {"single point", {{100, 300}}, 0.04, 5, 20, 5, -2},
        {"single point without speed limit", {{100, 300}}, 0.04, 5, -1, 5, -5},
        {"speed equal to the limit", {{100, 300}, {120, 300}}, 1.0, 5, 20, 5, -2},
        {"speed just above the limit", {{100, 300}, {121, 300}}, 1.0, 5, 20, 5, 0},
        {"tiny displacement in a large box", {{100, 300}, {101, 300}}, 0.04, 12, 20, 5, -5},
        {"small displacement takes the box diagonal", {{100, 300}, {102, 300}}, 0.04, 12, 20, 5, 0},
        {"crooked", {{100, 300}, {130, 330}, {160, 300}}, 0.04, 5, 20, 5, -6},
        {"backtracking",
         {{100, 300}, {140, 300}, {120, 300}, {160, 300}, {130, 300}, {180, 300}},
         0.04,
         5,
         20,
         5,
         -8},
        {"unsteady",
         {{100, 300}, {102, 300}, {104, 300}, {180, 300}, {182, 300}},
         0.04,
         5,
         20,
         5,
         -9},
    };
    for (const auto& c : cases) {
        Options options = PendingOff();
        options.PixelSpeedLimit = c.speedLimit;
        options.MinLength = c.minLength;
        Start(options);
        const auto object = Candidate(c.track, c.interval, c.half);
        const auto meteor = detector->EvaluateCandidate(object, "deleted");
        EXPECT_EQ(object->decisionCode, c.code) << c.name;
        EXPECT_EQ(meteor != nullptr, c.code == 0) << c.name;
        // Holds for both outcomes: an accepted object gives its frames to the meteor, a rejected
        // one releases them.
        EXPECT_TRUE(object->frames.empty()) << c.name;
    }
}

TEST_F(Decision, ShapeMeasuresNeedTenPixelsAndFourPoints) {
    // Backtracking too short to be measured: monotonic stays true.
    const auto object = Candidate({{100, 300}, {105, 300}, {103, 300}, {109, 300}});
    // There are four points and a step back of 2 pixels, but the displacement is only 9 pixels.
    const auto meteor = detector->EvaluateCandidate(object, "deleted");
    ASSERT_TRUE(meteor);
    EXPECT_TRUE(meteor->monotonic);
}

TEST_F(Decision, CompactBoxIsAcceptedOnlyWhenShortFastAndSmall) {
    const struct {
        // Sets the side limit of the compact box, 32 pixels for 3 and 40 for 4. The box is 2 *
        // half + 2 wide, so one more pixel of half takes the width from exactly the limit to 2
        // above it.
        int widthThresh;
        long half;
        bool accepted;
    } cases[] = {
        {3, 15, true},   // 32 x 30 box within the 32-pixel side limit
        {3, 16, false},  // 34 x 32
        {4, 19, true},   // 40 x 38 within a side limit of 40
        {4, 20, false},  // 42 x 40
    };
    for (const auto& c : cases) {
        Options options = PendingOff();
        options.regionWidthThresh = c.widthThresh;
        Start(options);
        // Displacement 2 in a large box: length is the diagonal, far more than
        // the centroid distance.
        const auto object = Candidate({{100, 300}, {102, 300}}, 0.04, c.half);
        const auto meteor = detector->EvaluateCandidate(object, "deleted");
        EXPECT_EQ(meteor != nullptr, c.accepted) << c.half;
        // -7 is the rejection for a length far beyond the centroid distance, here a diagonal of
        // about 44 pixels against 2. The compact box is the exception to that rule, and
        // bboxCompact marks a meteor accepted through it.
        EXPECT_EQ(object->decisionCode, c.accepted ? 0 : -7) << c.half;
        if (meteor) {
            EXPECT_TRUE(meteor->bboxCompact);
        }
    }
}

TEST_F(Decision, TrackReachingBelowTheBottomBoundaryIsRejectedFirst) {
    Start(PendingOff());
    auto frame = BlankFrame(1920, 1080, 10);
    detector->NextFrame(frame, 100.0, nullptr, nullptr);
    // The centres run from y = 880 to 915 and pass the boundary at 900 with the fourth one, at
    // 901. The track is otherwise straight, steady and fast, so only the boundary can reject it.
    const auto object = Candidate(Line(100, 880, 0, 7, 6));
    LogCapture log;
    EXPECT_FALSE(detector->EvaluateCandidate(object, "finish"));
    EXPECT_EQ(object->decisionCode, -12);
    EXPECT_TRUE(object->frames.empty());
    EXPECT_EQ(log.Count("[finish] t=100.000 Obj#7 REJECT_BOTTOM_MASK boundary_y=900"), 1u);
}

TEST_F(Decision, PendingStageOnReleasesAMeteorWithoutAChainAtOnce) {
    Start(Options());
    const auto object = Candidate(Line(100, 300, 12, 0, 6));
    // The empty result does not mean a rejection here. The object belongs to no chain, so there is
    // nothing to wait for and the meteor goes straight to readyMeteors.
    EXPECT_FALSE(detector->EvaluateCandidate(object, "deleted"));
    ASSERT_EQ(detector->tracking.readyMeteors.size(), 1u);
    EXPECT_EQ(detector->tracking.readyMeteors[0]->endX, 160);
}

TEST(DetectorSpeedCV, PopulationDeviationOverMeanOfValidSteps) {
    using tw::TrajPoint;
    // Speeds of 10 and 20 have mean 15 and population deviation 5, which gives 1/3; the sample
    // deviation would give about 0.47. With no motion the mean is 0, and the result must be 0
    // instead of a division by zero.
    const struct {
        std::vector<TrajPoint> points;
        float cv;
    } cases[] = {
        {{{0, 0, 0}, {10, 0, 1}}, 0},                          // fewer than 3 points
        {{{0, 0, 0}, {10, 0, 1}, {20, 0, 2}}, 0},              // equal speeds
        {{{0, 0, 0}, {10, 0, 1}, {30, 0, 2}}, 1.0f / 3},       // speeds 10 and 20
        {{{0, 0, 0}, {10, 0, 1}, {15, 0, 1}, {25, 0, 2}}, 0},  // a step of zero time is skipped
        {{{0, 0, 0}, {10, 0, 1}, {20, 0, 1}}, 0},              // one valid step only
        {{{0, 0, 0}, {0, 0, 1}, {0, 0, 2}}, 0},                // no motion
    };
    for (const auto& c : cases) EXPECT_NEAR(tw::SpeedCV(c.points), c.cv, 1e-6);
}

TEST_F(Decision, TooShortRescueTakesOnlyBrightCompactRegionsInsideTheFrame) {
    const struct {
        const char* name;
        bool enabled;
        // A threshold of 15 asks for a peak of at least 220. At 180 the required peak lies above
        // 255, so no 8-bit region can be rescued.
        int brightThreshold;
        int32_t bmax;
        // The margin to the frame edge is 4 pixels: a left side at 4 passes, at 3 it fails.
        Rect rect;
        bool rescued;
    } cases[] = {
        {"bright enough", true, 15, 220, Rect(100, 100, 106, 104), true},
        {"switched off", false, 15, 255, Rect(100, 100, 106, 104), false},
        {"one level too dim", true, 15, 219, Rect(100, 100, 106, 104), false},
        {"high threshold needs more than a byte", true, 180, 255, Rect(100, 100, 106, 104), false},
        {"too small", true, 15, 255, Rect(100, 100, 103, 103), false},
        {"at the edge margin", true, 15, 255, Rect(4, 4, 10, 8), true},
        {"inside the edge margin", true, 15, 255, Rect(3, 4, 9, 8), false},
    };
    for (const auto& c : cases) {
        Options options = PendingOff();
        options.RescueTooShort = c.enabled;
        options.brightThreshold = c.brightThreshold;
        Start(options);
        auto object = std::make_shared<Object>(3, MakeRegion(c.rect, 100.0, c.bmax));
        object->state = Object::Moving;
        object->frames.push_back(detector->scene.frame);
        Detector::Meteors out;
        EXPECT_EQ(detector->TryRescueTooShortObject(object, "DEL", out), c.rescued) << c.name;
        ASSERT_EQ(out.size(), c.rescued ? 1u : 0u);
        if (c.rescued) {
            EXPECT_EQ(object->decisionCode, 0);
            // A single region spans no time, so the duration is set to 2 x 0.04 s, while the speed
            // stays 0.
            EXPECT_NEAR(out[0]->duration, 0.08, 1e-12) << "twice the frame interval";
            EXPECT_EQ(out[0]->frames.size(), 1u);
            // Unlike EvaluateCandidate, the rescue leaves the object's frames in place.
            EXPECT_EQ(object->frames.size(), 1u) << "the object keeps its frames";
            EXPECT_EQ(out[0]->speed, 0);
        }
    }
}

TEST_F(Decision, RescueNeedsTheMarginAroundTheRegionInsideTheMask) {
    View mask(1280, 720, View::Gray8);
    FillRect(mask, Rect(0, 0, 1280, 720), 255);
    // Blocks columns 0 to 97. With a margin of 2, a region starting at 100 reaches column 98,
    // which is open, and one starting at 99 reaches the blocked column 97.
    FillRect(mask, Rect(0, 0, 98, 720), 0);
    Options options = PendingOff();
    options.RescueTooShort = true;
    // Start cannot be used here: it makes a new detector and runs a frame at once, but the mask
    // has to be in place before the first frame.
    detector = std::make_unique<Detector>();
    detector->roiModel = Simd::Motion::Model(Simd::Point<double>(), mask);
    detector->SetOptions(options);
    auto frame = BlankFrame(1280, 720, 10);
    detector->NextFrame(frame, 100.0, nullptr, nullptr);
    EXPECT_TRUE(detector->RescueRectInsideMask(Rect(100, 100, 106, 104), 2));
    EXPECT_FALSE(detector->RescueRectInsideMask(Rect(99, 100, 106, 104), 2));
    // The rectangle lies wholly outside the frame. With no mask pixel to look at, the answer must
    // be no.
    EXPECT_FALSE(detector->RescueRectInsideMask(Rect(-20, -20, -10, -10), 2));
}

TEST_F(Decision, StaticObjectStartsMovingWhenOldAndDisplacedEnough) {
    Options options = PendingOff();
    options.ClassificationShiftMin = 0.01;  // minShift2 = (1280² + 720²) x 1e-4 = 215
    Start(options);
    // A shift of 10 pixels gives 100, below the 215 needed, and the 15 pixels of the next object
    // give 225. The third one moves 30 pixels but has existed for no time at all, so its age holds
    // it back.
    const auto still = AddTrack(*detector, {{100, 100}, {110, 100}}, 99.9, 0.04, Object::Static);
    const auto moved = AddTrack(*detector, {{300, 100}, {315, 100}}, 99.9, 0.04, Object::Static);
    const auto young = AddTrack(*detector, {{500, 100}, {530, 100}}, 100.0, 0.0, Object::Static);
    Metadata metadata;
    detector->scene.metadata = &metadata;
    detector->ClassifyObjects();
    EXPECT_EQ(still->state, Object::Static);
    EXPECT_EQ(moved->state, Object::Moving);
    // Public ids are handed out from 0 when an object starts to move, and the event below carries
    // this id.
    EXPECT_EQ(moved->publicId, 0);
    EXPECT_EQ(young->state, Object::Static);
    ASSERT_EQ(metadata.events.size(), 1u);
    EXPECT_EQ(metadata.events[0].text, "ObjectIn");
    EXPECT_EQ(metadata.events[0].objectId, 0);
    // The metadata is local to this test while the detector lives on in the fixture, so the
    // pointer must not stay behind.
    detector->scene.metadata = nullptr;
}

}  // namespace
