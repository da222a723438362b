// The whole road through a camera plug-in library loaded by the plug-in host:
// the moving-dot test camera delivers frames, a scripted back-end finds
// meteors, and they arrive in the program's meteor queue.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "app/shell_globals.h"
#include "camera/cam_plugin.h"
#include "camera/wall_clock.h"
#include "camera_test_support.h"
#include "plugin_host/plugin_manager.h"
#include "tests/support/wait_until.h"

namespace {

using namespace tw::camera_test;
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

    // A camera of the test plug-in with a scripted back-end.
    std::unique_ptr<CamPlugin> MakeCamera(const std::string& device, int fps,
                                          ScriptedBackend** backend) {
        CamCfg camera;
        camera.id = 5;
        camera.name = "Dot";
        camera.type = "DOT";
        camera.device = device;
        camera.fps = fps;
        camera.daytimeDetect = true;
        auto cam =
            std::make_unique<CamPlugin>(camera, &meteorQueue, StationCfg(), *entry_, nullptr);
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
