// The stream camera plug-in seen through its table: descriptor, getter
// handshake, argument and state checks, an interrupted open, error texts,
// credential masking and colour conversion.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "log_capture.h"
#include "media_fixtures.h"
#include "plugin_harness.h"
#include "standard_clips.h"

namespace tw::avstream_test {
namespace {

const CamPluginApiV1& Api() {
    return CameraApi();
}

void IgnorePicture(void*, const std::uint8_t*, std::int32_t, std::int32_t, std::int32_t,
                   std::int32_t) {}

TEST(CameraPlugin, DescribesItselfAndServesTheWholeTable) {
    Api();  // loads the plug-ins
    void* library = dlopen(TW_PLUGIN_DIR "/cam_avstream.so", RTLD_LAZY | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr) << "the host loaded the plug-in";
    const auto plugin_info = reinterpret_cast<const char* (*)()>(dlsym(library, "plugin_info"));
    const auto getter =
        reinterpret_cast<CamPluginGetApiV1Fn>(dlsym(library, "cam_plugin_get_api_v1"));
    ASSERT_NE(plugin_info, nullptr);
    ASSERT_NE(getter, nullptr);
    EXPECT_STREQ(
        plugin_info(),
        R"({"category":"camera","type":"LIBAV","name":"FFmpeg/libav Camera","plugin_version":"1.0.0","api_major":1,"api_minor":2,"min_host_minor":0})");

    CamPluginApiV1 table;
    std::memset(&table, 0xAB, sizeof table);
    table.struct_size = 7;
    EXPECT_EQ(getter(2, &table), 1);
    EXPECT_STREQ(Api().get_last_error(nullptr), "invalid camera API output table");
    EXPECT_EQ(table.api_minor, 0xABABABABu) << "a refused table stays untouched";
    EXPECT_EQ(getter(2, nullptr), 1);

    std::memset(&table, 0, sizeof table);
    table.struct_size = 8;
    EXPECT_EQ(getter(2, &table), 0);
    EXPECT_STREQ(Api().get_last_error(nullptr), "");
    EXPECT_EQ(table.struct_size, 144u);
    EXPECT_EQ(table.api_minor, 2u);
    EXPECT_EQ(table.set_log, nullptr) << "only 8 bytes are written";

    std::memset(&table, 0, sizeof table);
    table.struct_size = sizeof table;
    ASSERT_EQ(getter(2, &table), 0);
    for (const void* slot :
         {(const void*)table.set_log, (const void*)table.create, (const void*)table.destroy,
          (const void*)table.get_last_error, (const void*)table.open, (const void*)table.close,
          (const void*)table.start, (const void*)table.stop, (const void*)table.scan_file,
          (const void*)table.get_capture_state, (const void*)table.interrupt_open}) {
        EXPECT_NE(slot, nullptr);
    }
    EXPECT_EQ(table.list_devices, nullptr);
    EXPECT_EQ(table.list_formats, nullptr);
    EXPECT_EQ(table.list_controls, nullptr);
    EXPECT_EQ(table.free_string, nullptr);
    EXPECT_EQ(table.describe_options, nullptr);
}

TEST(CameraPlugin, NullContextsAndOutputsAreRefusedOrIgnored) {
    EXPECT_EQ(Api().create(nullptr), 1);
    EXPECT_STREQ(Api().get_last_error(nullptr), "create output is null");
    Api().destroy(nullptr);
    Api().close(nullptr);
    Api().stop(nullptr);

    EXPECT_EQ(Api().open(nullptr, "x", 0, 0, 0, "{}"), 1);
    EXPECT_STREQ(Api().get_last_error(nullptr), "invalid open arguments");
    std::string other_thread_error = "unset";
    std::thread([&] { other_thread_error = Api().get_last_error(nullptr); }).join();
    EXPECT_EQ(other_thread_error, "") << "the creation error is per thread";

    EXPECT_EQ(Api().start(nullptr, IgnorePicture, nullptr), 1);
    EXPECT_STREQ(Api().get_last_error(nullptr), "invalid start arguments");

    CamPluginCtx* ctx = nullptr;
    ASSERT_EQ(Api().create(&ctx), 0);
    EXPECT_STREQ(Api().get_last_error(nullptr), "") << "create empties the creation error";
    Api().destroy(ctx);
}

struct OpenCase {
    const char* device;
    int width;
    int height;
    int fps;
    int status;
    const char* error;
};

TEST(CameraPlugin, OpenChecksArgumentsThenTheSource) {
    const std::string clip = TestsrcMp4();
    ASSERT_FALSE(HasFatalFailure());
    const OpenCase cases[] = {
        {nullptr, 0, 0, 0, 1, "invalid open arguments"},
        {clip.c_str(), -1, 0, 0, 1, "invalid open arguments"},
        {clip.c_str(), 0, -1, 0, 1, "invalid open arguments"},
        {clip.c_str(), 0, 0, -1, 1, "invalid open arguments"},
        {"", 0, 0, 0, 4, "failed to open video source: No such file or directory"},
        {"/nonexistent/clip.mp4", 640, 480, 25, 4,
         "failed to open video source: No such file or directory"},
        {clip.c_str(), 0, 0, 0, 0, ""},
        {clip.c_str(), 1920, 1080, 60, 0, ""},
    };
    for (const OpenCase& c : cases) {
        CameraContext camera;
        EXPECT_EQ(Api().open(camera.get(), c.device, c.width, c.height, c.fps, "{}"), c.status)
            << (c.device ? c.device : "null") << " " << c.width << "x" << c.height << "@" << c.fps;
        EXPECT_STREQ(camera.LastError(), c.error);
    }
}

// The host may send interrupt_open before the open it means has begun (its
// thread has not reached the plug-in yet): that open gives up at once instead
// of waiting 8 s for a sender that never comes, and the request ends with it,
// or with close when no open took it.
TEST(CameraPlugin, AnInterruptSentBeforeTheOpenEndsThatOpenAndNoLaterOne) {
    const std::string silent = "udp://127.0.0.1:" + std::to_string(FreeLoopbackPort());
    const std::string clip = TestsrcMp4();
    ASSERT_FALSE(HasFatalFailure());
    CameraContext camera;
    Api().interrupt_open(camera.get());
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(Api().open(camera.get(), silent.c_str(), 0, 0, 0, "{}"), 4);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(4));
    EXPECT_STREQ(camera.LastError(), "failed to open video source: interrupted");
    EXPECT_EQ(Api().open(camera.get(), clip.c_str(), 0, 0, 0, "{}"), 0) << camera.LastError();
    Api().close(camera.get());

    Api().interrupt_open(camera.get());
    Api().close(camera.get());
    EXPECT_EQ(Api().open(camera.get(), clip.c_str(), 0, 0, 0, "{}"), 0) << camera.LastError();
}

TEST(CameraPlugin, StartNeedsAnOpenSourceAndStopsCleanly) {
    CameraContext camera;
    EXPECT_EQ(Api().start(camera.get(), nullptr, nullptr), 1);
    EXPECT_STREQ(camera.LastError(), "invalid start arguments");
    EXPECT_EQ(Api().start(camera.get(), IgnorePicture, nullptr), 4);
    EXPECT_STREQ(camera.LastError(), "failed to start video capture");

    const std::string clip = TestsrcMp4();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(Api().open(camera.get(), clip.c_str(), 0, 0, 0, "{}"), 0);
    Api().close(camera.get());
    EXPECT_EQ(Api().start(camera.get(), IgnorePicture, nullptr), 4) << "closed again";
    EXPECT_STREQ(camera.LastError(), "failed to start video capture");
}

TEST(CameraPlugin, OpenFailureLogsTheSourceWithoutCredentials) {
    LogLines log;
    Api().set_log(LogLines::Callback, &log);
    const std::string url =
        "http://viewer:hunter2@127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/live.ts";
    std::string ffmpeg_output;
    {
        StderrCapture capture;
        CameraContext camera;
        EXPECT_EQ(Api().open(camera.get(), url.c_str(), 0, 0, 0, "{}"), 4);
        ffmpeg_output = capture.Text();
    }
    Api().set_log(nullptr, nullptr);
    EXPECT_TRUE(log.Contains("[cam_avstream] open_input(http://***@127.0.0.1:")) << log.Joined();
    EXPECT_EQ(log.Joined().find("hunter2"), std::string::npos) << log.Joined();
    EXPECT_EQ(ffmpeg_output.find("hunter2"), std::string::npos) << ffmpeg_output;
}

// Scans a clip and returns its pictures.
std::vector<Picture> ScanPictures(const std::string& path) {
    CameraContext camera;
    PictureRecorder recorder;
    EXPECT_EQ(Api().scan_file(camera.get(), path.c_str(), PictureRecorder::Callback, &recorder,
                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              0)
        << camera.LastError();
    return recorder.Pictures();
}

struct ColourCase {
    const char* colour;
    int expected;  // blue, green and red alike
};

TEST(CameraColour, FullRangeMjpegKeepsItsLevels) {
    // 0x404040 tells full from limited range: read as limited it would come
    // out near 75 instead of 64.
    const ColourCase cases[] = {{"white", 255}, {"black", 0}, {"0x404040", 64}};
    for (const ColourCase& c : cases) {
        const std::string clip = MjpegColourClip(c.colour);
        ASSERT_FALSE(HasFatalFailure());
        const std::vector<Picture> pictures = ScanPictures(clip);
        ASSERT_EQ(pictures.size(), 5u) << c.colour;
        for (const Picture& picture : pictures) {
            for (int channel = 0; channel < 3; ++channel) {
                EXPECT_NEAR(picture.Pixel(32, 24)[channel], c.expected, 1)
                    << c.colour << " channel " << channel;
                EXPECT_NEAR(picture.Pixel(0, 0)[channel], c.expected, 1)
                    << c.colour << " channel " << channel;
            }
        }
    }
}

// Raw 4:2:0 frames of one YUV colour, encoded losslessly with the given
// colour-space tag.
std::string YuvColourClip(const std::string& name, const std::vector<std::string>& tag) {
    constexpr int kWidth = 64;
    constexpr int kHeight = 48;
    const std::string raw_path = SharedClipPath(name + ".yuv");
    {
        std::string frame(kWidth * kHeight, static_cast<char>(81));
        frame += std::string(kWidth * kHeight / 4, static_cast<char>(90));
        frame += std::string(kWidth * kHeight / 4, static_cast<char>(240));
        FILE* file = std::fopen(raw_path.c_str(), "wb");
        for (int i = 0; i < 3; ++i) std::fwrite(frame.data(), 1, frame.size(), file);
        std::fclose(file);
    }
    std::vector<std::string> arguments = {"-f",    "rawvideo", "-pix_fmt", "yuv420p", "-s",
                                          "64x48", "-r",       "25",       "-i",      raw_path,
                                          "-c:v",  "libx264",  "-qp",      "0"};
    arguments.insert(arguments.end(), tag.begin(), tag.end());
    return MakeClip(SharedClipPath(name + ".mkv"), arguments);
}

TEST(CameraColour, CoefficientsFollowTheColourSpaceTag) {
    // Limited-range Y 81, U 90, V 240 is pure red under BT.601; BT.709 gives
    // it a green of about 24.
    struct TagCase {
        const char* name;
        std::vector<std::string> tag;
        int green;
    };
    const TagCase cases[] = {
        {"untagged", {}, 0},
        {"bt601", {"-colorspace", "smpte170m"}, 0},
        {"bt709", {"-colorspace", "bt709"}, 24},
    };
    for (const TagCase& c : cases) {
        const std::string clip = YuvColourClip(c.name, c.tag);
        ASSERT_FALSE(HasFatalFailure());
        const std::vector<Picture> pictures = ScanPictures(clip);
        ASSERT_EQ(pictures.size(), 3u) << c.name;
        const std::uint8_t* bgr = pictures.front().Pixel(10, 10);
        EXPECT_NEAR(bgr[0], 0, 2) << c.name << " blue";
        EXPECT_NEAR(bgr[1], c.green, 2) << c.name << " green";
        EXPECT_NEAR(bgr[2], 255, 2) << c.name << " red";
    }
}

}  // namespace
}  // namespace tw::avstream_test
