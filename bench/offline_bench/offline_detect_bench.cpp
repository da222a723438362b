// Whole-file offline detection (stream camera plug-in decoding, built-in
// detector, merging) against the ffmpeg tool's decode-only rate on the same
// clip: a 60 s 1280×720 sky with one synthetic meteor half-way.
#include <chrono>
#include <cmath>
#include <cstdio>

#include "camera/cam_plugin.h"
#include "plugin_host/plugin_manager.h"
#include "tests/camera/camera_test_support.h"
#include "tests/camera/test_clips.h"

namespace {

constexpr int kRuns = 3;

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
    tw::camera_test::TempFolder folder;
    tw::camera_test::MeteorClip clip;
    clip.frames = 60 * clip.fps;
    clip.meteor_first = clip.frames / 2;
    const std::string path = folder.File("sky_60s.mp4");
    std::printf("making a %d s %dx%d clip (%d frames)...\n", clip.frames / clip.fps, clip.width,
                clip.height, clip.frames);
    if (!tw::camera_test::WriteMeteorClip(clip, path)) {
        std::fprintf(stderr, "ffmpeg could not make the clip\n");
        return 1;
    }

    PluginManager plugins;
    plugins.LoadFile(TW_PLUGIN_BIN_DIR "/cam_avstream.so");
    const CameraRegistry::Entry* entry = plugins.cameras.Get("LIBAV");
    if (entry == nullptr) {
        std::fprintf(stderr, "cam_avstream.so did not load\n");
        return 1;
    }
    CamCfg camera;
    camera.type = "LIBAV";
    camera.device = path;
    camera.fps = 0;

    double best_decode = 1e30;
    double best_detect = 1e30;
    std::vector<Cam::MeteorPtr> meteors;
    for (int run = 0; run < kRuns; ++run) {
        const auto decode_start = std::chrono::steady_clock::now();
        if (!tw::camera_test::RunFfmpeg({"-i", path, "-f", "null", "-"})) return 1;
        best_decode = std::min(best_decode, SecondsSince(decode_start));

        CamPlugin cam(camera, nullptr, StationCfg(), *entry, nullptr);
        const auto detect_start = std::chrono::steady_clock::now();
        meteors = cam.Detect(false, {}, nullptr, nullptr);
        best_detect = std::min(best_detect, SecondsSince(detect_start));
    }

    const double decode_fps = clip.frames / best_decode;
    const double detect_fps = clip.frames / best_detect;
    std::printf("ffmpeg -f null decode-only:     %8.1f frames/s (best of %d)\n", decode_fps, kRuns);
    std::printf("offline detection, whole file:  %8.1f frames/s (best of %d)\n", detect_fps, kRuns);
    std::printf("ratio: %.2f (target at least 0.50)\n", detect_fps / decode_fps);
    std::printf("meteors found: %zu\n", meteors.size());
    // Frame times count from the file's birth time when the file system keeps one.
    const double base = static_cast<double>(tw::camera_test::FileBirthTime(path));
    const int last = clip.meteor_first + clip.meteor_frames - 1;
    for (const auto& meteor : meteors) {
        std::printf(
            "  at %.2f s into the file (drawn at %.2f s), (%d,%d)->(%d,%d) (drawn "
            "(%d,%d)->(%d,%d))\n",
            meteor->eventTime - base, static_cast<double>(clip.meteor_first) / clip.fps,
            meteor->beginX, meteor->beginY, meteor->endX, meteor->endY, clip.X(clip.meteor_first),
            clip.Y(clip.meteor_first), clip.X(last), clip.Y(last));
    }
    return 0;
}
