// The whole road through a camera plug-in library loaded by the plug-in host:
// the moving-dot test camera delivers frames, a scripted back-end finds
// meteors, and they arrive in the program's meteor queue, also those the
// back-end still holds when detection ends or stops for a while.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "app/shell_globals.h"
#include "camera/cam_plugin.h"
#include "camera/wall_clock.h"
#include "camera_test_support.h"
#include "plugin_host/plugin_manager.h"
#include "tests/support/station_now.h"
#include "tests/support/wait_until.h"

namespace {

using namespace tw::camera_test;
using namespace std::chrono_literals;
using tw::test::WaitUntil;

class DotCameraTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { plugins_.LoadFile(TW_TEST_PLUGIN_DIR "/cam_dot.so"); }
    static void TearDownTestSuite() {}

    void SetUp() override {
        entry_ = plugins_.cameras.Get("DOT");
        ASSERT_NE(entry_, nullptr) << (plugins_.errors.empty() ? "" : plugins_.errors.front());
        MeteorPtr stale;
        while (meteorQueue.try_dequeue(stale)) {
        }
    }

    // A camera of the test plug-in with a scripted back-end; by day it
    // detects too unless `daytime_detect` is off, and then its daylight
    // test asks about `station`.
    std::unique_ptr<CamPlugin> MakeCamera(const std::string& device, int fps,
                                          ScriptedBackend** backend, bool daytime_detect = true,
                                          const StationCfg& station = StationCfg()) {
        CamCfg camera;
        camera.id = 5;
        camera.name = "Dot";
        camera.type = "DOT";
        camera.device = device;
        camera.fps = fps;
        camera.daytimeDetect = daytime_detect;
        auto cam = std::make_unique<CamPlugin>(camera, &meteorQueue, station, *entry_, nullptr);
        auto scripted = std::make_unique<ScriptedBackend>();
        *backend = scripted.get();
        cam->det_backend = std::move(scripted);
        return cam;
    }

    static std::vector<MeteorPtr> DrainQueue() {
        std::vector<MeteorPtr> meteors;
        MeteorPtr meteor;
        while (meteorQueue.try_dequeue(meteor)) meteors.push_back(meteor);
        return meteors;
    }

    static PluginManager plugins_;
    const CameraRegistry::Entry* entry_ = nullptr;
};

PluginManager DotCameraTest::plugins_;

TEST_F(DotCameraTest, LiveMeteorsReachTheQueueMergedAndTagged) {
    ScriptedBackend* backend = nullptr;
    auto cam = MakeCamera("frames=40;fps=100", 25, &backend);
    const double now = WallClockSeconds();
    // The second track continues the first 0.2 s after its end.
    backend->by_frame[3] = {MakeMeteor(now - 0.5, 0.2, 10, 10, 30, 20)};
    backend->by_frame[6] = {MakeMeteor(now - 0.1, 0.2, 32, 21, 50, 30)};
    cam->PrepareStart();
    ASSERT_TRUE(cam->Start());
    ASSERT_TRUE(WaitUntil([] { return meteorQueue.size_approx() >= 1; }));
    cam->Stop(true);

    const auto meteors = DrainQueue();
    ASSERT_EQ(meteors.size(), 1u);
    EXPECT_EQ(meteors[0]->camid, 5);
    EXPECT_EQ(meteors[0]->fps, 25.0f);
    EXPECT_EQ(meteors[0]->beginX, 10);
    EXPECT_EQ(meteors[0]->endX, 50);
    EXPECT_GE(backend->FramesSeen(), 7);
    EXPECT_GT(cam->measured_fps.load(), 0.0f);
}

TEST_F(DotCameraTest, TheNinthWaitingFrameIsDropped) {
    ScriptedBackend* backend = nullptr;
    auto cam = MakeCamera("frames=60;fps=500", 25, &backend);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    backend->on_frame = [released](int index) {
        if (index == 0) released.wait();
    };
    cam->PrepareStart();
    ASSERT_TRUE(cam->Start());
    ASSERT_TRUE(WaitUntil([&] { return cam->frame_q_drops.load() >= 1; }));
    EXPECT_EQ(cam->frame_q_count.load(), 8u);
    release.set_value();
    cam->Stop(true);
    EXPECT_LT(backend->FramesSeen(), 60);
}

// A way in which a live camera's detection ends or stops for a while, and
// what brings it back.
struct DetectionEnd {
    const char* name;
    const char* device;
    bool daylight_test;                      // the camera detects by night only
    std::function<void(CamPlugin&)> end;     // empty: the source ends it
    std::function<void(CamPlugin&)> resume;  // empty: it resumes by itself, if at all
    bool resumes;
};

// The back-end holds a meteor that ended 3 s ago (a detector keeps one for
// seconds, until its track has been idle long enough): however detection
// ends, its end-of-stream flush hands the meteor over to the queue, once,
// and it starts afresh for the frames after a pause, daylight or a loss.
TEST_F(DotCameraTest, AMeteorTheBackEndStillHoldsIsQueuedWheneverDetectionEnds) {
    const DetectionEnd cases[] = {
        {"the camera stops",
         "frames=100000;fps=25",
         false,
         [](CamPlugin& cam) { cam.Stop(true); },
         {},
         false},
        {"Pause, then Resume", "frames=100000;fps=25", false,
         [](CamPlugin& cam) { cam.detecting = false; },
         [](CamPlugin& cam) { cam.detecting = true; }, true},
        {"daylight, then dusk", "frames=100000;fps=25", true,
         [](CamPlugin& cam) { cam.SetStation(tw::test::StationAtMiddayNow()); },
         [](CamPlugin& cam) { cam.SetStation(tw::test::StationAtMidnightNow()); }, true},
        {"the source ends", "frames=15;fps=25", false, {}, {}, false},
        {"the source is lost and comes back",
         "frames=100000;fps=25;lose_at=15;lost_ms=1500",
         false,
         {},
         {},
         true},
    };
    for (const DetectionEnd& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedBackend* backend = nullptr;
        auto cam =
            MakeCamera(c.device, 25, &backend, !c.daylight_test, tw::test::StationAtMidnightNow());
        const double ended = WallClockSeconds() - 3.0;
        backend->at_finish = {MakeMeteor(ended - 0.5, 0.5, 10, 10, 40, 20)};
        cam->PrepareStart();
        ASSERT_TRUE(cam->Start());
        ASSERT_TRUE(WaitUntil([&] { return backend->FramesSeen() >= 10; }));
        if (c.end) c.end(*cam);
        EXPECT_TRUE(WaitUntil([] { return meteorQueue.size_approx() == 1; }, 5s))
            << backend->Calls();
        EXPECT_EQ(backend->Calls(), "frame finish clear");
        if (c.resumes) {
            const int seen = backend->FramesSeen();
            if (c.resume) c.resume(*cam);
            EXPECT_TRUE(WaitUntil([&] { return backend->FramesSeen() >= seen + 5; }));
            EXPECT_EQ(backend->Calls(), "frame finish clear frame") << "detecting afresh";
        }
        cam->Stop(true);
        EXPECT_EQ(backend->Calls(),
                  c.resumes ? "frame finish clear frame finish clear" : "frame finish clear");
        const auto meteors = DrainQueue();
        EXPECT_EQ(meteors.size(), 1u);
        for (const MeteorPtr& meteor : meteors) {
            EXPECT_EQ(meteor->camid, 5);
            EXPECT_EQ(meteor->fps, 25.0f);
            EXPECT_DOUBLE_EQ(meteor->eventTime + meteor->duration, ended);
        }
    }
}

// A lost stream's frames stop for a while. Those that come when it is back
// are not late ones to catch up with but new ones: each is timed as it is
// taken, as the frames of a camera that has just started are.
TEST_F(DotCameraTest, FramesOfAStreamThatCameBackAreTimedWhenTheyAreTaken) {
    ScriptedBackend* backend = nullptr;
    auto cam = MakeCamera("frames=100000;fps=10;lose_at=5;lost_ms=1500", 10, &backend);
    std::mutex mutex;
    std::vector<double> called;  // the detection clock at each frame's detection
    backend->on_frame = [&](int) {
        std::lock_guard lock(mutex);
        called.push_back(WallClockSeconds());
    };
    cam->PrepareStart();
    ASSERT_TRUE(cam->Start());
    ASSERT_TRUE(WaitUntil([&] { return backend->FramesSeen() >= 8; }));
    cam->Stop(true);
    const std::vector<double> times = backend->FrameTimes();
    std::lock_guard lock(mutex);
    ASSERT_GE(times.size(), 8u);
    // The first frame after the loss: caught up with as a late frame, it
    // would be timed 0.8 s (the 8 frames of the queue) before it came.
    constexpr std::size_t kFirstAfterLoss = 5;
    EXPECT_LT(called[kFirstAfterLoss] - times[kFirstAfterLoss], 0.4);
}

TEST_F(DotCameraTest, DetectOverAFileReturnsSortedMergedMeteors) {
    ScriptedBackend* backend = nullptr;
    auto cam = MakeCamera("frames=40;fps=20;start=1700000000", 0, &backend);
    const double start = 1700000000.0;
    backend->by_frame[10] = {MakeMeteor(start + 1.2, 0.3, 60, 60, 90, 60),  // continues the next
                             MakeMeteor(start + 0.5, 0.5, 20, 60, 58, 60)};
    backend->by_frame[30] = {MakeMeteor(start + 1.4, 0.1, 300, 300, 320, 300)};
    backend->at_finish = {MakeMeteor(start + 1.0, 0.2, 500, 100, 520, 100)};
    std::vector<float> progress;
    const auto meteors = cam->Detect(
        true, [&progress](float f) { progress.push_back(f); }, nullptr, nullptr);

    ASSERT_EQ(meteors.size(), 3u);
    EXPECT_DOUBLE_EQ(meteors[0]->eventTime, start + 0.5);
    EXPECT_EQ(meteors[0]->endX, 90);
    EXPECT_DOUBLE_EQ(meteors[1]->eventTime, start + 1.0);
    EXPECT_DOUBLE_EQ(meteors[2]->eventTime, start + 1.4);
    for (const auto& meteor : meteors) {
        EXPECT_EQ(meteor->camid, 5);
        EXPECT_EQ(meteor->fps, 20.0f);
    }
    const std::vector<double> times = backend->FrameTimes();
    ASSERT_EQ(times.size(), 40u);
    EXPECT_DOUBLE_EQ(times[0], start);
    EXPECT_DOUBLE_EQ(times[39], start + 39 / 20.0);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), 0.0f);
    EXPECT_EQ(progress.back(), 1.0f);
    EXPECT_EQ(DrainQueue().size(), 3u);
}

TEST_F(DotCameraTest, AFileFailingHalfwayKeepsWhatWasFound) {
    ScriptedBackend* backend = nullptr;
    auto cam = MakeCamera("frames=40;fps=20;fail_at=20", 0, &backend);
    backend->by_frame[5] = {MakeMeteor(0.2, 0.2, 10, 10, 30, 10)};
    backend->by_frame[25] = {MakeMeteor(1.5, 0.2, 10, 10, 30, 10)};
    backend->at_finish = {MakeMeteor(0.5, 0.2, 31, 10, 50, 10)};
    LogCapture log;
    const auto meteors = cam->Detect(false, {}, nullptr, nullptr);
    ASSERT_EQ(meteors.size(), 1u);
    EXPECT_EQ(meteors[0]->endX, 50);
    EXPECT_EQ(backend->FramesSeen(), 20);
    EXPECT_EQ(log.Count("error CamPlugin: file scan failed for 'frames=40;fps=20;fail_at=20' "
                        "(type=DOT, status=4, "
                        "error=failed to scan video file)"),
              1);
}

}  // namespace
