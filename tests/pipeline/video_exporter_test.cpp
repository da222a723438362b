// The video-exporter adapter: its states and texts against a table inside the
// test, and real clips through the shipped LIBAV exporter, read back with
// ffprobe.
#include "pipeline/video_exporter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "clip_probe.h"
#include "test_plugins.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

using tw::test::LogCapture;
using tw::test::TempFolder;

namespace {

using namespace pipeline_test;

// ---- A plug-in table inside the test ----

struct FakeExporter {
    // The status fields script what the callbacks return, with 0 as success. The counters and
    // copies further down record what the adapter passed in.
    int32_t create_status = 0;
    bool create_gives_null = false;
    int32_t configure_status = 0;
    int32_t begin_status = 0;
    const char* begin_error = nullptr;
    int32_t end_status = 0;
    // Null stands for a plug-in that reports no path.
    const char* end_path = nullptr;
    std::string last_error = "context text";
    int creates = 0;
    int destroys = 0;
    int aborts = 0;
    std::vector<std::string> configured;
    VexpBeginInfo begin{};
    // The copy in begin keeps just the stem pointer, which need not outlive the call, so the text
    // is stored separately.
    std::string begin_stem;
    // Holds copies of the frame descriptions, not of the pixels: data still points into the
    // caller's buffer.
    std::vector<VexpFrame> frames;
};
// Global because the callbacks are plain functions and ignore the context they are given.
FakeExporter g_fake;
// Only its address matters, as a context pointer that is not null.
int g_fake_context = 0;

// Sets the context independently of the status, so a test can combine a failure status with a real
// context, or success with a null one.
int32_t FakeCreate(VexpPluginCtx** out) {
    ++g_fake.creates;
    *out = g_fake.create_gives_null ? nullptr : reinterpret_cast<VexpPluginCtx*>(&g_fake_context);
    return g_fake.create_status;
}
void FakeDestroy(VexpPluginCtx*) {
    ++g_fake.destroys;
}
// The pointer refers to last_error itself, so it holds only until a test assigns a new text.
const char* FakeError(VexpPluginCtx*) {
    return g_fake.last_error.c_str();
}
int32_t FakeConfigure(VexpPluginCtx*, const char* options) {
    g_fake.configured.push_back(options);
    return g_fake.configure_status;
}
int32_t FakeBegin(VexpPluginCtx*, const VexpBeginInfo* info, VexpResult* result) {
    g_fake.begin = *info;
    g_fake.begin_stem = info->stem;
    result->error = g_fake.begin_error;
    result->detail = "begin detail";
    return g_fake.begin_status;
}
int32_t FakeWrite(VexpPluginCtx*, const VexpFrame* frame) {
    g_fake.frames.push_back(*frame);
    return 0;
}
// Leaves detail and error as they came in. An empty detail after EndEvent therefore shows that the
// adapter did not pass on the one from BeginEvent.
int32_t FakeEnd(VexpPluginCtx*, VexpResult* result) {
    result->path = g_fake.end_path;
    return g_fake.end_status;
}
void FakeAbort(VexpPluginCtx*) {
    ++g_fake.aborts;
}

VideoExporterRegistry::Entry FakeEntry() {
    // Resets the script and the counters, so a test must set its failures after this call or they
    // are lost.
    g_fake = FakeExporter{};
    VideoExporterRegistry::Entry entry;
    entry.type = "FAKE";
    entry.api.struct_size = sizeof(VexpPluginApiV1);
    entry.api.api_minor = 2;
    entry.api.create = FakeCreate;
    entry.api.destroy = FakeDestroy;
    entry.api.get_last_error = FakeError;
    entry.api.configure = FakeConfigure;
    entry.api.begin_event = FakeBegin;
    entry.api.write_frame = FakeWrite;
    entry.api.end_event = FakeEnd;
    entry.api.abort_event = FakeAbort;
    return entry;
}

// Rate, camera, event id and time are fixed values that the pass-through test expects to find
// again. color is 1 for three-channel BGR frames and 0 for grey ones.
VideoExporter::BeginRequest Request(const std::string& stem, int width, int height, int color) {
    VideoExporter::BeginRequest request;
    request.stem = stem;
    request.fps = 25;
    request.width = width;
    request.height = height;
    request.color = color;
    request.camera_id = 3;
    request.event_id = 40;
    request.event_time = 1723489387.25;
    return request;
}

TEST(VideoExporterAdapter, WithoutABackendNothingIsReady) {
    VideoExporter exporter;
    VideoExporter::Result result;
    result.path = "kept";
    EXPECT_FALSE(exporter.BeginEvent(Request("s", 4, 4, 0), &result));
    EXPECT_EQ(result.error, "video exporter not ready");
    // A refusal for lack of a backend writes the error but leaves the path alone.
    EXPECT_EQ(result.path, "kept");
    EXPECT_FALSE(exporter.WriteFrame({}));
    // Must do nothing, since there is no function table to call.
    exporter.AbortEvent();
    EXPECT_EQ(exporter.LastError(), "");
    LogCapture log;
    EXPECT_FALSE(exporter.Configure("{}"));
    EXPECT_NE(log.Text().find("error VideoExporter: no backend set"), std::string::npos);
}

TEST(VideoExporterAdapter, PassesRequestsAndFramesThrough) {
    const auto entry = FakeEntry();
    VideoExporter exporter;
    exporter.SetBackend(entry);
    ASSERT_TRUE(exporter.Configure(R"({"codec":"x"})"));
    VideoExporter::Result result;
    ASSERT_TRUE(exporter.BeginEvent(Request("/out/stem", 640, 480, 1), &result));
    EXPECT_EQ(g_fake.begin_stem, "/out/stem");
    EXPECT_EQ(g_fake.begin.width, 640);
    EXPECT_EQ(g_fake.begin.height, 480);
    EXPECT_EQ(g_fake.begin.color, 1);
    EXPECT_EQ(g_fake.begin.camera_id, 3);
    EXPECT_EQ(g_fake.begin.event_id, 40);
    // The padding field has to reach the plug-in as zero, not as leftover memory.
    EXPECT_EQ(g_fake.begin.padding0, 0u);
    EXPECT_DOUBLE_EQ(g_fake.begin.event_time, 1723489387.25);
    EXPECT_EQ(result.detail, "begin detail");
    const uint8_t pixels[4] = {};
    // Four bytes are enough despite the stride of 1920, because the fake stores the description
    // and reads no pixels. The same address must arrive, so the adapter makes no copy.
    ASSERT_TRUE(exporter.WriteFrame({pixels, 1920, 12.5}));
    ASSERT_EQ(g_fake.frames.size(), 1u);
    EXPECT_EQ(g_fake.frames[0].data, pixels);
    EXPECT_EQ(g_fake.frames[0].stride, 1920);
    EXPECT_DOUBLE_EQ(g_fake.frames[0].time, 12.5);
    g_fake.end_path = "/out/stem.avi";
    ASSERT_TRUE(exporter.EndEvent(&result));
    EXPECT_EQ(result.path, "/out/stem.avi");
    // The detail from BeginEvent is gone: a result object used again does not keep old texts.
    EXPECT_EQ(result.detail, "");
    EXPECT_EQ(exporter.LastError(), "context text");
}

TEST(VideoExporterAdapter, FailureTextsComeFromTheResultOrTheContext) {
    const auto entry = FakeEntry();
    VideoExporter exporter;
    exporter.SetBackend(entry);
    ASSERT_TRUE(exporter.Configure("{}"));
    VideoExporter::Result result;
    g_fake.begin_status = 4;
    // A text in the result comes before the text of the context. The second BeginEvent has none in
    // its result and falls back to "context text".
    g_fake.begin_error = "disk full";
    EXPECT_FALSE(exporter.BeginEvent(Request("s", 4, 4, 0), &result));
    EXPECT_EQ(result.error, "disk full");
    g_fake.begin_error = nullptr;
    EXPECT_FALSE(exporter.BeginEvent(Request("s", 4, 4, 0), &result));
    EXPECT_EQ(result.error, "context text");
    // The result pointer may be null; the call still reports the failure.
    EXPECT_FALSE(exporter.BeginEvent(Request("s", 4, 4, 0), nullptr));

    // A successful end without a path: the clip counts as not written.
    g_fake.end_status = 0;
    g_fake.end_path = nullptr;
    result.path = "old";
    // True here means that the plug-in ended without an error, not that a clip exists. Callers
    // have to look at the path, which must not keep "old".
    EXPECT_TRUE(exporter.EndEvent(&result));
    EXPECT_EQ(result.path, "");
    g_fake.end_status = 4;
    EXPECT_FALSE(exporter.EndEvent(&result));
    EXPECT_EQ(result.error, "context text");
    exporter.AbortEvent();
    EXPECT_EQ(g_fake.aborts, 1);

    // All three texts are filled beforehand, so the empty sum proves that a null source clears
    // each of them.
    VideoExporter::Result filled{"p", "d", "e"};
    VideoExporter::FillResult(nullptr, &filled);
    EXPECT_EQ(filled.path + filled.detail + filled.error, "");
}

TEST(VideoExporterAdapter, ConfigureKeepsTheContextAcrossFailures) {
    const auto entry = FakeEntry();
    VideoExporter exporter;
    exporter.SetBackend(entry);
    // Creation succeeds and just the options are refused. The adapter then has a context but is
    // not ready for events.
    g_fake.configure_status = 1;
    g_fake.last_error = "unknown codec";
    LogCapture log;
    EXPECT_FALSE(exporter.Configure(R"({"codec":"bad"})"));
    EXPECT_NE(log.Text().find("error VideoExporter: configure failed: unknown codec"),
              std::string::npos);
    VideoExporter::Result result;
    EXPECT_FALSE(exporter.BeginEvent(Request("s", 4, 4, 0), &result));
    EXPECT_EQ(result.error, "video exporter not ready");
    exporter.AbortEvent();  // needs a context, not a configuration
    EXPECT_EQ(g_fake.aborts, 1);
    g_fake.configure_status = 0;
    EXPECT_TRUE(exporter.Configure("{}"));
    // The second Configure uses the context left by the failed one, so create ran once for two
    // sets of options.
    EXPECT_EQ(g_fake.creates, 1);
    EXPECT_EQ(g_fake.configured, (std::vector<std::string>{R"({"codec":"bad"})", "{}"}));
}

TEST(VideoExporterAdapter, FailedCreationLeavesNoContext) {
    for (const bool null_context : {false, true}) {
        // A new entry in each pass resets the counters, so the counts below belong to one kind of
        // failure.
        const auto entry = FakeEntry();
        // Two ways to fail: status 4 with a context, or status 0 with a null context. Success
        // needs both a status of 0 and a context.
        g_fake.create_status = null_context ? 0 : 4;
        g_fake.create_gives_null = null_context;
        g_fake.last_error = "no encoder";
        VideoExporter exporter;
        exporter.SetBackend(entry);
        LogCapture log;
        EXPECT_FALSE(exporter.Configure("{}"));
        EXPECT_NE(log.Text().find("error VideoExporter: create failed: no encoder"),
                  std::string::npos);
        exporter.AbortEvent();
        // Without a context the abort must not reach the plug-in.
        EXPECT_EQ(g_fake.aborts, 0);
        // The status-4 context was handed back and is destroyed; a null one is not.
        EXPECT_EQ(g_fake.destroys, null_context ? 0 : 1);
    }
}

TEST(VideoExporterAdapter, EachContextIsDestroyedExactlyOnce) {
    const auto entry = FakeEntry();
    {
        VideoExporter exporter;
        exporter.SetBackend(entry);
        ASSERT_TRUE(exporter.Configure("{}"));
        // Setting a backend drops the current context even when the table is the same one. The
        // exporter must then be configured again before an event can begin.
        exporter.SetBackend(entry);
        EXPECT_EQ(g_fake.destroys, 1);
        VideoExporter::Result result;
        EXPECT_FALSE(exporter.BeginEvent(Request("s", 4, 4, 0), &result));
        ASSERT_TRUE(exporter.Configure("{}"));
        EXPECT_EQ(g_fake.creates, 2);
    }
    // The first context went with SetBackend and the second with the exporter at the end of the
    // block, which makes two destroys for two creates.
    EXPECT_EQ(g_fake.destroys, 2);
}

// ---- The shipped LIBAV exporter ----

class LibavExporter : public testing::Test {
  protected:
    void SetUp() override {
        const auto* entry = ShippedPlugins().video_exporters.Get("LIBAV");
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
        // backend.
        ASSERT_NE(entry, nullptr) << "vexp_libav.so not loaded from " << TW_SHIPPED_PLUGIN_DIR;
        // Leaves the exporter unconfigured, because the tests choose different options.
        exporter.SetBackend(*entry);
    }

    // Frames of a bright square moving right over a dark background.
    std::vector<uint8_t> MakeFrame(int width, int height, int channels, int stride,
                                   int index) const {
        std::vector<uint8_t> frame(static_cast<size_t>(stride) * height, 20);
        // The square is 8 columns wide and moves 4 per frame: for index 3 it covers columns 12 to
        // 19. At height 120 it fills rows 30 to 59.
        for (int y = height / 4; y < height / 2; ++y)
            for (int x = 4 * index; x < 4 * index + 8 && x < width; ++x)
                for (int c = 0; c < channels; ++c)
                    frame[static_cast<size_t>(y) * stride + x * channels + c] = 230;
        return frame;
    }

    // Returns the path of the clip or, if a step fails, the error text in its place. A caller that
    // compares the path thus sees the reason in the test output.
    std::string WriteClip(const std::string& name, int width, int height, int color, int frames) {
        VideoExporter::Result result;
        if (!exporter.BeginEvent(Request((folder / name).string(), width, height, color), &result))
            return result.error;
        const int channels = color ? 3 : 1;
        // The 13 extra bytes make rows longer than their pixels, 160 * 3 + 13 = 493 for the colour
        // clip. An exporter that ignored the stride would read shifted rows.
        const int stride = width * channels + 13;
        for (int i = 0; i < frames; ++i) {
            // The buffer is freed at the end of the pass, so the exporter must be done with the
            // pixels when WriteFrame returns.
            const auto frame = MakeFrame(width, height, channels, stride, i);
            if (!exporter.WriteFrame({frame.data(), stride, i / 25.0})) return exporter.LastError();
        }
        if (!exporter.EndEvent(&result)) return result.error;
        return result.path;
    }

    // Declared before the exporter, so the exporter is destroyed first and the folder is removed
    // after it.
    TempFolder folder;
    VideoExporter exporter;
};

TEST_F(LibavExporter, WritesClipsThatFfprobeReads) {
    ASSERT_TRUE(exporter.Configure("{}"));
    struct Case {
        const char* name;
        int width;
        int height;
        int color;
        int frames;
        int probed_width;
        int probed_height;
    };
    const Case cases[] = {
        {"colour", 160, 120, 1, 12, 160, 120},
        {"grey", 96, 64, 0, 7, 96, 64},
        {"odd", 33, 17, 1, 5, 34, 18},  // 4:2:0 needs even sizes: padded
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = WriteClip(c.name, c.width, c.height, c.color, c.frames);
        // The request names a stem without an extension; the exporter adds .mp4 itself.
        EXPECT_EQ(path, (folder / (std::string(c.name) + ".mp4")).string());
        const ProbedClip clip = Probe(path);
        // Empty options leave the choice of encoder to the plug-in, so both codecs are accepted.
        EXPECT_TRUE(clip.codec == "h264" || clip.codec == "mpeg4") << clip.codec;
        EXPECT_EQ(clip.width, c.probed_width);
        EXPECT_EQ(clip.height, c.probed_height);
        EXPECT_EQ(clip.frames, c.frames);
    }
}

TEST_F(LibavExporter, CodecOptionChoosesTheEncoder) {
    ASSERT_TRUE(exporter.Configure(R"({"codec":"mpeg4"})"));
    EXPECT_EQ(Probe(WriteClip("part2", 64, 48, 1, 3)).codec, "mpeg4");
    LogCapture log;
    // An unknown codec is refused by Configure already, before an event could begin.
    EXPECT_FALSE(exporter.Configure(R"({"codec":"vp9"})"));
    EXPECT_NE(
        log.Text().find("error VideoExporter: configure failed: configure: unknown codec 'vp9'"),
        std::string::npos);
}

TEST_F(LibavExporter, FailureOnTheFourthFrameAbortsAndLeavesNoFile) {
    ASSERT_TRUE(exporter.Configure("{}"));
    VideoExporter::Result result;
    const auto stem = (folder / "failed").string();
    ASSERT_TRUE(exporter.BeginEvent(Request(stem, 64, 48, 1), &result));
    // A stride of 192 is exactly 64 * 3, the shortest that holds a row.
    const auto frame = MakeFrame(64, 48, 3, 192, 0);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(exporter.WriteFrame({frame.data(), 192, i / 25.0}));
    EXPECT_FALSE(std::filesystem::exists(stem + ".mp4"))
        << "a clip has its name only once it is complete";
    // The folder is not empty although the clip is not there yet: the unfinished output has
    // another name.
    EXPECT_FALSE(std::filesystem::is_empty(folder.Path()));
    // A stride shorter than a row of 64 BGR pixels is refused.
    EXPECT_FALSE(exporter.WriteFrame({frame.data(), 191, 3 / 25.0}));
    EXPECT_NE(exporter.LastError().find("stride 191"), std::string::npos) << exporter.LastError();
    exporter.AbortEvent();
    EXPECT_FALSE(std::filesystem::exists(stem + ".mp4"));
    // The abort has to remove the unfinished output too.
    EXPECT_TRUE(std::filesystem::is_empty(folder.Path()));
    // The exporter is ready for the next event.
    EXPECT_EQ(Probe(WriteClip("next", 64, 48, 1, 2)).frames, 2);
}

TEST_F(LibavExporter, RefusesRequestsItCannotEncode) {
    ASSERT_TRUE(exporter.Configure("{}"));
    VideoExporter::Result result;
    EXPECT_FALSE(exporter.BeginEvent(Request((folder / "bad").string(), 0, 48, 1), &result));
    EXPECT_EQ(result.error, "begin_event: invalid frame 0x48 color=1");
    EXPECT_FALSE(exporter.BeginEvent(Request("", 64, 48, 1), &result));
    EXPECT_EQ(result.error, "begin_event: no output stem");
    EXPECT_FALSE(
        exporter.BeginEvent(Request((folder / "no/such/folder/x").string(), 64, 48, 1), &result));
    EXPECT_NE(result.error.find("cannot create"), std::string::npos) << result.error;
    // The requests above were refused, so no event is open and a frame has nowhere to go.
    EXPECT_FALSE(exporter.WriteFrame({nullptr, 192, 0}));
    // An event without frames gives no clip.
    ASSERT_TRUE(exporter.BeginEvent(Request((folder / "empty").string(), 64, 48, 0), &result));
    // The begin succeeds, and the lack of frames is reported only at the end.
    EXPECT_FALSE(exporter.EndEvent(&result));
    EXPECT_NE(result.error.find("no frames"), std::string::npos);
    // Neither the refused requests nor the empty event may leave a file behind.
    EXPECT_TRUE(std::filesystem::is_empty(folder.Path()));
}

}  // namespace
