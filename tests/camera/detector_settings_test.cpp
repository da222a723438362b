// From camera configuration to detector settings: buffer sizing, copied
// values and the named options of live detection and offline scans.
#include "camera/detector_settings.h"

#include <gtest/gtest.h>

namespace {

TEST(DetectorSettings, SizesTheFrameBufferFromTheBufferTime) {
    struct Case {
        int fps;
        float buffer_time;
        int frame_buffer;
        int trajectory;
        const char* fps_hint;
    };
    // The buffer is fps times seconds, held between 3 and 60: 25 * 0.5 = 12.5 gives 12, and 120 *
    // 1 is capped at 60. An fps of zero or less counts as 30, so -5 with 2 s gives 60. The
    // trajectory is three times the buffer but at least 60: 21 gives 63, 12 gives 60. The 0.7 case
    // depends on float arithmetic; a truncated double product would give 20.
    const Case cases[] = {
        {0, 1.0f, 30, 90, "30"},     {25, 0.5f, 12, 60, "25"}, {30, 0.0f, 3, 60, "30"},
        {120, 1.0f, 60, 180, "120"}, {30, 0.7f, 21, 63, "30"}, {-5, 2.0f, 60, 180, "30"},
        {30, -1.0f, 3, 60, "30"},
    };
    for (const Case& c : cases) {
        CamCfg camera;
        camera.fps = c.fps;
        camera.bufferTime = c.buffer_time;
        const Simd::Motion::Options options = BuildDetectorOptions(camera);
        EXPECT_EQ(options.FrameBufferCount, c.frame_buffer)
            << c.fps << " fps, " << c.buffer_time << " s";
        EXPECT_EQ(options.TrackingTrajectoryMax, c.trajectory)
            << c.fps << " fps, " << c.buffer_time << " s";
        // Read by position, so an option added ahead of fps_hint breaks this check. The hint is
        // the rate after the fallback to 30 but without a cap: 120 stays 120.
        EXPECT_EQ(LiveBackendOptions(camera)[4],
                  (std::pair<std::string, std::string>("fps_hint", c.fps_hint)));
    }
}

TEST(DetectorSettings, CopiesTheDetectionValues) {
    CamCfg camera;
    camera.timeLimit = 3.5f;
    camera.speedLimit = -1.0f;
    camera.minLength = 8.0f;
    camera.denoise = 2;
    camera.maxDetSize = 400;
    camera.brightThreshold = 21;
    camera.linkAngleThresh = 30.0f;
    camera.strictConnectivity = false;
    camera.maxDeviationRatio = 0.0f;
    camera.hitAccumDecayInterval = 0;
    camera.motionChainHeadingTol = 12.0f;
    camera.device = "/dev/video3";
    const Simd::Motion::Options options = BuildDetectorOptions(camera);
    // The inputs are floats compared with doubles; 3.5, -1 and 8 are exact in binary, so plain
    // equality holds.
    EXPECT_EQ(options.DurationLimit, 3.5);
    EXPECT_EQ(options.PixelSpeedLimit, -1.0);
    EXPECT_EQ(options.MinLength, 8.0);
    EXPECT_EQ(options.DenoiseLevel, 2);
    EXPECT_EQ(options.MaxDetectSize, 400);
    EXPECT_EQ(options.brightThreshold, 21);
    EXPECT_EQ(options.LinkAngleThreshold, 30.0f);
    EXPECT_FALSE(options.StrictConnectivity);
    EXPECT_EQ(options.MaxDeviationRatio, 0.0f);
    // The one value here that is not copied as it is: 0 and, further down, -7 are both raised to
    // 1. The negative speed limit and the zero deviation ratio pass through unchanged.
    EXPECT_EQ(options.HitAccumDecayInterval, 1);
    EXPECT_EQ(options.MotionChainHeadingTol, 12.0f);
    EXPECT_EQ(options.SourceName, "/dev/video3");
    camera.hitAccumDecayInterval = -7;
    EXPECT_EQ(BuildDetectorOptions(camera).HitAccumDecayInterval, 1);
    // Settings the camera does not own keep the detector's defaults.
    EXPECT_EQ(options.UnlinearLimit, Simd::Motion::Options().UnlinearLimit);
}

TEST(DetectorSettings, NamesTheLiveOptionsInOrder) {
    CamCfg camera;
    camera.color = true;
    camera.detector_options = "{\"k\":1}";
    camera.dark = "/d.png";
    camera.flat = "/f.png";
    camera.fps = 25;
    camera.fovHorizDeg = 92.5;
    camera.fovVertDeg = 0.0;
    // The whole list is compared, which fixes order and number as well as values. Flags become
    // "1", the JSON text passes through verbatim, and angles are written with six decimals.
    const BackendOptionList expected = {
        {"SaveColor", "1"},           {"plugin_config", "{\"k\":1}"},
        {"dark_path", "/d.png"},      {"flat_path", "/f.png"},
        {"fps_hint", "25"},           {"fov_horiz_deg", "92.500000"},
        {"fov_vert_deg", "0.000000"}, {"result_mode", "block"},
    };
    EXPECT_EQ(LiveBackendOptions(camera), expected);
}

TEST(DetectorSettings, ScanOptionsStartWithTheFrameBuffer) {
    struct Case {
        float buffer_time;
        int rate;
        const char* frames;
    };
    // Scans use the rate passed in and a lower bound of 10 instead of 3: 0.1 s at 30 fps is 3
    // frames, raised to 10, while 5 s is 150, capped at 60.
    const Case cases[] = {{1.0f, 30, "30"}, {0.1f, 30, "10"}, {5.0f, 30, "60"}, {1.0f, 25, "25"}};
    for (const Case& c : cases) {
        CamCfg camera;
        camera.bufferTime = c.buffer_time;
        const BackendOptionList options = ScanBackendOptions(camera, c.rate);
        // FrameBufferCount comes ahead of the eight live options, so each index is one higher than
        // in the live list: fps_hint moves from 4 to 5 and result_mode from 7 to 8.
        ASSERT_EQ(options.size(), 9u);
        EXPECT_EQ(options[0], (std::pair<std::string, std::string>("FrameBufferCount", c.frames)));
        EXPECT_EQ(options[1].first, "SaveColor");
        EXPECT_EQ(options[1].second, "0");
        EXPECT_EQ(options[5],
                  (std::pair<std::string, std::string>("fps_hint", std::to_string(c.rate))));
        // Scans ask for "finish" where live detection asks for "block".
        EXPECT_EQ(options[8], (std::pair<std::string, std::string>("result_mode", "finish")));
    }
}

}  // namespace
