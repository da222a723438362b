// The moving-dot test camera (tests/fixtures/cam_dot, type "DOT") as a camera
// object, a fixture whose tests make such cameras, and waiting for a
// camera's state, for the tests of the camera runtime, the camera pages and
// the shell. Header only; the test links tw_camera and loads cam_dot.so into
// a registry of its own (DotCameraTest: from TW_TEST_PLUGIN_DIR, which every
// test that includes this defines). Times are those of the monotonic clock
// (camera/wall_clock.h).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "camera/cam_plugin.h"
#include "camera/camera_status.h"
#include "camera/wall_clock.h"
#include "plugin_host/plugin_manager.h"
#include "tests/support/wait_until.h"

namespace tw::test {

// A camera named `name` that plays the device script `device` through
// `entry` (the "DOT" entry of a registry that loaded cam_dot.so), at 25
// frames a second, without a meteor queue; by day it detects too unless
// `daytime_detect` is off, and then its daylight test asks about `station`.
inline std::shared_ptr<CamPlugin> MakeDotCamera(const CameraRegistry::Entry& entry,
                                                const std::string& device,
                                                const std::string& name = "Dot",
                                                bool daytime_detect = true,
                                                const StationCfg& station = StationCfg()) {
    CamCfg camera;
    camera.name = name;
    camera.type = "DOT";
    camera.device = device;
    camera.fps = 25;
    camera.daytimeDetect = daytime_detect;
    return std::make_shared<CamPlugin>(camera, nullptr, station, entry, nullptr);
}

// Tests with moving-dot cameras of a registry loaded once for the process;
// the cameras run without a meteor queue.
class DotCameraTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (plugins_.cameras.Get("DOT") == nullptr)
            plugins_.LoadFile(TW_TEST_PLUGIN_DIR "/cam_dot.so");
    }
    // Null when cam_dot.so could not be loaded.
    static std::shared_ptr<CamPlugin> MakeCamera(const std::string& device,
                                                 bool daytime_detect = true,
                                                 const StationCfg& station = StationCfg()) {
        const CameraRegistry::Entry* entry = plugins_.cameras.Get("DOT");
        return entry == nullptr ? nullptr
                                : MakeDotCamera(*entry, device, "Dot", daytime_detect, station);
    }

    inline static PluginManager plugins_;
};

// Polls the camera's state every 5 ms until `wanted` holds or `limit` has
// passed; the last status seen.
inline CameraStatus WaitForStatus(const Cam& camera,
                                  const std::function<bool(const CameraStatus&)>& wanted,
                                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    CameraStatus status;
    WaitUntil(
        [&] {
            status = camera.Status(MonotonicSeconds());
            return wanted(status);
        },
        limit);
    return status;
}

// Whether the camera came to show `state` within `limit`.
inline bool WaitForState(const Cam& camera, CameraState state,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return WaitForStatus(
               camera, [state](const CameraStatus& s) { return s.state == state; }, limit)
               .state == state;
}

}  // namespace tw::test
