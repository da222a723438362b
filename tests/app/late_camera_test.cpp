// A station whose computer starts before its camera (after a power cut, say):
// the camera that cannot be opened when the program starts is tried again,
// with the delays of a lost stream, and once its source is there it delivers
// pictures within one delay, detecting, without anyone touching it. The
// moving-dot camera stands in for the camera; its source "appears" when the
// test creates a file.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "app/main_window.h"
#include "app/shell_globals.h"
#include "app/shutdown.h"
#include "app/startup.h"
#include "camera/cam.h"
#include "camera/wall_clock.h"
#include "tests/app/env_scope.h"
#include "tests/app/shell_test_state.h"
#include "tests/support/dot_camera.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tw::test::WaitUntil;

TEST(LateCamera, ASourceThatAppearsAfterStartUpDeliversWithinOneBackoffStep) {
    tw::test::TempFolder home;
    tw::test::EnvScope env;
    env.Set("HOME", home.PathString().c_str());
    env.Set("TW_DIDUVU_SOLVER", nullptr);
    tw::test::ResetShellState();
    initDB();
    tw::test::LogCapture log;

    const std::string power = home.File("camera-switched-on");
    CamCfg late;
    late.name = "Late";
    late.type = "DOT";
    late.device = "frames=100000;fps=25;appear=" + power;
    late.fps = 25;
    late.daytimeDetect = true;
    cfg.plugin_dir = TW_TEST_PLUGIN_DIR;
    cfg.cameras = {late};
    StartServices();
    ASSERT_EQ(cameras.size(), 1u);
    const std::shared_ptr<Cam> camera = cameras[0];

    // The attempt at start-up and the one 2 s later fail; the next comes 5 s
    // after that.
    ASSERT_TRUE(
        WaitUntil([&] { return log.Contains("Camera 'Late' tries its source again in 5 s"); }, 20s))
        << log.Text();
    EXPECT_EQ(log.Count("Failed to start camera 'Late', keeping it in UI as offline"), 1u);
    const CameraStatus waiting = camera->Status(MonotonicSeconds());
    EXPECT_EQ(waiting.state, CameraState::kReconnecting);
    EXPECT_EQ(waiting.failure, StartFailure::kOpen);
    EXPECT_EQ(waiting.reason, "no source yet");
    EXPECT_TRUE(camera->detecting.load()) << "detection waits for the source, not paused";
    EXPECT_EQ(CountRunningCameras(cameras, MonotonicSeconds()), 0);

    std::ofstream(power) << "on\n";
    const double appeared = MonotonicSeconds();
    ASSERT_TRUE(WaitUntil([&] { return camera->last_picture_s.load() > 0.0; }, 15s))
        << "no picture after the source appeared\n"
        << log.Text();
    EXPECT_LE(camera->last_picture_s.load() - appeared, 5.0 + 2.0)
        << "the pictures come within the delay that was running";
    ASSERT_TRUE(tw::test::WaitForState(*camera, CameraState::kActive, 5s));
    EXPECT_EQ(CountRunningCameras(cameras, MonotonicSeconds()), 1);
    EXPECT_TRUE(log.Contains("Starting camera 'Late' works again after 2 failure(s)"))
        << log.Text();

    const auto began = Clock::now();
    StopGuiCameraRuntime();
    JoinGuiConsumer();
    StopGuiEventService();
    EXPECT_LT(Clock::now() - began, 2s);
    EXPECT_NE(camera->Status(MonotonicSeconds()).state, CameraState::kActive);
    tw::test::ResetShellState();
}

}  // namespace
