// The frame driver: frame clock and buffer, the reset after a jump of the
// clock, the pruning cadence, size changes, Clear and the end-of-stream flush.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>

#include "tests/detector/synth/detector_synth.h"

namespace {

using namespace tw::synth;
using Simd::Motion::Metadata;
using Simd::Motion::Options;
using Object = Detector::Object;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

Options WithDiagnostics(const TempFolder& folder) {
    Options options;
    options.DebugTsvEnable = true;
    options.DebugDir = folder.Path().string();
    return options;
}

// Rows of the pending statistics written by a reset of the chain level.
size_t TimeResets(const TempFolder& folder) {
    std::ifstream file(folder.Path() / "builtin_pending_v1.tsv");
    size_t count = 0;
    for (std::string line; std::getline(file, line);)
        count += line.find("\ttime_reset\t") != std::string::npos;
    return count;
}

void FeedAt(Detector& detector, double time, size_t width = 64, size_t height = 48) {
    auto frame = BlankFrame(width, height, 10);
    detector.NextFrame(frame, time, nullptr, nullptr);
}

TEST(DetectorDriver, FrameIntervalIsMeasuredOnlyBetweenIncreasingPositiveTimes) {
    const struct {
        std::vector<double> times;
        std::vector<double> intervals;
    } cases[] = {
        {{5.0, 5.1, 5.1, 5.05, 5.25}, {0.04, 0.1, 0.1, 0.1, 0.2}},
        {{0.0, 0.1, 0.3}, {0.04, 0.04, 0.2}},
    };
    for (const auto& c : cases) {
        Detector detector;
        for (size_t i = 0; i < c.times.size(); ++i) {
            FeedAt(detector, c.times[i]);
            EXPECT_NEAR(detector.scene.frameInterval, c.intervals[i], 1e-9) << i;
            EXPECT_EQ(detector.scene.frame->time, c.times[i]);
        }
    }
}

TEST(DetectorDriver, FrameBufferKeepsTheMostRecentFrames) {
    const struct {
        int count;
        size_t held;
    } cases[] = {{20, 20}, {0, 0}, {-3, 0}, {60, 25}};
    for (const auto& c : cases) {
        Detector detector;
        Options options;
        options.FrameBufferCount = c.count;
        detector.SetOptions(options);
        for (int k = 1; k <= 25; ++k) FeedAt(detector, k);
        ASSERT_EQ(detector.frameBuffer.size(), c.held) << c.count;
        if (c.held > 0) {
            EXPECT_EQ(detector.frameBuffer.front()->time, 26.0 - static_cast<double>(c.held));
            EXPECT_EQ(detector.frameBuffer.back()->time, 25.0);
        }
    }
}

TEST(DetectorDriver, LoweredBufferCountShrinksTheBufferOneFramePerStep) {
    Detector detector;
    for (int k = 1; k <= 25; ++k) FeedAt(detector, k);
    detector.options.FrameBufferCount = 17;  // set directly, as the back-end does
    for (size_t expected : {19u, 18u, 17u, 17u}) {
        FeedAt(detector, detector.scene.time + 1);
        EXPECT_EQ(detector.frameBuffer.size(), expected);
    }
    EXPECT_EQ(detector.frameBuffer.back(), detector.scene.frame);
}

TEST(DetectorDriver, ClockJumpResetsTheChainLevel) {
    const struct {
        const char* name;
        double durationLimit;
        double removeTime;
        double next;  // the time after a frame at 100
        bool reset;
    } cases[] = {
        {"30 s gap with the defaults", 10, 0.3, 130, false},
        {"30 s gap with a 20 s threshold", 5, 0.3, 130, true},
        {"19 s gap with a 20 s threshold", 5, 0.3, 119, false},
        {"same time", 10, 0.3, 100, false},
        {"one millisecond back", 10, 0.3, 99.999, true},
        {"no threshold: a long gap", 0, 0, 5000, false},
        {"no threshold: backwards", 0, 0, 99, true},
        {"not a number", 10, 0.3, kNaN, true},
        {"infinite", 10, 0.3, std::numeric_limits<double>::infinity(), true},
    };
    for (const auto& c : cases) {
        TempFolder folder;
        Detector detector;
        Options options = WithDiagnostics(folder);
        options.DurationLimit = c.durationLimit;
        options.TrackingRemoveTime = c.removeTime;
        detector.SetOptions(options);
        FeedAt(detector, 100);
        auto object = AddTrack(detector, {{30, 20}}, 100);
        object->chainId = 0;
        object->chainRegions = 1;
        FeedAt(detector, c.next);
        EXPECT_EQ(TimeResets(folder), c.reset ? 1u : 0u) << c.name;
        if (c.reset) {
            EXPECT_EQ(object->chainId, -1) << c.name;
            EXPECT_EQ(object->chainRegions, 0u) << c.name;
        }
    }
}

TEST(DetectorDriver, FrameAfterANonFiniteTimeResetsAgain) {
    TempFolder folder;
    Detector detector;
    detector.SetOptions(WithDiagnostics(folder));
    FeedAt(detector, 100);
    FeedAt(detector, kNaN);
    FeedAt(detector, 101);
    EXPECT_EQ(TimeResets(folder), 2u);
}

TEST(DetectorDriver, PruningRunsAtMostOncePerRemoveTime) {
    Detector detector;
    const struct {
        double time;
        double lastPrune;
    } steps[] = {
        {10.0, 10.0},   {10.04, 10.0}, {10.28, 10.0}, {10.32, 10.32},
        {10.32, 10.32}, {5.0, 10.32},  {10.6, 10.32}, {10.62, 10.62},
    };
    for (const auto& step : steps) {
        FeedAt(detector, step.time);
        EXPECT_EQ(detector.tracking.lastChainPruneTime, step.lastPrune) << step.time;
    }
}

TEST(DetectorDriver, NewFrameSizeRecalibratesWithoutTheClockTestAndKeepsObjects) {
    Detector detector;
    TempFolder folder;
    detector.SetOptions(WithDiagnostics(folder));
    FeedAt(detector, 100, 640, 480);
    const auto object = AddTrack(detector, {{500, 400}, {510, 400}}, 99.96);
    FeedAt(detector, 50, 320, 240);  // backwards, but a new size
    EXPECT_EQ(detector.scene.model.frameSize, Point(320, 240));
    EXPECT_EQ(TimeResets(folder), 0u);
    EXPECT_TRUE(detector.scene.regions.empty());
    EXPECT_EQ(object->centre, Point(510, 400));
}

TEST(DetectorDriver, ClearDropsTheStateButKeepsCalibrationAndCounters) {
    const MovingDash dash;
    Stream stream;
    stream.draw = [dash](int frame, View& view) { dash.Draw(frame, view); };
    Detector detector;
    for (int k = 0; k < 10; ++k) Feed(detector, stream, k);
    ASSERT_FALSE(detector.tracking.objects.empty());
    detector.objectCapHits = 4;
    detector.tracking.pendingMeteors = 2;
    const uint8_t* mask = detector.scene.model.roiMask.at(0).data;

    LogCapture log;
    detector.Clear();
    EXPECT_EQ(log.Count("Builtin Clear discarding pending state chains=0 meteors=2 frame_refs=0 "
                        "ready_meteors=0"),
              1u);
    EXPECT_TRUE(detector.tracking.objects.empty());
    EXPECT_TRUE(detector.tracking.removedObjects.empty());
    EXPECT_TRUE(detector.frameBuffer.empty());
    EXPECT_EQ(detector.tracking.nextObjectId, 0);
    EXPECT_EQ(detector.tracking.pendingMeteors, 0u);
    EXPECT_EQ(detector.scene.time, 0);
    EXPECT_FALSE(detector.scene.lastFrameValid);
    EXPECT_EQ(detector.objectCapHits, 4u);

    // The next frame of the same size is not recalibrated: it must still find
    // an image to become the previous frame.
    for (int k = 10; k < 16; ++k) Feed(detector, stream, k);
    EXPECT_EQ(detector.scene.model.roiMask.at(0).data, mask);
    EXPECT_EQ(detector.frameBuffer.size(), 6u);
    EXPECT_TRUE(detector.scene.lastFrameValid);
}

TEST(DetectorDriver, FirstFrameAfterClearHasNoRegions) {
    const MovingDash dash;
    Stream stream;
    stream.draw = [dash](int frame, View& view) { dash.Draw(frame, view); };
    Detector detector;
    for (int k = 0; k < 7; ++k) Feed(detector, stream, k);
    detector.Clear();
    Feed(detector, stream, 7);
    EXPECT_TRUE(detector.scene.regions.empty());
    Feed(detector, stream, 8);
    EXPECT_FALSE(detector.scene.regions.empty());
}

TEST(DetectorDriver, FinishWithoutFramesReturnsNothing) {
    Detector detector;
    EXPECT_TRUE(detector.FinishInternal(nullptr).empty());
}

TEST(DetectorDriver, FinishJudgesLiveObjectsAndReportsThem) {
    Detector detector;
    Options options;
    options.DurationLimit = std::numeric_limits<double>::infinity();
    detector.SetOptions(options);
    FeedAt(detector, 100, 640, 480);
    const auto single = AddTrack(detector, {{300, 300}}, 100);
    const auto bent =
        AddTrack(detector, {{100, 100}, {110, 100}, {120, 100}, {130, 130}, {140, 100}}, 99.84);
    bent->publicId = 4;
    const auto deleted = AddTrack(detector, {{500, 100}, {510, 100}}, 99.96, 0.04, Object::Deleted);
    const auto still = AddTrack(detector, {{50, 50}}, 100, 0.04, Object::Static);

    Metadata metadata;
    LogCapture log;
    EXPECT_TRUE(detector.FinishInternal(&metadata).empty());
    EXPECT_EQ(single->decisionCode, -4);
    EXPECT_EQ(bent->decisionCode, -6);
    EXPECT_EQ(log.Count("Moving→REJECT_TOOSHORT traj=1"), 1u);
    EXPECT_EQ(log.Count("already Deleted traj=2"), 1u);
    EXPECT_TRUE(detector.tracking.objects.empty());

    // Objects of two or more regions are reported, each trajectory point
    // averaged over a window that narrows towards the ends.
    ASSERT_EQ(metadata.objects.size(), 2u);
    const auto& report = metadata.objects[0];
    EXPECT_EQ(report.id, 4);
    EXPECT_EQ(report.decision, -6);
    EXPECT_NEAR(report.distance, 40, 1e-6);
    EXPECT_NEAR(report.speed, 40 / 0.16, 1e-3);
    const int64_t expected[][2] = {{100, 100}, {110, 100}, {120, 106}, {130, 110}, {140, 100}};
    ASSERT_EQ(report.trajectory.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(report.trajectory[i].x, expected[i][0]) << i;
        EXPECT_EQ(report.trajectory[i].y, expected[i][1]) << i;
    }
    EXPECT_EQ(metadata.objects[1].decision, deleted->decisionCode);
    EXPECT_EQ(still->state, Object::Static);
}

TEST(DetectorDriver, MetadataCollectsEventsDifferenceAndRetiredObjects) {
    const MovingDash dash;
    Stream stream;
    stream.draw = [dash](int frame, View& view) { dash.Draw(frame, view); };
    Detector detector;
    Options options;
    options.DurationLimit = std::numeric_limits<double>::infinity();
    detector.SetOptions(options);
    int objectIn = 0;
    size_t reportedTrack = 0;
    for (int k = 0; k < 60; ++k) {
        auto frame = BlankFrame(stream.width, stream.height, stream.background);
        stream.draw(k, frame->gray);
        Metadata metadata;
        detector.NextFrame(frame, stream.TimeOf(k), &metadata, nullptr);
        // The first frame only becomes the previous one: no difference yet.
        ASSERT_EQ(metadata.difference != nullptr, k > 0) << k;
        if (k > 0) {
            EXPECT_EQ(metadata.difference->width, stream.width);
        }
        for (const auto& event : metadata.events) objectIn += event.text == "ObjectIn";
        for (const auto& report : metadata.objects)
            reportedTrack = std::max(reportedTrack, report.trajectory.size());
    }
    EXPECT_EQ(objectIn, 1);
    EXPECT_GE(reportedTrack, 10u);
}

// What the detector holds that a meteor still to come may begin with: a
// live object's start, a pending meteor's, and the start of a confirmed
// fragment that ended recently enough for a new object to continue it.
TEST(DetectorDriver, EarliestStartToComeIsTheEarliestOfWhatItHolds) {
    struct Case {
        const char* name;
        std::function<void(Detector&)> hold;
        double earliest;
    };
    const double now = 100.0;  // the short association window is 1.5 s
    const auto record = [](double start, double end, bool confirmed) {
        Detector::Tracking::TerminatedRecord made;
        made.startTime = start;
        made.endTime = end;
        made.confirmed = confirmed;
        return made;
    };
    const Case cases[] = {
        {"nothing: the frame's time", [](Detector&) {}, now},
        {"a live object",
         [](Detector& d) {
             AddTrack(d, {Point(10, 10), Point(20, 10)}, 97.5);
         },
         97.5},
        {"a pending meteor",
         [](Detector& d) {
             Detector::Tracking::MotionChain chain;
             Detector::PendingCandidate candidate;
             candidate.meteor = std::make_shared<Meteor>();
             candidate.meteor->eventTime = 91.0;
             chain.pending.push_back(std::move(candidate));
             d.tracking.motionChains.push_back(std::move(chain));
         },
         91.0},
        {"a confirmed fragment that ended within the window",
         [&](Detector& d) { d.tracking.terminatedRecords.push_back(record(95.0, 98.6, true)); },
         95.0},
        {"a fragment that ended before the window",
         [&](Detector& d) { d.tracking.terminatedRecords.push_back(record(95.0, 98.4, true)); },
         now},
        {"a fragment that was not confirmed",
         [&](Detector& d) { d.tracking.terminatedRecords.push_back(record(95.0, 99.0, false)); },
         now},
        {"the earliest of several",
         [&](Detector& d) {
             AddTrack(d, {Point(10, 10), Point(20, 10)}, 99.0);
             AddTrack(d, {Point(50, 50), Point(60, 50)}, 96.0);
             d.tracking.terminatedRecords.push_back(record(97.0, 99.5, true));
         },
         96.0},
    };
    for (const Case& c : cases) {
        Detector detector;
        c.hold(detector);
        EXPECT_DOUBLE_EQ(detector.EarliestEventTimeToCome(now), c.earliest) << c.name;
    }
}

}  // namespace
