// The camera plug-in adapter: starting and stopping through the plug-in
// table, open options, the live frame path and the detection bundles.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "camera/frame_conversion.h"
#include "camera_fixture.h"

namespace {

using namespace tw::camera_test;
using View = Cam::View;

// The keys that the adapter itself writes into the open options, in the alphabetical order of the
// merged text. The outer braces are left out so that a test can append further keys before closing
// the object. The fps is fixed at 25, so the text fits only cameras made with AtFps(25).
const char* const kBuiltKeys =
    R"("exposure_auto":true,"exposure_ms":10.0,"format":"","fps":25,"gain":0,"gain_auto":true,"height":0,"width":0)";

// Both arguments reach the plug-in by different routes: the rate through the record's fps, the
// options as JSON text that is merged with the keys above.
CamCfg AtFps(int fps, const std::string& options = "{}") {
    CamCfg camera = CameraUnderTest::NamedCamera();
    camera.fps = fps;
    camera.camera_plugin_options = options;
    camera.daytimeDetect = true;
    return camera;
}

TEST(CamPluginStart, OpensWithTheBuiltKeysOverTheCameraOptions) {
    // The options carry a rival fps of 5 and a key the adapter does not know. The record's 25 must
    // win, while "x" must be handed on untouched.
    CameraUnderTest under(AtFps(25, R"({"fps":5,"x":1})"));
    FakeCamera& fake = FakeCamera::Current();
    ASSERT_TRUE(under.cam->Start());
    EXPECT_EQ(fake.last_device, "clip.mp4");
    EXPECT_EQ(fake.last_fps, 25);
    // "x" sorts after "width", which is why it can simply be appended to the built keys here.
    EXPECT_EQ(fake.last_options, std::string("{") + kBuiltKeys + R"(,"x":1})");
    EXPECT_TRUE(under.cam->running.load());
    EXPECT_FLOAT_EQ(under.cam->nominal_fps, 25.0f);
    // The interval is the inverse of the nominal rate, 0.04 s for 25 frames a second, and is what
    // the detection thread paces itself by.
    EXPECT_DOUBLE_EQ(under.cam->frame_interval, 1.0 / 25.0);
    under.cam->Stop(true);
    EXPECT_EQ(fake.stops, 1);
    EXPECT_EQ(fake.closes, 1);
    EXPECT_FALSE(under.cam->running.load());
    EXPECT_EQ(under.cam->detect_thread, nullptr);
    // Stopping twice must be harmless: the close count stays at 1, so the plug-in never sees a
    // second close for one open.
    under.cam->Stop(true);
    EXPECT_EQ(fake.closes, 1);
    // A stop leaves a stop request behind; PrepareStart clears it, and the
    // same context is opened again.
    EXPECT_FALSE(under.cam->Start());
    under.cam->PrepareStart();
    ASSERT_TRUE(under.cam->Start());
    // Two opens for three calls of Start: the refused one in between was turned away before it
    // reached the plug-in.
    EXPECT_EQ(fake.opens, 2);
}

TEST(CamPluginStart, IgnoresCameraOptionsThatAreNoObject) {
    // Declared before the camera, so it also catches what is logged while the camera is being
    // built, and it outlives the camera.
    LogCapture log;
    CameraUnderTest under(AtFps(25, "[1,2]"));
    ASSERT_TRUE(under.cam->Start());
    // The array is dropped as a whole and the start goes on with the built keys alone; bad options
    // cost a warning, not the camera.
    EXPECT_EQ(FakeCamera::Current().last_options, std::string("{") + kBuiltKeys + "}");
    EXPECT_EQ(log.Count("warning CamPlugin: ignoring invalid camera options for 'Roof' "
                        "(type=FAKE): plugin options "
                        "must be a top-level JSON object"),
              1);
}

// The plug-in is told 0 as configured, but pacing divides by the rate, so the adapter uses 30 for
// itself and gets an interval of about 33 ms.
TEST(CamPluginStart, ZeroFpsOpensWithZeroAndPacesAtThirty) {
    CameraUnderTest under(AtFps(0));
    ASSERT_TRUE(under.cam->Start());
    EXPECT_EQ(FakeCamera::Current().last_fps, 0);
    EXPECT_FLOAT_EQ(under.cam->nominal_fps, 30.0f);
    EXPECT_DOUBLE_EQ(under.cam->frame_interval, 1.0 / 30.0);
}

TEST(CamPluginStart, StopRequestedBetweenOpenAndStartClosesOnce) {
    CameraUnderTest under(AtFps(25));
    FakeCamera& fake = FakeCamera::Current();
    // The request arrives while the open is under way, at a fixed point rather than by timing, so
    // the test gives the same result on each run.
    fake.during_open = [&under] { under.cam->RequestStop(); };
    EXPECT_FALSE(under.cam->Start());
    EXPECT_EQ(fake.opens, 1);
    // The start is skipped, since the request is noticed between the two calls, but the device was
    // opened and so has to be closed.
    EXPECT_EQ(fake.starts, 0);
    EXPECT_EQ(fake.closes, 1);
    // With `opened` already false, the Stop below finds nothing left to close.
    EXPECT_FALSE(under.cam->opened.load());
    under.cam->Stop(false);
    EXPECT_EQ(fake.closes, 1);
}

// What the plug-in's open reports after the stop request has come in. A failed and a successful
// open take different ways out of Start, and both must leave nothing behind for the next one.
struct LateRequestCase {
    const char* name;
    int open_status;
};

// A stop request that reaches the plug-in just as its open returns is one
// that no open took: it must not end the open of the next start.
TEST(CamPluginStart, AStopRequestAsTheOpenReturnsLeavesTheNextOpenAlone) {
    const LateRequestCase cases[] = {
        {"the open failed", PLUGIN_STATUS_FAILURE},
        {"the open succeeded", PLUGIN_STATUS_OK},
    };
    for (const LateRequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        CameraUnderTest under(AtFps(25));
        FakeCamera& fake = FakeCamera::Current();
        fake.open_status = c.open_status;
        fake.during_open = [&under] { under.cam->RequestStop(); };
        EXPECT_FALSE(under.cam->Start());
        // The request was passed on to the plug-in once. This is the call whose effect could
        // linger and end a later open.
        EXPECT_EQ(fake.interrupts, 1);

        fake.open_status = PLUGIN_STATUS_OK;
        // Without this the second open would request a stop again and the test would prove
        // nothing.
        fake.during_open = nullptr;
        under.cam->PrepareStart();
        EXPECT_TRUE(under.cam->Start());
        // Both starts reached the plug-in, and the second ran through, so the interrupt of the
        // first did not carry over.
        EXPECT_EQ(fake.opens, 2);
        under.cam->Stop(false);
    }
}

TEST(CamPluginStart, StopRequestedDuringStartStopsTheCamera) {
    CameraUnderTest under(AtFps(25));
    FakeCamera& fake = FakeCamera::Current();
    // Unlike a request during the open, this one comes when the plug-in has begun to start, so
    // stop has to be called as well as close.
    fake.during_start = [&under](CamFrameCallback, void*) { under.cam->RequestStop(); };
    EXPECT_FALSE(under.cam->Start());
    EXPECT_EQ(fake.stops, 1);
    EXPECT_EQ(fake.closes, 1);
    EXPECT_FALSE(under.cam->running.load());
    EXPECT_EQ(under.cam->detect_thread, nullptr);
}

TEST(CamPluginStart, FailingStartClosesAndJoins) {
    LogCapture log;
    CameraUnderTest under(AtFps(25));
    FakeCamera& fake = FakeCamera::Current();
    // Only the start fails here, so the device is open at that moment and the adapter must undo
    // the open by itself.
    fake.start_status = 4;
    EXPECT_FALSE(under.cam->Start());
    EXPECT_EQ(
        log.Count(
            "error CamPlugin: failed to start capture (type=FAKE, status=4, error=fake failure)"),
        1);
    EXPECT_EQ(fake.closes, 1);
    // A capture that never started is not stopped, only closed. In the previous test the start
    // succeeded, and there a stop is expected.
    EXPECT_EQ(fake.stops, 0);
    EXPECT_FALSE(under.cam->running.load());
    EXPECT_EQ(under.cam->detect_thread, nullptr);
}

TEST(CamPluginStart, ReportsTableAndContextProblems) {
    LogCapture log;
    // One table entry serves the whole test and is damaged step by step through this reference.
    // The order matters: each adapter below is built after the change it is meant to meet.
    CameraRegistry::Entry& entry = FakeCamera::Install();
    FakeCamera::Current().create_status = 4;
    MeteorQueue queue;
    CamPlugin without_context(AtFps(25), &queue, StationCfg(), entry, nullptr);
    EXPECT_EQ(log.Count("error CamPlugin: failed to create context (type=FAKE, status=4, error=no "
                        "context made)"),
              1);
    // The constructor only logs the missing context; the object still exists, and each Start
    // reports it anew, hence two lines for two calls.
    EXPECT_FALSE(without_context.Start());
    EXPECT_FALSE(without_context.Start());
    EXPECT_EQ(log.Count("error CamPlugin: no plugin context for type 'FAKE'"), 2);
    // Detect must cope with the missing context too: it logs and returns an empty result instead
    // of using a null pointer.
    EXPECT_TRUE(without_context.Detect(false, {}, nullptr, nullptr).empty());
    EXPECT_EQ(log.Count("error CamPlugin: no context in Detect()"), 1);

    FakeCamera::Current().create_status = 0;
    // Creation works again, so the missing stop entry is the fault to be found. Start checks the
    // table before it opens anything, which the open count of 0 confirms.
    entry.api.stop = nullptr;
    CamPlugin incomplete(AtFps(25), &queue, StationCfg(), entry, nullptr);
    EXPECT_FALSE(incomplete.Start());
    EXPECT_EQ(log.Count("error CamPlugin: plugin 'FAKE' has an incomplete v1 camera table"), 1);
    EXPECT_EQ(FakeCamera::Current().opens, 0);

    // A missing create entry is noticed earlier than a missing stop: the constructor needs it,
    // logs at once and leaves `ctx` null.
    entry.api.create = nullptr;
    CamPlugin no_create(AtFps(25), &queue, StationCfg(), entry, nullptr);
    EXPECT_EQ(log.Count("error CamPlugin: plugin 'FAKE' has no v1 create function"), 1);
    EXPECT_EQ(no_create.ctx, nullptr);
}

TEST(CopyPluginError, CopiesTheTextWhenTheSlotExists) {
    CameraRegistry::Entry& entry = FakeCamera::Install();
    EXPECT_EQ(CopyPluginError(entry, nullptr), "no context made");
    // The entry's address serves merely as a context pointer that is not null. The answer differs
    // from the one above, which shows that the pointer is handed on to the plug-in.
    EXPECT_EQ(CopyPluginError(entry, reinterpret_cast<CamPluginCtx*>(&entry)), "fake failure");
    // Without the slot the function returns an empty text; calling through the null pointer would
    // crash.
    entry.api.get_last_error = nullptr;
    EXPECT_EQ(CopyPluginError(entry, nullptr), "");
}

// Grey frame `index` of the live path: every pixel holds the index.
std::vector<uint8_t> GreyPixels(uint8_t index) {
    // 128 bytes, 16 wide and 8 high without padding, which is why the tests pass a stride of 16.
    return std::vector<uint8_t>(16 * 8, index);
}

// The first pixel of every frame waiting for detection, taken out.
std::vector<int> QueuedFirstPixels(Cam& cam) {
    // Takes frames straight from the queue without NoteFrameDequeued, so the camera's frame and
    // byte counters stay as they were. Don't compare those counters with the queue after calling
    // this.
    std::vector<int> values;
    std::shared_ptr<FrameBundle> bundle;
    while (cam.frame_queue.try_dequeue(bundle)) values.push_back(bundle->Gray8().At<uint8_t>(0, 0));
    return values;
}

TEST(LiveFrames, SkipPassesTheFirstFrameAndThenOneInSkipPlusOne) {
    struct Case {
        uint32_t skip;
        std::vector<int> passed;
    };
    // A skip of 2 passes one frame in three: 0, 3 and 6. The largest 32-bit value is the edge
    // case: skip + 1 in 32 bits would wrap to 0 and could no longer serve as a divisor, yet the
    // first frame alone must pass.
    const Case cases[] = {
        {0, {0, 1, 2, 3, 4, 5, 6, 7}},
        {2, {0, 3, 6}},
        {4294967295u, {0}},
    };
    for (const Case& c : cases) {
        CamCfg camera = AtFps(25);
        camera.skip = c.skip;
        CameraUnderTest under(camera);
        // Set by hand instead of through Start, so no detection thread runs and the frames stay in
        // the queue to be counted.
        under.cam->running = true;
        // Eight frames are as many as the queue holds, so with skip 0 none is lost for lack of
        // room.
        for (uint8_t i = 0; i < 8; ++i) {
            const std::vector<uint8_t> pixels = GreyPixels(i);
            under.cam->OnFrame(pixels.data(), 16, 16, 8, FRAME_PIXEL_FORMAT_GRAY8);
        }
        under.cam->running = false;
        EXPECT_EQ(QueuedFirstPixels(*under.cam), c.passed) << "skip " << c.skip;
    }
}

// A plug-in may still deliver a frame before the start is complete or after a stop. It must reach
// neither the preview nor the detection queue.
TEST(LiveFrames, AreDroppedWhileNotRunning) {
    CameraUnderTest under(AtFps(25));
    const std::vector<uint8_t> pixels = GreyPixels(1);
    under.cam->OnFrame(pixels.data(), 16, 16, 8, FRAME_PIXEL_FORMAT_GRAY8);
    EXPECT_EQ(under.cam->GetFrame(), nullptr);
    EXPECT_EQ(under.cam->frame_q_count.load(), 0u);
}

TEST(LiveFrames, FramesThatCannotDescribeThemselvesAreDropped) {
    // 12288 bytes, far more than a 16 x 8 picture needs in the raw formats tested, so the rows
    // below fail because of their description and not because memory runs out.
    std::vector<uint8_t> pixels(64 * 64 * 3, 50);
    struct Case {
        const char* name;
        const uint8_t* data;
        // `size_or_stride` has two meanings: bytes per row for raw formats, and the byte count of
        // the whole picture for MJPEG.
        int size_or_stride, width, height, format;
    };
    // The strides sit one below the minimum for a width of 16: BGR needs 3 x 16 = 48, UYVY 2 x 16
    // = 32 and grey 16. For MJPEG the same argument is a length, so 0 means that there is nothing
    // to decode.
    const Case cases[] = {
        {"no pixels", nullptr, 48, 16, 8, FRAME_PIXEL_FORMAT_BGR24},
        {"zero width", pixels.data(), 48, 0, 8, FRAME_PIXEL_FORMAT_BGR24},
        {"negative height", pixels.data(), 48, 16, -8, FRAME_PIXEL_FORMAT_BGR24},
        {"BGR stride one short", pixels.data(), 47, 16, 8, FRAME_PIXEL_FORMAT_BGR24},
        {"UYVY stride one short", pixels.data(), 31, 16, 8, FRAME_PIXEL_FORMAT_UYVY},
        {"YUYV negative stride", pixels.data(), -32, 16, 8, FRAME_PIXEL_FORMAT_YUYV},
        {"grey stride one short", pixels.data(), 15, 16, 8, FRAME_PIXEL_FORMAT_GRAY8},
        {"empty MJPEG", pixels.data(), 0, 16, 8, FRAME_PIXEL_FORMAT_MJPEG},
        {"unknown format", pixels.data(), 48, 16, 8, 9},
    };
    for (const Case& c : cases) {
        // Each row is tried on the converter directly and then through OnFrame, which must cope
        // with the null result and leave preview and queue alone.
        EXPECT_EQ(MakePreviewBundle(c.data, c.size_or_stride, c.width, c.height, c.format), nullptr)
            << c.name;
        CameraUnderTest under(AtFps(25));
        under.cam->running = true;
        under.cam->OnFrame(c.data, c.size_or_stride, c.width, c.height, c.format);
        under.cam->running = false;
        EXPECT_EQ(under.cam->GetFrame(), nullptr) << c.name;
        EXPECT_EQ(under.cam->frame_q_count.load(), 0u) << c.name;
    }
    // A stride of 64 where 48 would do is allowed: the extra bytes are padding. The copy gets a
    // stride of its own, a multiple of the SIMD alignment.
    const auto padded = MakePreviewBundle(pixels.data(), 64, 16, 8, FRAME_PIXEL_FORMAT_BGR24);
    ASSERT_NE(padded, nullptr);
    EXPECT_EQ(padded->width, 16);
    EXPECT_EQ(padded->BGR24().stride % static_cast<ptrdiff_t>(SimdAlignment()), 0);
}

TEST(LiveFrames, DownscaleShrinksPreviewAndDetectionFrames) {
    CamCfg camera = AtFps(25);
    camera.downscale = 2.0f;
    CameraUnderTest under(camera);
    // Preference 0 asks for grey. It is set after the camera was built and still takes effect, as
    // the back-end is asked when a frame comes in.
    under.backend->preferred_format = 0;
    std::vector<uint8_t> pixels(1920 * 1080 * 3, 90);
    under.cam->running = true;
    under.cam->OnFrame(pixels.data(), 1920 * 3, 1920, 1080, FRAME_PIXEL_FORMAT_BGR24);
    under.cam->running = false;

    const auto preview = under.cam->GetFrame();
    ASSERT_NE(preview, nullptr);
    EXPECT_EQ(preview->format, FRAME_PIXEL_FORMAT_BGR24);
    // 1920 x 1080 divided by 2 gives 960 x 540. The preview keeps its colour while the detector
    // gets grey, so the two are separate bundles of the same size.
    EXPECT_EQ(preview->width, 960);
    EXPECT_EQ(preview->height, 540);
    std::shared_ptr<FrameBundle> detection;
    ASSERT_TRUE(under.cam->frame_queue.try_dequeue(detection));
    EXPECT_EQ(detection->format, FRAME_PIXEL_FORMAT_GRAY8);
    EXPECT_EQ(detection->Gray8().width, 960u);
    EXPECT_EQ(detection->Gray8().height, 540u);
}

TEST(LiveFrames, WithoutDownscaleThePreviewIsTheDeliveredFrame) {
    CameraUnderTest under(AtFps(25));
    std::vector<uint8_t> pixels(64 * 32 * 3, 90);
    under.cam->running = true;
    under.cam->OnFrame(pixels.data(), 64 * 3, 64, 32, FRAME_PIXEL_FORMAT_BGR24);
    under.cam->running = false;
    const auto preview = under.cam->GetFrame();
    std::shared_ptr<FrameBundle> detection;
    ASSERT_TRUE(under.cam->frame_queue.try_dequeue(detection));
    // No preference and no downscale: the detector shares the preview.
    EXPECT_EQ(detection, preview);
    EXPECT_EQ(preview->width, 64);
}

TEST(DetectBundle, GivesTheBackendItsLayout) {
    // `same_bundle` means that the source itself comes back. `grey` and `bgr` say which layouts
    // are already there when the bundle is handed on, so that no later step has to convert.
    struct Case {
        const char* name;
        bool colour;
        int preferred;
        float downscale;
        bool bgr_source;
        bool same_bundle;
        int format;
        bool grey, bgr;
        size_t width;
    };
    // Preference -1 means none, 0 grey and 1 colour; another number counts as none at full size.
    // Without a preference and with a factor of 0 or 1 the source is passed on as it is. Shrinking
    // by 2 turns 64 into 32 and always needs a new bundle here. A colour camera also gets the
    // layout the detector did not ask for: grey wanted still leaves BGR ready, whereas a grey
    // camera gets the wanted layout alone.
    const Case cases[] = {
        {"no preference, full size", false, -1, 0.0f, true, true, FRAME_PIXEL_FORMAT_BGR24, true,
         true, 64},
        {"colour camera, no preference, full size", true, -1, 1.0f, false, true,
         FRAME_PIXEL_FORMAT_GRAY8, true, false, 64},
        {"grey wanted", false, 0, 0.0f, true, false, FRAME_PIXEL_FORMAT_GRAY8, true, false, 64},
        {"grey wanted by a colour camera", true, 0, 0.0f, true, false, FRAME_PIXEL_FORMAT_GRAY8,
         true, true, 64},
        {"colour wanted", false, 1, 0.0f, false, false, FRAME_PIXEL_FORMAT_BGR24, false, true, 64},
        {"colour wanted by a colour camera", true, 1, 2.0f, false, false, FRAME_PIXEL_FORMAT_BGR24,
         true, true, 32},
        {"colour camera, no preference, shrunk BGR", true, -1, 2.0f, true, false,
         FRAME_PIXEL_FORMAT_BGR24, true, true, 32},
        {"colour camera, no preference, shrunk grey", true, -1, 2.0f, false, false,
         FRAME_PIXEL_FORMAT_GRAY8, true, true, 32},
        {"no preference, shrunk BGR", false, -1, 2.0f, true, false, FRAME_PIXEL_FORMAT_BGR24, false,
         true, 32},
        {"no preference, shrunk grey", false, -1, 2.0f, false, false, FRAME_PIXEL_FORMAT_GRAY8,
         true, false, 32},
        {"another preference, full size", false, 2, 0.0f, false, true, FRAME_PIXEL_FORMAT_GRAY8,
         true, false, 64},
    };
    for (const Case& c : cases) {
        CamCfg camera = AtFps(25);
        camera.color = c.colour;
        camera.downscale = c.downscale;
        CameraUnderTest under(camera);
        under.backend->preferred_format = c.preferred;
        const auto source = c.bgr_source ? PatternBundle(64, 32) : GreyBundle(64, 32, 5);
        const auto built = under.cam->BuildDetectBundle(source);
        ASSERT_NE(built, nullptr) << c.name;
        EXPECT_EQ(built == source, c.same_bundle) << c.name;
        EXPECT_EQ(built->format, c.format) << c.name;
        const FrameBundleMemoryStats stats = built->GetMemoryStats();
        // When the source comes back, its ready flags tell how the test built it and nothing about
        // the method, so they are not compared.
        if (!c.same_bundle) {
            EXPECT_EQ(stats.gray_ready, c.grey) << c.name;
            EXPECT_EQ(stats.bgr_ready, c.bgr) << c.name;
        }
        EXPECT_EQ(static_cast<size_t>(built->width), c.width) << c.name;
    }
    CameraUnderTest under(AtFps(25));
    EXPECT_EQ(under.cam->BuildDetectBundle(nullptr), nullptr);
}

TEST(DownscaleView, ShrinksByTheRoundedFactor) {
    View view(101, 51, View::Gray8);
    // A uniform picture stays at 200 whatever filter shrinks it. It is filled row by row because
    // the stride may be wider than the 101 pixels.
    for (size_t y = 0; y < view.height; ++y) std::memset(view.Row(y), 200, view.width);
    struct Case {
        float factor;
        size_t width, height;
    };
    // Halves round up: 101 / 2 = 50.5 gives 51 and 51 / 2 = 25.5 gives 26. 1.001 rounds back to
    // the full size. For 500 the quotient 0.2 would round to 0, so each side is kept at 1 or more.
    const Case cases[] = {
        {0.0f, 101, 51}, {1.0f, 101, 51}, {2.0f, 51, 26}, {1.001f, 101, 51}, {500.0f, 1, 1}};
    for (const Case& c : cases) {
        const View shrunk = DownscaleView(view, c.factor);
        EXPECT_EQ(shrunk.width, c.width) << c.factor;
        EXPECT_EQ(shrunk.height, c.height) << c.factor;
        // Even a factor that changes nothing returns new memory, so the result stays usable when
        // the source goes away.
        EXPECT_NE(shrunk.data, view.data);
        EXPECT_EQ(shrunk.At<uint8_t>(0, 0), 200) << c.factor;
        EXPECT_EQ(shrunk.stride % static_cast<ptrdiff_t>(SimdAlignment()), 0);
    }
    EXPECT_EQ(CopyView(View()).data, nullptr);
}

TEST(FrameRateMeter, DividesTwentyNineIntervalsByTheirTime) {
    FrameRateMeter meter;
    std::vector<float> rates;
    for (int i = 0; i < 61; ++i) {
        // A rate comes back only from the call that closes a window; the other calls return an
        // empty optional. Thirty frames span 29 intervals, so the result is 29 / (29 x 0.04) = 25.
        if (const auto rate = meter.AddFrame(100.0 + 0.04 * i)) rates.push_back(*rate);
    }
    // Frames 1-30 and 31-60 close two windows; frame 61 opens the third.
    ASSERT_EQ(rates.size(), 2u);
    EXPECT_NEAR(rates[0], 25.0f, 1e-3f);
    EXPECT_NEAR(rates[1], 25.0f, 1e-3f);

    FrameRateMeter stalled;
    // Thirty frames would close a window, but with one and the same time they span zero seconds.
    // No rate is given, where a division would yield infinity.
    for (int i = 0; i < 30; ++i) EXPECT_FALSE(stalled.AddFrame(5.0).has_value());
}

}  // namespace
