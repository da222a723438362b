/*
 * Builds a camera plugin around a scripted detection backend and makes synthetic frames with known
 * pixels. The constructor wires the plugin to the fixture's queue, and Drain empties that queue
 * into a vector.
 */
#include "camera_fixture.h"

#include <cstring>

namespace tw::camera_test {

CamCfg CameraUnderTest::NamedCamera() {
    CamCfg camera;
    camera.id = 3;
    camera.name = "Roof";
    camera.type = "FAKE";
    camera.device = "clip.mp4";
    return camera;
}

CameraUnderTest::CameraUnderTest(const CamCfg& camera) : entry(FakeCamera::Install()) {
    cam = std::make_unique<CamPlugin>(camera, &queue, StationCfg(), entry, nullptr);
    auto scripted = std::make_unique<ScriptedBackend>();
    // The raw pointer is taken before the move empties the unique_ptr; the plugin then owns the
    // backend.
    backend = scripted.get();
    cam->det_backend = std::move(scripted);
}

CameraUnderTest::~CameraUnderTest() {
    // The plugin holds the queue's address, so it is destroyed here, before any member goes away.
    cam.reset();
}

std::vector<MeteorPtr> CameraUnderTest::Drain() {
    std::vector<MeteorPtr> meteors;
    MeteorPtr meteor;
    while (queue.try_dequeue(meteor)) meteors.push_back(meteor);
    return meteors;
}

std::shared_ptr<FrameBundle> GreyBundle(int width, int height, uint8_t value) {
    FrameBundle::View grey(static_cast<size_t>(width), static_cast<size_t>(height),
                           FrameBundle::View::Gray8);
    // Writes width bytes per row, so rows needn't be contiguous.
    for (size_t y = 0; y < grey.height; ++y) std::memset(grey.Row(y), value, grey.width);
    return std::make_shared<FrameBundle>(std::move(grey), FRAME_PIXEL_FORMAT_GRAY8);
}

std::shared_ptr<FrameBundle> PatternBundle(int width, int height) {
    FrameBundle::View bgr(static_cast<size_t>(width), static_cast<size_t>(height),
                          FrameBundle::View::Bgr24);
    for (size_t y = 0; y < bgr.height; ++y) {
        uint8_t* row = bgr.Row(y);
        for (size_t x = 0; x < bgr.width; ++x) {
            row[3 * x] = static_cast<uint8_t>(x);
            row[3 * x + 1] = static_cast<uint8_t>(y);
            // Channels wrap modulo 256: x=200, y=100 stores 200, 100, 44.
            row[3 * x + 2] = static_cast<uint8_t>(x + y);
        }
    }
    return std::make_shared<FrameBundle>(std::move(bgr));
}

}  // namespace tw::camera_test
