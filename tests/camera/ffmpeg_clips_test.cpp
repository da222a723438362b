// Real clips made with the ffmpeg command, read through the shipped FFmpeg
// plug-ins: playback through the video reader, offline detection of a
// synthetic meteor with the built-in detector, and a scan whose detector
// runs ahead on a helper thread, into images the plug-in decodes into,
// against the same scan with the detector on the scan's own thread alone and
// against one whose pictures are copied out of the plug-in's memory.
#include <gtest/gtest.h>

#include <cmath>

#include "app/gui_video_reader.h"
#include "camera/cam_plugin.h"
#include "camera_test_support.h"
#include "plugin_host/plugin_manager.h"
#include "test_clips.h"
#include "tests/detector/synth/detector_synth.h"

namespace {

using namespace tw::camera_test;

TEST(FfmpegClips, TheVideoReaderPlaysARealClip) {
    g_pluginMgr.LoadFile(TW_PLUGIN_BIN_DIR "/vreader_avstream.so");
    ASSERT_NE(g_pluginMgr.video_readers.Get("LIBAV"), nullptr);
    const std::string clip = SmallColourClip();
    ASSERT_FALSE(clip.empty());

    GuiVideoReader reader;
    ASSERT_TRUE(reader.Open(clip, "", "")) << reader.LastError();
    EXPECT_EQ(reader.Width(), 64);
    EXPECT_EQ(reader.Height(), 48);
    EXPECT_DOUBLE_EQ(reader.Fps(), 10.0);
    GuiImage frame;
    int frames = 0;
    int status = 0;
    while ((status = reader.ReadFrame(frame)) == 0) {
        ++frames;
        ASSERT_EQ(frame.format, GuiImageFormat::Rgb24);
        // The clip is pure red.
        const uint8_t* pixel = frame.data + 20 * frame.stride + 30 * 3;
        EXPECT_GT(pixel[0], 200);
        EXPECT_LT(pixel[1], 60);
        EXPECT_LT(pixel[2], 60);
    }
    EXPECT_EQ(status, 1) << reader.LastError();
    EXPECT_EQ(frames, 5);
}

TEST(FfmpegClips, OfflineDetectionFindsTheSyntheticMeteor) {
    PluginManager plugins;
    plugins.LoadFile(TW_PLUGIN_BIN_DIR "/cam_avstream.so");
    const CameraRegistry::Entry* entry = plugins.cameras.Get("LIBAV");
    ASSERT_NE(entry, nullptr);

    TempFolder folder;
    const MeteorClip clip;
    const std::string path = folder.File("meteor.mp4");
    ASSERT_TRUE(WriteMeteorClip(clip, path));

    CamCfg camera;
    camera.id = 9;
    camera.name = "Sky";
    camera.type = "LIBAV";
    camera.device = path;
    camera.fps = 0;
    MeteorQueue queue;
    CamPlugin cam(camera, &queue, StationCfg(), *entry, nullptr);
    const long caller_start = 1700000000;
    const auto meteors = cam.Detect(true, {}, nullptr, &caller_start);

    // The file's birth time, when the file system keeps one, is its start.
    const std::int64_t birth = FileBirthTime(path);
    const double base = birth > 0 ? static_cast<double>(birth) : static_cast<double>(caller_start);
    ASSERT_EQ(meteors.size(), 1u);
    const Simd::Motion::Meteor& meteor = *meteors[0];
    const int last = clip.meteor_first + clip.meteor_frames - 1;
    EXPECT_NEAR(meteor.eventTime, base + static_cast<double>(clip.meteor_first) / clip.fps,
                1.0 / clip.fps + 1e-6);
    EXPECT_NEAR(meteor.duration, static_cast<double>(clip.meteor_frames - 1) / clip.fps,
                2.0 / clip.fps);
    EXPECT_LE(std::abs(meteor.beginX - clip.X(clip.meteor_first)), 3);
    EXPECT_LE(std::abs(meteor.beginY - clip.Y(clip.meteor_first)), 3);
    EXPECT_LE(std::abs(meteor.endX - clip.X(last)), 3);
    EXPECT_LE(std::abs(meteor.endY - clip.Y(last)), 3);
    EXPECT_EQ(meteor.camid, 9);
    EXPECT_FLOAT_EQ(meteor.fps, static_cast<float>(clip.fps));
    EXPECT_FALSE(meteor.frames.empty());
    EXPECT_EQ(queue.size_approx(), 1u);
}

// The camera's own back-end, kept from detecting ahead.
class DetectingAlone : public IDetectorBackend {
  public:
    explicit DetectingAlone(std::unique_ptr<IDetectorBackend> inner) : inner_(std::move(inner)) {}
    int PreferredFormat() override { return inner_->PreferredFormat(); }
    void Configure(const Simd::Motion::Options& options, const View& mask) override {
        inner_->Configure(options, mask);
    }
    Meteors NextFrame(const std::shared_ptr<FrameBundle>& bundle, double time) override {
        return inner_->NextFrame(bundle, time);
    }
    Meteors NextFrameHandedOver(std::shared_ptr<FrameBundle> bundle, double time) override {
        return inner_->NextFrameHandedOver(std::move(bundle), time);
    }
    Meteors Finish() override { return inner_->Finish(); }
    void Clear() override { inner_->Clear(); }
    void SetOption(const std::string& key, const std::string& value) override {
        inner_->SetOption(key, value);
    }
    size_t TrackingObjectCount() override { return inner_->TrackingObjectCount(); }
    size_t MovingRegionCount() override { return inner_->MovingRegionCount(); }
    std::vector<std::string> DescribeMemory() override { return inner_->DescribeMemory(); }

  private:
    std::unique_ptr<IDetectorBackend> inner_;
};

// On a machine of fewer than four cores every scan detects alone; the
// detector's own tests drive the helper whatever the machine.
TEST(FfmpegClips, ScanDetectingAheadIntoLentImagesFindsWhatEveryOtherScanFinds) {
    PluginManager plugins;
    plugins.LoadFile(TW_PLUGIN_BIN_DIR "/cam_avstream.so");
    const CameraRegistry::Entry* entry = plugins.cameras.Get("LIBAV");
    ASSERT_NE(entry, nullptr);

    TempFolder folder;
    SkyClip sky;
    sky.frames = 20 * sky.fps;
    // Start frame, frames shown, start point and motion per frame.
    sky.passes = {{2 * 25, 10, 100, 60, 12, 4},
                  {7 * 25, 12, 500, 80, -10, 6},
                  {11 * 25, 9, 200, 250, 14, -3},
                  {16 * 25, 10, 80, 300, 12, -8}};
    const std::string path = folder.File("sky.mp4");
    ASSERT_TRUE(WriteSkyClip(sky, path));

    CamCfg camera;
    camera.type = "LIBAV";
    camera.device = path;
    camera.fps = 0;
    const long start = 1700000000;
    CamPlugin ahead(camera, nullptr, StationCfg(), *entry, nullptr);
    const auto found_ahead = ahead.Detect(false, {}, nullptr, &start);
    CamPlugin alone(camera, nullptr, StationCfg(), *entry, nullptr);
    alone.det_backend = std::make_unique<DetectingAlone>(std::move(alone.det_backend));
    const auto found_alone = alone.Detect(false, {}, nullptr, &start);
    // As a plug-in built before lending: each picture is copied.
    CameraRegistry::Entry copying = *entry;
    copying.api.lend_pictures = nullptr;
    CamPlugin copied(camera, nullptr, StationCfg(), copying, nullptr);
    const auto found_copied = copied.Detect(false, {}, nullptr, &start);

    ASSERT_GE(found_alone.size(), 3u);
    EXPECT_EQ(tw::synth::MeteorRecord(found_ahead), tw::synth::MeteorRecord(found_alone));
    EXPECT_EQ(tw::synth::MeteorRecord(found_copied), tw::synth::MeteorRecord(found_alone));
}

}  // namespace
