// A camera over the fake camera table with a scripted back-end in place of
// its detector, and its own meteor queue.
#pragma once

#include <memory>
#include <vector>

#include "camera/cam_plugin.h"
#include "camera_test_support.h"

namespace tw::camera_test {

struct CameraUnderTest {
    explicit CameraUnderTest(const CamCfg& camera = NamedCamera());
    ~CameraUnderTest();

    static CamCfg NamedCamera();
    // Everything now waiting in the camera's meteor queue, taken out.
    std::vector<MeteorPtr> Drain();

    MeteorQueue queue{20};
    CameraRegistry::Entry& entry;
    std::unique_ptr<CamPlugin> cam;
    ScriptedBackend* backend = nullptr;
};

// A grey bundle of the given size whose pixels all hold `value`.
std::shared_ptr<FrameBundle> GreyBundle(int width, int height, uint8_t value);
// A BGR24 bundle of the given size; pixel (x, y) is (x, y, x + y) modulo 256.
std::shared_ptr<FrameBundle> PatternBundle(int width, int height);

}  // namespace tw::camera_test
