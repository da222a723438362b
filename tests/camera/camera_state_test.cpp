// What a camera shows as its state: the rule over what the runtime knows,
// and the moving-dot test camera going through the states it can script
// (opening, arriving, re-opening after a loss, ended, paused, held back by
// daylight) while the shown rate falls to 0 once pictures stop; a start that
// fails is tried again with the delays of a lost stream until a pause or a
// stop, and an ended capture can be started again; a stop request ends an
// open wherever it lands, and leaves nothing behind for the next.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>

#include "camera/cam_plugin.h"
#include "camera/camera_status.h"
#include "camera/wall_clock.h"
#include "plugin_host/plugin_api/cam_plugin_api.h"
#include "plugin_host/plugin_manager.h"
#include "tests/support/dot_camera.h"
#include "tests/support/log_capture.h"
#include "tests/support/station_now.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait_until.h"

namespace {

using tw::test::WaitForState;
using tw::test::WaitForStatus;

struct StateCase {
    const char* name;
    CameraObservation seen;
    CameraState state;
    float fps;
    const char* reason;
    bool arriving;
    StartFailure failure = StartFailure::kNone;
    double next_attempt_in_s = -1.0;
};

CameraObservation Seen(StartPhase phase, bool detecting, int capture, double since_picture_s,
                       float fps = 25.0f, const char* reason = "") {
    CameraObservation seen;
    seen.phase = phase;
    seen.detecting = detecting;
    seen.capture_state = capture;
    seen.capture_reason = reason;
    seen.since_picture_s = since_picture_s;
    seen.measured_fps = fps;
    return seen;
}

// A start that failed (kFailed) or is being tried again (kRetrying) with
// what it could not do and the plug-in's words.
CameraObservation FailedStart(StartPhase phase, double next_attempt_in_s = -1.0) {
    CameraObservation seen = Seen(phase, true, CAM_CAPTURE_IDLE, -1.0, 0.0f);
    seen.failure = StartFailure::kOpen;
    seen.start_failure = "failed to open video source: Connection refused";
    seen.next_attempt_in_s = next_attempt_in_s;
    return seen;
}

TEST(DescribeCamera, TellsWhatTheCameraDoesAndShowsARateOnlyWhilePicturesArriveAndAreDetected) {
    const char* refused = "failed to open video source: Connection refused";
    const StateCase cases[] = {
        {"opening", Seen(StartPhase::kStarting, true, CAM_CAPTURE_OPENING, -1.0, 0.0f, "probing"),
         CameraState::kConnecting, 0.0f, "probing", false},
        {"arriving", Seen(StartPhase::kStarted, true, CAM_CAPTURE_RUNNING, 0.04),
         CameraState::kActive, 25.0f, "", true},
        {"arriving, no plug-in report", Seen(StartPhase::kStarted, true, kNoCaptureReport, 1.9),
         CameraState::kActive, 25.0f, "", true},
        {"rate gone 2 s after the last picture",
         Seen(StartPhase::kStarted, true, CAM_CAPTURE_RUNNING, 2.1), CameraState::kWaiting, 0.0f,
         "", false},
        {"no picture yet", Seen(StartPhase::kStarted, true, CAM_CAPTURE_RUNNING, -1.0),
         CameraState::kWaiting, 0.0f, "", false},
        {"re-opening",
         Seen(StartPhase::kStarted, true, CAM_CAPTURE_RECONNECTING, 0.5, 25.0f,
              "Connection refused; next attempt in 5 s"),
         CameraState::kReconnecting, 0.0f, "Connection refused; next attempt in 5 s", false},
        {"ended", Seen(StartPhase::kStarted, true, CAM_CAPTURE_ENDED, 0.1, 33.0f, "end of file"),
         CameraState::kEnded, 0.0f, "end of file", false},
        {"paused while pictures arrive: no rate",
         Seen(StartPhase::kStarted, false, CAM_CAPTURE_RUNNING, 0.1), CameraState::kPaused, 0.0f,
         "", true},
        {"paused without pictures", Seen(StartPhase::kStarted, false, CAM_CAPTURE_RUNNING, 30.0),
         CameraState::kPaused, 0.0f, "", false},
        {"paused at the end of a file",
         Seen(StartPhase::kStarted, false, CAM_CAPTURE_ENDED, 3.0, 73.0f, "end of file"),
         CameraState::kEnded, 0.0f, "end of file", false},
        {"start failed", FailedStart(StartPhase::kFailed), CameraState::kOffline, 0.0f, refused,
         false, StartFailure::kOpen},
        {"failed start waiting for its next attempt", FailedStart(StartPhase::kRetrying, 4.5),
         CameraState::kReconnecting, 0.0f, refused, false, StartFailure::kOpen, 4.5},
        {"failed start opening again", FailedStart(StartPhase::kRetrying),
         CameraState::kReconnecting, 0.0f, refused, false, StartFailure::kOpen},
        {"stopped", Seen(StartPhase::kNotStarted, true, CAM_CAPTURE_IDLE, 0.5),
         CameraState::kOffline, 0.0f, "", false},
    };
    for (const StateCase& c : cases) {
        SCOPED_TRACE(c.name);
        const CameraStatus status = DescribeCamera(c.seen);
        EXPECT_EQ(status.state, c.state);
        EXPECT_EQ(status.fps, c.fps);
        EXPECT_EQ(status.reason, c.reason);
        EXPECT_EQ(status.arriving, c.arriving);
        EXPECT_EQ(status.failure, c.failure);
        EXPECT_EQ(status.next_attempt_in_s, c.next_attempt_in_s);
    }
}

// Daylight holds back only a camera that would otherwise be active; any
// other state says more about the camera and comes first.
TEST(DescribeCamera, DaylightShowsOnlyWhereTheCameraWouldBeActive) {
    constexpr std::int64_t kDusk = 1718970840;  // 2024-06-21 11:54 UTC
    const auto in_daylight = [](CameraObservation seen) {
        seen.daylight_until_unix = kDusk;
        return seen;
    };
    struct Case {
        const char* name;
        CameraObservation seen;
        CameraState state;
        std::int64_t resumes_unix;
    };
    const Case cases[] = {
        {"pictures arrive by day",
         in_daylight(Seen(StartPhase::kStarted, true, CAM_CAPTURE_RUNNING, 0.04)),
         CameraState::kDaylight, kDusk},
        {"pictures arrive at night (or daytime detection is on)",
         Seen(StartPhase::kStarted, true, CAM_CAPTURE_RUNNING, 0.04), CameraState::kActive, 0},
        {"paused by day", in_daylight(Seen(StartPhase::kStarted, false, CAM_CAPTURE_RUNNING, 0.04)),
         CameraState::kPaused, 0},
        {"no picture for a while by day",
         in_daylight(Seen(StartPhase::kStarted, true, CAM_CAPTURE_RUNNING, 5.0)),
         CameraState::kWaiting, 0},
        {"re-opening by day",
         in_daylight(Seen(StartPhase::kStarted, true, CAM_CAPTURE_RECONNECTING, 0.5)),
         CameraState::kReconnecting, 0},
        {"ended by day", in_daylight(Seen(StartPhase::kStarted, true, CAM_CAPTURE_ENDED, 0.1)),
         CameraState::kEnded, 0},
        {"stopped by day", in_daylight(Seen(StartPhase::kNotStarted, true, CAM_CAPTURE_IDLE, 0.5)),
         CameraState::kOffline, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CameraStatus status = DescribeCamera(c.seen);
        EXPECT_EQ(status.state, c.state);
        EXPECT_EQ(status.resumes_unix, c.resumes_unix);
    }
    const CameraStatus by_day =
        DescribeCamera(in_daylight(Seen(StartPhase::kStarted, true, CAM_CAPTURE_RUNNING, 0.04)));
    EXPECT_TRUE(by_day.arriving);
    EXPECT_EQ(by_day.fps, 25.0f) << "the pictures still arrive at their rate";
}

using DotCameraStates = tw::test::DotCameraTest;

bool Is(const CameraStatus& status, CameraState state) {
    return status.state == state;
}

TEST_F(DotCameraStates, OpeningArrivingReopeningPausedAndEnded) {
    // 90 pictures at 25 per second with a loss of 1.2 s after the 50th.
    auto camera = MakeCamera("frames=90;fps=25;lose_at=50;lost_ms=1200;open_wait_ms=300");
    ASSERT_NE(camera, nullptr);
    EXPECT_TRUE(Is(camera->Status(MonotonicSeconds()), CameraState::kOffline)) << "not started";

    bool started = false;
    std::thread start([&] {
        camera->PrepareStart();
        started = camera->Start();
    });
    // The camera is connecting from its Start on; the plug-in's reason comes
    // once its open runs.
    const CameraStatus opening =
        WaitForStatus(*camera, [](const CameraStatus& s) { return !s.reason.empty(); });
    EXPECT_TRUE(Is(opening, CameraState::kConnecting));
    EXPECT_EQ(opening.reason, "waiting for the dot");
    start.join();
    ASSERT_TRUE(started);

    // 30 pictures close the first rate window.
    const CameraStatus arriving =
        WaitForStatus(*camera, [](const CameraStatus& s) { return s.fps > 0.0f; });
    EXPECT_TRUE(Is(arriving, CameraState::kActive));
    EXPECT_NEAR(arriving.fps, 25.0f, 5.0f);

    camera->detecting.store(false);
    const CameraStatus paused = camera->Status(MonotonicSeconds());
    EXPECT_TRUE(Is(paused, CameraState::kPaused));
    EXPECT_TRUE(paused.arriving);
    camera->detecting.store(true);

    const CameraStatus reopening = WaitForStatus(
        *camera, [](const CameraStatus& s) { return s.state == CameraState::kReconnecting; });
    EXPECT_TRUE(Is(reopening, CameraState::kReconnecting));
    EXPECT_EQ(reopening.reason, "scripted loss");
    EXPECT_EQ(reopening.fps, 0.0f);

    const CameraStatus back = WaitForStatus(
        *camera, [](const CameraStatus& s) { return s.state == CameraState::kActive; });
    EXPECT_TRUE(Is(back, CameraState::kActive));

    const CameraStatus ended = WaitForStatus(
        *camera, [](const CameraStatus& s) { return s.state == CameraState::kEnded; });
    EXPECT_TRUE(Is(ended, CameraState::kEnded));
    EXPECT_EQ(ended.reason, "all pictures delivered");
    EXPECT_EQ(ended.fps, 0.0f);

    camera->Stop(false);
    EXPECT_TRUE(Is(camera->Status(MonotonicSeconds()), CameraState::kOffline));
}

TEST_F(DotCameraStates, TheRateFallsToZeroWithinTwoSecondsOfTheLastPicture) {
    // The capture thread idles after its pictures only when a loss keeps it
    // from reporting the end: a loss of a minute after the 35th picture.
    auto camera = MakeCamera("frames=100;fps=25;lose_at=35;lost_ms=60000");
    ASSERT_NE(camera, nullptr);
    camera->PrepareStart();
    ASSERT_TRUE(camera->Start());
    ASSERT_GT(WaitForStatus(*camera, [](const CameraStatus& s) { return s.fps > 0.0f; }).fps, 0.0f);
    ASSERT_TRUE(WaitForState(*camera, CameraState::kReconnecting));
    const double last = camera->last_picture_s.load();
    ASSERT_GT(last, 0.0);

    // Seen at fixed times after the last picture, as the page would see it
    // with a plug-in that reports nothing.
    struct Moment {
        double after_s;
        bool rate;
    };
    for (const Moment m :
         {Moment{0.5, true}, Moment{1.9, true}, Moment{2.1, false}, Moment{30.0, false}}) {
        CameraObservation seen = camera->Observe(last + m.after_s);
        seen.capture_state = kNoCaptureReport;
        const CameraStatus status = DescribeCamera(seen);
        EXPECT_EQ(status.fps > 0.0f, m.rate) << m.after_s;
        EXPECT_EQ(status.state, m.rate ? CameraState::kActive : CameraState::kWaiting) << m.after_s;
        if (!m.rate) {
            EXPECT_NEAR(status.silent_s, m.after_s, 1e-6);
        }
    }
    camera->Stop(false);
}

// The station is chosen from the real clock: the camera's daylight test
// reads it.
TEST_F(DotCameraStates, DaylightHoldsDetectionBackUntilTheStationChangesToOneAtNight) {
    const std::time_t started_at = std::time(nullptr);
    auto camera = MakeCamera("frames=100000;fps=25", false, tw::test::StationAtMiddayNow());
    ASSERT_NE(camera, nullptr);
    camera->PrepareStart();
    ASSERT_TRUE(camera->Start());
    const CameraStatus by_day = tw::test::WaitForStatus(
        *camera, [](const CameraStatus& s) { return s.state == CameraState::kDaylight; });
    ASSERT_TRUE(Is(by_day, CameraState::kDaylight));
    // Midday: the civil dusk comes about six hours later.
    EXPECT_GT(by_day.resumes_unix, started_at + 5 * 3600);
    EXPECT_LT(by_day.resumes_unix, started_at + 8 * 3600);

    // From the next frame on, without a restart and without waiting for the
    // daylight test's cached answer to run out (at 25 frames a second it
    // lasts 72 s).
    camera->SetStation(tw::test::StationAtMidnightNow());
    const CameraStatus at_night = tw::test::WaitForStatus(
        *camera, [](const CameraStatus& s) { return s.state != CameraState::kDaylight; });
    EXPECT_TRUE(Is(at_night, CameraState::kActive));
    EXPECT_EQ(at_night.resumes_unix, 0);

    camera->SetStation(tw::test::StationAtMiddayNow());
    EXPECT_TRUE(WaitForState(*camera, CameraState::kDaylight));
    camera->Stop(false);
}

TEST_F(DotCameraStates, DaytimeDetectionShowsNoDaylight) {
    auto camera = MakeCamera("frames=100000;fps=25", true, tw::test::StationAtMiddayNow());
    ASSERT_NE(camera, nullptr);
    camera->PrepareStart();
    ASSERT_TRUE(camera->Start());
    ASSERT_GT(
        tw::test::WaitForStatus(*camera, [](const CameraStatus& s) { return s.fps > 0.0f; }).fps,
        0.0f);
    // A second of frames, each of which the daylight test would have judged.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_TRUE(Is(camera->Status(MonotonicSeconds()), CameraState::kActive));
    camera->Stop(false);
}

TEST_F(DotCameraStates, AFailedOpenKeepsThePluginsReason) {
    auto camera = MakeCamera("open_fail=1");
    ASSERT_NE(camera, nullptr);
    camera->PrepareStart();
    EXPECT_FALSE(camera->Start());
    const CameraStatus status = camera->Status(MonotonicSeconds());
    EXPECT_TRUE(Is(status, CameraState::kOffline));
    EXPECT_EQ(status.failure, StartFailure::kOpen);
    EXPECT_EQ(status.reason, "open refused");
}

TEST_F(DotCameraStates, AFailedStartIsTriedAgainUntilPausedAndResumedByKeepStarting) {
    auto camera = MakeCamera("open_fail=1");
    ASSERT_NE(camera, nullptr);
    camera->PrepareStart();
    ASSERT_FALSE(camera->Start());
    camera->KeepStarting(StartRetry::kAfterBackoff);
    // Reconnecting at once, with the reason and the first delay of a lost
    // stream.
    const CameraStatus retrying = camera->Status(MonotonicSeconds());
    EXPECT_TRUE(Is(retrying, CameraState::kReconnecting));
    EXPECT_EQ(retrying.failure, StartFailure::kOpen);
    EXPECT_EQ(retrying.reason, "open refused");
    const CameraStatus waiting =
        WaitForStatus(*camera, [](const CameraStatus& s) { return s.next_attempt_in_s >= 0.0; });
    EXPECT_GT(waiting.next_attempt_in_s, 0.0);
    EXPECT_LE(waiting.next_attempt_in_s, 2.0);

    // A pause ends the tries: the camera is offline with the last failure.
    camera->detecting.store(false);
    const CameraStatus paused = WaitForStatus(
        *camera, [](const CameraStatus& s) { return s.state == CameraState::kOffline; });
    EXPECT_TRUE(Is(paused, CameraState::kOffline));
    EXPECT_EQ(paused.reason, "open refused");

    // Asked again, it tries at once and goes on trying.
    camera->detecting.store(true);
    camera->KeepStarting(StartRetry::kNow);
    EXPECT_TRUE(Is(WaitForStatus(*camera,
                                 [](const CameraStatus& s) {
                                     return s.state == CameraState::kReconnecting &&
                                            s.next_attempt_in_s >= 0.0;
                                 }),
                   CameraState::kReconnecting));

    // A stop ends the wait for the next attempt within a slice of it.
    const auto asked = std::chrono::steady_clock::now();
    camera->Stop(false);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
    EXPECT_TRUE(Is(camera->Status(MonotonicSeconds()), CameraState::kOffline));
}

// A camera whose source stays away all night fails every attempt: the log
// says the failure once and each longer wait once, the failures after the
// first are counted, and the start that ends them is said once.
TEST_F(DotCameraStates, ASourceThatStaysAwayIsLoggedOnceAndThenCounted) {
    tw::test::TempFolder folder;
    const std::string power = folder.File("camera-switched-on");
    auto camera = MakeCamera("frames=100000;fps=25;appear=" + power);
    ASSERT_NE(camera, nullptr);
    tw::test::LogCapture log;
    camera->PrepareStart();
    ASSERT_FALSE(camera->Start());
    camera->KeepStarting(StartRetry::kAfterBackoff);
    // The attempt at the start and the one 2 s later have failed.
    ASSERT_TRUE(tw::test::WaitUntil(
        [&] { return log.Contains("Camera 'Dot' tries its source again in 5 s"); },
        std::chrono::seconds(20)))
        << log.Text();
    EXPECT_EQ(log.Count("CamPlugin: failed to open"), 1u) << log.Text();
    EXPECT_EQ(log.Count("Camera 'Dot' tries its source again in 2 s"), 1u) << log.Text();

    std::ofstream(power) << "on\n";
    ASSERT_TRUE(WaitForState(*camera, CameraState::kActive, std::chrono::seconds(15)))
        << log.Text();
    EXPECT_EQ(log.Count("CamPlugin: failed to open"), 1u) << log.Text();
    EXPECT_EQ(log.Count("Starting camera 'Dot' works again after 2 failure(s)"), 1u) << log.Text();
    camera->Stop(false);
}

TEST_F(DotCameraStates, AStopEndsATryThatIsStillOpening) {
    auto camera = MakeCamera("open_wait_ms=60000");
    ASSERT_NE(camera, nullptr);
    camera->PrepareStart();
    camera->KeepStarting(StartRetry::kNow);
    ASSERT_TRUE(WaitForState(*camera, CameraState::kConnecting));
    const auto asked = std::chrono::steady_clock::now();
    camera->Stop(false);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
    EXPECT_TRUE(Is(camera->Status(MonotonicSeconds()), CameraState::kOffline));
}

TEST_F(DotCameraStates, AnEndedCaptureStartsAgainAndARunningOneIsLeftAlone) {
    auto camera = MakeCamera("frames=40;fps=50");
    ASSERT_NE(camera, nullptr);
    camera->PrepareStart();
    camera->KeepStarting(StartRetry::kNow);
    ASSERT_TRUE(WaitForState(*camera, CameraState::kActive));
    // Asked while it runs: nothing changes.
    const double first_picture = camera->last_picture_s.load();
    camera->KeepStarting(StartRetry::kNow);
    ASSERT_TRUE(WaitForState(*camera, CameraState::kEnded));
    const double ended_at = camera->last_picture_s.load();
    EXPECT_GT(ended_at, first_picture);

    camera->KeepStarting(StartRetry::kNow);
    const CameraStatus again = WaitForStatus(*camera, [&](const CameraStatus& s) {
        return s.state == CameraState::kActive && camera->last_picture_s.load() > ended_at;
    });
    EXPECT_TRUE(Is(again, CameraState::kActive)) << "pictures come again";
    camera->Stop(false);
}

TEST_F(DotCameraStates, APluginWithoutAContextIsNotTriedAgain) {
    // The table lacks create: the camera has no context.
    const CameraRegistry::Entry* dot = plugins_.cameras.Get("DOT");
    ASSERT_NE(dot, nullptr);
    CameraRegistry::Entry broken = *dot;
    broken.api.create = nullptr;
    CamCfg config;
    config.name = "Broken";
    config.device = "frames=10";
    CamPlugin camera(config, nullptr, StationCfg(), broken, nullptr);
    camera.PrepareStart();
    EXPECT_FALSE(camera.Start());
    camera.KeepStarting(StartRetry::kAfterBackoff);
    const CameraStatus status = camera.Status(MonotonicSeconds());
    EXPECT_TRUE(Is(status, CameraState::kOffline));
    EXPECT_EQ(status.failure, StartFailure::kNoContext);
}

void Touch(const std::string& path) {
    std::ofstream(path) << "go\n";
}

struct StopMoment {
    const char* name;
    bool before_plugin;  // the plug-in has not begun its open when the request comes
};

// Asked once, as the shutdown and a camera changed in its dialog ask: the
// open ends wherever the request lands between the host's call and the
// open's return, long before the minute the open would wait for its source.
// The plug-in's first step is held back until the request has been made, so
// the earliest moment is met every time.
TEST_F(DotCameraStates, AStopRequestInterruptsAnOpenInProgress) {
    const StopMoment moments[] = {
        {"while the open waits for its source", false},
        {"before the plug-in began its open", true},
    };
    for (const StopMoment& moment : moments) {
        SCOPED_TRACE(moment.name);
        tw::test::TempFolder folder;
        const std::string hold = folder.File("begin");
        if (!moment.before_plugin) Touch(hold);
        auto camera = MakeCamera("open_wait_ms=60000;open_hold=" + hold);
        ASSERT_NE(camera, nullptr);
        camera->PrepareStart();
        std::atomic<bool> ended{false};
        std::thread start([&] {
            EXPECT_FALSE(camera->Start());
            ended.store(true);
        });
        EXPECT_TRUE(WaitForState(*camera, CameraState::kConnecting));
        camera->RequestStop();
        Touch(hold);
        EXPECT_TRUE(tw::test::WaitUntil([&] { return ended.load(); }, std::chrono::seconds(10)))
            << "the open went on after the request";
        // A request that was lost is made again, so that the test ends.
        if (!ended.load()) camera->RequestStop();
        start.join();
        const CameraStatus status = camera->Status(MonotonicSeconds());
        EXPECT_TRUE(Is(status, CameraState::kOffline));
        EXPECT_EQ(status.reason, "") << "stopped, not failed";
    }
}

// The request an open gave up at is spent: the next start opens the same
// context and pictures come.
TEST_F(DotCameraStates, AStartAfterAStoppedOpenOpensNormally) {
    tw::test::TempFolder folder;
    const std::string hold = folder.File("begin");
    auto camera = MakeCamera("frames=100000;fps=25;open_hold=" + hold);
    ASSERT_NE(camera, nullptr);
    camera->PrepareStart();
    std::thread start([&] { EXPECT_FALSE(camera->Start()); });
    EXPECT_TRUE(WaitForState(*camera, CameraState::kConnecting));
    // Asked twice, as a stop that waits for the open asks again.
    camera->RequestStop();
    camera->RequestStop();
    Touch(hold);
    start.join();
    EXPECT_EQ(camera->Status(MonotonicSeconds()).reason, "") << "stopped, not failed";

    camera->PrepareStart();
    EXPECT_TRUE(camera->Start());
    EXPECT_TRUE(WaitForState(*camera, CameraState::kActive));
    camera->Stop(false);
}

}  // namespace
