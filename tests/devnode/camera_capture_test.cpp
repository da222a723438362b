// The plug-in's table operations and its capture thread over a fake device:
// frames, their description, losses and reconnection.

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "fake_v4l2.h"
#include "plugin_harness.h"

namespace tw::devnode {
namespace {

using namespace std::chrono_literals;
using testing::Camera;
using testing::DiscreteSize;
using testing::Eventually;
using testing::FakeEvent;
using testing::FakeFormat;
using testing::FakeNode;
using testing::FakeStep;
using testing::FakeV4l2;
using testing::FrameRecorder;
using testing::LogLine;
using testing::LogRecorder;

// UYVY packs two pixels into four bytes, so a full 640 x 480 frame takes 614400 bytes and a row
// 1280.
constexpr std::uint32_t kVgaUyvyBytes = 640 * 480 * 2;
// The delay is part of the text, so waiting for this line also checks that the first step of the
// retry schedule, 2 s, was used.
const std::string kLost = "[cam_devnode] capture lost for /dev/video0; reconnecting in 2s";
const std::string kReconnected = "[cam_devnode] reconnected /dev/video0";

// Builds one pixel format with discrete sizes, kept in the order given.
FakeFormat Format(std::uint32_t pixelFormat,
                  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes) {
    FakeFormat format;
    format.pixelFormat = pixelFormat;
    for (const auto& [width, height] : sizes) format.sizes.push_back(DiscreteSize(width, height));
    return format;
}

// A script of `count` identical frame steps, each reporting `bytes` as its used length.
std::vector<FakeStep> Frames(int count, std::uint32_t bytes) {
    return std::vector<FakeStep>(static_cast<size_t>(count), FakeStep{FakeEvent::Frame, bytes});
}

// Member order matters: `log` is built from `api`, so the table has to be declared before it. Each
// test declares its Camera in its own body, so the camera is destroyed before the fake device and
// the recorders it uses.
class CaptureTest : public ::testing::Test {
  protected:
    // 640 x 480 exists in both formats, so a test asking for that size learns from the chosen
    // format alone whether the options were followed.
    void SetUp() override {
        FakeNode& node = fake.AddNode("video0");
        node.formats = {Format(V4L2_PIX_FMT_UYVY, {{640, 480}, {1280, 720}}),
                        Format(V4L2_PIX_FMT_MJPEG, {{1920, 1080}, {640, 480}})};
    }

    const CamPluginApiV1 api = testing::FetchTable();
    FakeV4l2 fake;
    LogRecorder log{api};
    FrameRecorder frames;
};

// The description is compared character by character, so a changed key order or version shows up
// here. The adjacent raw strings join into one line of JSON without a break.
TEST(CameraPlugin, DescribesItselfAndItsTable) {
    EXPECT_STREQ(
        plugin_info(),
        R"({"category":"camera","type":"V4L2","name":"V4L2 Camera","plugin_version":"1.0.0",)"
        R"("api_major":1,"api_minor":2,"min_host_minor":0})");
    const CamPluginApiV1 api = testing::FetchTable();
    // Host and plug-in are built separately and share this struct by layout. Adding, removing or
    // resizing a member changes the size and fails here, before a host could read the wrong slot.
    EXPECT_EQ(api.struct_size, 144u);
    EXPECT_EQ(api.api_minor, 2u);
    EXPECT_EQ(api.scan_file, nullptr);
    EXPECT_EQ(api.describe_options, nullptr);
    // The slots have different function types; casting them to plain pointers lets one loop check
    // them all.
    for (const void* slot :
         {(const void*)api.set_log, (const void*)api.create, (const void*)api.destroy,
          (const void*)api.get_last_error, (const void*)api.open, (const void*)api.close,
          (const void*)api.start, (const void*)api.stop, (const void*)api.list_devices,
          (const void*)api.list_formats, (const void*)api.list_controls,
          (const void*)api.free_string, (const void*)api.get_capture_state}) {
        EXPECT_NE(slot, nullptr);
    }
    // Its open never blocks: nothing to interrupt.
    EXPECT_EQ(api.interrupt_open, nullptr);
}

// Argument errors return 1 and leave a text behind. Without a context there is nowhere to keep it,
// so get_last_error(nullptr) returns the text of the last call that failed without one.
TEST(CameraPlugin, ArgumentChecks) {
    const CamPluginApiV1 api = testing::FetchTable();
    EXPECT_EQ(api.create(nullptr), 1);
    EXPECT_STREQ(api.get_last_error(nullptr), "create output is null");

    Camera camera(api);
    struct Case {
        const char* device;
        std::int32_t width, height, fps;
    };
    // Each case spoils exactly one argument. Zero is not among them: elsewhere a width and height
    // of 0 keep the device's size, and a rate of 0 becomes 30.
    for (const Case& c : {Case{nullptr, 640, 480, 30}, Case{"0", -1, 480, 30},
                          Case{"0", 640, -1, 30}, Case{"0", 640, 480, -1}}) {
        EXPECT_EQ(camera.Open(c.device, c.width, c.height, c.fps, "{}"), 1);
        EXPECT_EQ(camera.LastError(), "invalid open arguments");
    }
    // Here the null frame callback is what makes the call invalid.
    EXPECT_EQ(api.start(camera.ctx(), nullptr, nullptr), 1);
    EXPECT_EQ(camera.LastError(), "invalid start arguments");

    EXPECT_EQ(api.open(nullptr, "0", 640, 480, 30, "{}"), 1);
    EXPECT_STREQ(api.get_last_error(nullptr), "invalid open arguments");
    std::string otherThread = "unset";
    // The text kept for calls without a context belongs to the calling thread, so a new thread
    // finds it empty. It is copied into the string inside that thread, because thread-local
    // storage would not outlive it.
    std::thread([&] { otherThread = api.get_last_error(nullptr); }).join();
    EXPECT_EQ(otherThread, "");

    // These calls have no context to work on; the test passes if they simply return.
    api.stop(nullptr);
    api.close(nullptr);
    api.destroy(nullptr);
    api.free_string(nullptr);
}

// The callback must receive the very addresses the fake handed out, which shows that UYVY frames
// are passed on without a copy. Format 1 goes with a stride, here 640 * 2 = 1280.
TEST_F(CaptureTest, UyvyFramesStraightFromTheDriverBuffers) {
    Camera camera(api);
    ASSERT_EQ(camera.Open("0", 640, 480, 30, R"({"format":"UYVY"})"), 0);
    EXPECT_EQ(camera.LastError(), "");
    fake.Play(Frames(5, kVgaUyvyBytes));
    ASSERT_EQ(camera.Start(frames), 0);
    ASSERT_TRUE(frames.WaitForCount(5, 5s));
    // Stopping first ends the callbacks, so the two lists compared below no longer grow.
    camera.Stop();

    const auto calls = frames.Calls();
    const auto deliveries = fake.Deliveries();
    ASSERT_EQ(calls.size(), 5u);
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].format, 1);
        EXPECT_EQ(calls[i].sizeOrStride, 1280);
        EXPECT_EQ(calls[i].width, 640);
        EXPECT_EQ(calls[i].height, 480);
        EXPECT_EQ(calls[i].data, deliveries[i].data);
    }
    // The wait is bounded at 10 s, so a silent device wakes the capture thread instead of holding
    // it for good.
    EXPECT_EQ(fake.WaitTimeoutMs(), 10000);
    // Comparing the whole list also checks that the rate was requested just once.
    EXPECT_EQ(fake.Node("video0").requestedFps, std::vector<std::uint32_t>{30});
}

// Compressed frames have no stride, so with format 2 the same argument carries the number of bytes
// used, which differs from frame to frame: 12345, then 777.
TEST_F(CaptureTest, MotionJpegFramesCarryTheirByteCount) {
    Camera camera(api);
    ASSERT_EQ(camera.Open("0", 1920, 1080, 30, R"({"format":"MJPEG"})"), 0);
    EXPECT_EQ(fake.Node("video0").pixelFormat, unsigned{V4L2_PIX_FMT_MJPEG});
    fake.Play({{FakeEvent::Frame, 12345}, {FakeEvent::Frame, 777}});
    ASSERT_EQ(camera.Start(frames), 0);
    ASSERT_TRUE(frames.WaitForCount(2, 5s));
    camera.Stop();

    const auto calls = frames.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].format, 2);
    EXPECT_EQ(calls[0].sizeOrStride, 12345);
    EXPECT_EQ(calls[1].sizeOrStride, 777);
    EXPECT_EQ(calls[0].width, 1920);
    EXPECT_EQ(calls[0].height, 1080);
}

// MJPEG needs the exact upper-case spelling; lower case, null options and text that is not JSON
// all fall back to UYVY without failing the open. A rate of 0 is requested as 30.
TEST_F(CaptureTest, FormatChoiceAndFrameRate) {
    struct Case {
        const char* options;
        std::int32_t fps;
        std::uint32_t pixelFormat;
        std::uint32_t requestedFps;
    };
    const Case cases[] = {
        {R"({"format":"MJPEG"})", 15, V4L2_PIX_FMT_MJPEG, 15},
        {R"({"format":"mjpeg"})", 0, V4L2_PIX_FMT_UYVY, 30},
        {nullptr, 25, V4L2_PIX_FMT_UYVY, 25},
        {"not json", 30, V4L2_PIX_FMT_UYVY, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options ? c.options : "(null)");
        FakeNode& node = fake.Node("video0");
        // The node is shared by all cases, so the rate list and the format are wiped; otherwise a
        // value left by the previous case could satisfy the checks.
        node.requestedFps.clear();
        node.pixelFormat = 0;
        Camera camera(api);
        ASSERT_EQ(camera.Open("0", 640, 480, c.fps, c.options), 0);
        EXPECT_EQ(node.pixelFormat, c.pixelFormat);
        EXPECT_EQ(node.requestedFps, std::vector<std::uint32_t>{c.requestedFps});
    }
}

// The host copies stride x height bytes, so a frame is always described with
// the size the driver settled on.
TEST_F(CaptureTest, FramesUseTheNegotiatedSize) {
    struct Case {
        const char* name;
        std::int32_t width, height;
        std::int32_t describedWidth, describedHeight;
    };
    // 0 x 0 leaves the node at the 1280 x 720 it is given below. 1000 x 700 is not on offer and
    // settles on 1280 x 720, the nearer of the two UYVY sizes.
    const Case cases[] = {
        {"device size kept", 0, 0, 1280, 720},
        {"nearest size", 1000, 700, 1280, 720},
        {"asked size", 640, 480, 640, 480},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeNode& node = fake.Node("video0");
        // An earlier case may have changed the current size, and the first case depends on it, so
        // it is set anew every time.
        node.width = 1280;
        node.height = 720;
        FrameRecorder recorded;
        Camera camera(api);
        ASSERT_EQ(camera.Open("0", c.width, c.height, 30, "{}"), 0);
        // The frame must be full for the size settled on, 1280 * 720 * 2 = 1843200 bytes for the
        // larger one, since a shorter UYVY frame would never reach the recorder.
        fake.Play(Frames(1, static_cast<std::uint32_t>(c.describedWidth * c.describedHeight * 2)));
        ASSERT_EQ(camera.Start(recorded), 0);
        ASSERT_TRUE(recorded.WaitForCount(1, 5s));
        camera.Stop();
        const auto call = recorded.Calls().at(0);
        EXPECT_EQ(call.width, c.describedWidth);
        EXPECT_EQ(call.height, c.describedHeight);
        EXPECT_EQ(call.sizeOrStride, c.describedWidth * 2);
    }
}

// A UYVY frame must hold stride x height bytes; even one byte less means it is dropped, as the
// host would otherwise read past the data. A dropped frame does not end the capture: the fourth,
// full again, arrives.
TEST_F(CaptureTest, ShortUyvyFramesAreSkipped) {
    Camera camera(api);
    ASSERT_EQ(camera.Open("0", 640, 480, 30, "{}"), 0);
    fake.Play({{FakeEvent::Frame, kVgaUyvyBytes},
               {FakeEvent::Frame, kVgaUyvyBytes - 1},
               {FakeEvent::Frame, kVgaUyvyBytes / 2},
               {FakeEvent::Frame, kVgaUyvyBytes}});
    ASSERT_EQ(camera.Start(frames), 0);
    // Seeing four deliveries proves that the short frames were really read. The wait for two
    // callbacks that follows is still needed, because the last frame may have been dequeued but
    // not yet handed over.
    ASSERT_TRUE(Eventually([&] { return fake.Deliveries().size() == 4; }));
    ASSERT_TRUE(frames.WaitForCount(2, 5s));
    camera.Stop();
    const auto calls = frames.Calls();
    ASSERT_EQ(calls.size(), 2u);
    // The addresses show which frames got through: the first and the last, not merely any two.
    EXPECT_EQ(calls[0].data, fake.Deliveries()[0].data);
    EXPECT_EQ(calls[1].data, fake.Deliveries()[3].data);
}

// The device argument is a number that completes /dev/video. Whole paths, names, the empty text, a
// path with dots and a signed number are refused before any open is tried, so the fake records no
// path.
TEST_F(CaptureTest, OnlyDeviceNumbersAreOpened) {
    for (const char* device : {"/dev/video0", "video0", "", "0/../0", "-0"}) {
        SCOPED_TRACE(device);
        Camera camera(api);
        EXPECT_EQ(camera.Open(device, 640, 480, 30, "{}"), 4);
        EXPECT_EQ(camera.LastError(), "failed to open camera device");
        EXPECT_TRUE(
            log.Contains(2, std::string("[cam_devnode] Failed to open /dev/video") + device));
        // A failed open leaves nothing to capture from, so start fails too, with a text of its
        // own.
        EXPECT_EQ(camera.Start(frames), 4);
        EXPECT_EQ(camera.LastError(), "failed to start camera capture");
    }
    EXPECT_TRUE(fake.OpenedPaths().empty());
}

// Walks one camera through its states. Code 4 means there is no usable device, code 3 that a
// capture is already running. The idle frames keep the stream going without a script.
TEST_F(CaptureTest, StateRules) {
    fake.SetIdleFrames(kVgaUyvyBytes);
    Camera camera(api);
    EXPECT_EQ(camera.Start(frames), 4);
    EXPECT_EQ(camera.LastError(), "failed to start camera capture");
    ASSERT_EQ(camera.Open("0", 640, 480, 30, "{}"), 0);
    ASSERT_EQ(camera.Start(frames), 0);
    EXPECT_EQ(camera.Start(frames), 3);
    EXPECT_EQ(camera.LastError(), "camera is already running");
    EXPECT_EQ(camera.Open("0", 640, 480, 30, "{}"), 3);
    EXPECT_EQ(camera.LastError(), "camera is already running");

    camera.Stop();
    // A second stop is harmless, and the earlier "already running" text is gone afterwards.
    camera.Stop();
    EXPECT_EQ(camera.LastError(), "");
    EXPECT_EQ(fake.OpenDescriptors(), 1);  // stopped, still open and streaming
    EXPECT_TRUE(fake.Streaming());
    // Counted while nothing runs, so one more frame can only come from the second start.
    const size_t before = frames.Calls().size();
    ASSERT_EQ(camera.Start(frames), 0);  // again on the same device
    ASSERT_TRUE(frames.WaitForCount(before + 1, 5s));

    camera.Close();  // stops the running capture first
    EXPECT_EQ(fake.OpenDescriptors(), 0);
    EXPECT_EQ(fake.MappedBuffers(), 0);
    // Closing takes the camera back to the state before its first open: start fails again until a
    // new open succeeds.
    EXPECT_EQ(camera.Start(frames), 4);
    EXPECT_EQ(camera.Open("0", 640, 480, 30, "{}"), 0);
    EXPECT_EQ(fake.OpenDescriptors(), 1);
    EXPECT_EQ(camera.Open("0", 640, 480, 30, "{}"), 0);  // releases the previous device first
    EXPECT_EQ(fake.OpenDescriptors(), 1);
}

// Three silent waits in a row count as a loss. The fake plays the timeouts without sleeping, or
// three waits of 10 s would far exceed the 5 s allowed here.
TEST_F(CaptureTest, SilenceLeadsToReconnection) {
    Camera camera(api);
    ASSERT_EQ(camera.Open("0", 640, 480, 30, "{}"), 0);
    fake.Play({{FakeEvent::Timeout}, {FakeEvent::Timeout}, {FakeEvent::Timeout}});
    ASSERT_EQ(camera.Start(frames), 0);

    LogLine lost, reconnected;
    ASSERT_TRUE(log.WaitFor(kLost, 1, 5s, &lost));
    EXPECT_EQ(fake.WaitsBeforeFirstRelease(), 3);
    // The device is let go before the delay begins, not just before the next attempt, so no
    // descriptor is held while waiting.
    EXPECT_EQ(fake.OpenDescriptors(), 0);
    ASSERT_TRUE(log.WaitFor(kReconnected, 1, 10s, &reconnected));
    // Slightly less than the nominal 2 s, leaving room for the moments at which the two lines are
    // stamped.
    EXPECT_GE(reconnected.when - lost.when, 1900ms);
    EXPECT_EQ(lost.level, 2);
    EXPECT_EQ(reconnected.level, 2);

    // The schedule starts over after a success: the next loss waits 2 s again.
    ASSERT_TRUE(log.WaitFor(kLost, 2, 5s));
    camera.Stop();
}

// Timeouts and failed reads are counted apart, and either count reaching three is a loss; a failed
// wait is one at once. Failed reads are refused ones, unknown buffer indexes and empty frames. A
// timeout leaves the read count alone, a good frame clears it, and any readable wait clears the
// timeout count.
TEST(CameraCaptureLoss, WhatCountsAsALoss) {
    const CamPluginApiV1 api = testing::FetchTable();
    const FakeStep timeout{FakeEvent::Timeout};
    const FakeStep refused{FakeEvent::DequeueFails};
    const FakeStep badIndex{FakeEvent::BadIndex};
    const FakeStep empty{FakeEvent::Frame, 0};
    const FakeStep frame{FakeEvent::Frame, kVgaUyvyBytes};
    struct Case {
        const char* name;
        std::vector<FakeStep> steps;
        // The number of waits made by the time the device is released, which pins the loss to one
        // step. In the case where a frame clears the failed reads, a count that survived the frame
        // would give 4 instead of 8.
        int waitsAtLoss;
    };
    const Case cases[] = {
        {"three timeouts", {timeout, timeout, timeout}, 3},
        {"a failed wait", {frame, {FakeEvent::WaitError}}, 2},
        {"three refused reads", {refused, refused, refused}, 3},
        {"three reads of unknown buffers", {badIndex, badIndex, badIndex}, 3},
        {"three empty reads", {empty, empty, empty}, 3},
        {"a timeout keeps the failed reads", {refused, refused, timeout, refused}, 4},
        {"a frame clears the failed reads",
         {refused, refused, frame, refused, refused, timeout, timeout, timeout},
         8},
        {"a readable wait clears the timeouts",
         {timeout, timeout, refused, timeout, timeout, timeout},
         6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fake for each case starts the wait count at zero and leaves no steps over from the
        // case before.
        FakeV4l2 local;
        local.AddNode("video0").formats = {Format(V4L2_PIX_FMT_UYVY, {{640, 480}})};
        LogRecorder lines(api);
        FrameRecorder recorded;
        Camera camera(api);
        ASSERT_EQ(camera.Open("0", 640, 480, 30, "{}"), 0);
        local.Play(c.steps);
        local.Play({{FakeEvent::WaitError}});  // ends a case that failed to count a loss
        ASSERT_EQ(camera.Start(recorded), 0);
        ASSERT_TRUE(lines.WaitFor(kLost, 1, 5s));
        // A loss that was not counted would run on into the extra failed wait and give one more
        // than expected, for example 4 instead of 3 after three timeouts.
        EXPECT_EQ(local.WaitsBeforeFirstRelease(), c.waitsAtLoss);
        camera.Stop();
    }
}

// The first retry comes after 2 s and fails because the node cannot be opened; the next delay is
// then 5 s. Stop has to cut that delay short.
TEST_F(CaptureTest, RetriesOnTheScheduleAndStopsPromptlyDuringADelay) {
    Camera camera(api);
    ASSERT_EQ(camera.Open("0", 640, 480, 30, "{}"), 0);
    fake.Play({{FakeEvent::WaitError}});
    // Set after the open, so the running capture still works with its descriptor and only the
    // attempt to reopen fails.
    fake.Node("video0").openable = false;  // unplugged
    ASSERT_EQ(camera.Start(frames), 0);

    ASSERT_TRUE(log.WaitFor(kLost, 1, 5s));
    ASSERT_TRUE(log.WaitFor("[cam_devnode] Failed to open /dev/video0", 1, 10s));
    ASSERT_TRUE(
        log.WaitFor("[cam_devnode] capture lost for /dev/video0; reconnecting in 5s", 1, 5s));
    std::this_thread::sleep_for(1100ms);  // well inside the 5-second delay

    // Waiting the delay out would hold Stop for about 4 s more; a bound at
    // half of that tells the two apart however loaded the machine is.
    const auto stopAsked = std::chrono::steady_clock::now();
    camera.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopAsked, 2s);
    // The last line is still the announcement of the delay: stopping neither hurried another
    // attempt nor logged anything.
    EXPECT_EQ(log.Lines().back().text,
              "[cam_devnode] capture lost for /dev/video0; reconnecting in 5s");
}

// An exception from the host's callback is caught on the capture thread and logged at level 4; if
// it left the thread, it would end the process.
TEST_F(CaptureTest, AThrowingCallbackDoesNotEndCapture) {
    // Static, because a lambda that is to become a plain function pointer cannot capture. It
    // therefore outlives the test and is reset for repeated runs.
    static std::atomic<int> calls{0};
    calls = 0;
    const CamFrameCallback throwing = [](void*, const std::uint8_t*, std::int32_t, std::int32_t,
                                         std::int32_t, std::int32_t) {
        // Only the first call throws, so a count of 2 proves that the frame after the failure was
        // still delivered.
        if (++calls == 1) throw std::runtime_error("host failure");
    };
    Camera camera(api);
    ASSERT_EQ(camera.Open("0", 640, 480, 30, "{}"), 0);
    fake.Play(Frames(2, kVgaUyvyBytes));
    ASSERT_EQ(api.start(camera.ctx(), throwing, nullptr), 0);
    ASSERT_TRUE(Eventually([] { return calls == 2; }));
    camera.Stop();
    EXPECT_TRUE(log.Contains(4, "[cam_devnode] capture error: host failure"));
}

// The callback runs on the capture thread, so a close made there asks that thread to wait for its
// own end. The call must return and leave an error text instead of hanging or ending the process.
TEST_F(CaptureTest, StopFromInsideTheCallbackIsRecordedNotFatal) {
    // Reaches the callback through its user pointer, as a plain function pointer can carry no
    // state.
    struct Hook {
        const CamPluginApiV1* api = nullptr;
        CamPluginCtx* ctx = nullptr;
        // Set after `error` is written and read before it, so the test thread sees the finished
        // text.
        std::atomic<bool> done{false};
        std::string error;
    };
    Camera camera(api);
    Hook hook;
    hook.api = &api;
    hook.ctx = camera.ctx();
    const CamFrameCallback stopping = [](void* user, const std::uint8_t*, std::int32_t,
                                         std::int32_t, std::int32_t, std::int32_t) {
        auto* self = static_cast<Hook*>(user);
        if (self->done) return;
        self->api->close(self->ctx);
        self->error = self->api->get_last_error(self->ctx);
        self->done = true;
    };
    ASSERT_EQ(camera.Open("0", 640, 480, 30, "{}"), 0);
    ASSERT_EQ(api.start(camera.ctx(), stopping, &hook), 0);
    fake.Play(Frames(1, kVgaUyvyBytes));  // only once start has returned
    ASSERT_TRUE(Eventually([&] { return hook.done.load(); }));
    EXPECT_FALSE(hook.error.empty());
    // A close from outside the capture thread still works afterwards and releases the device.
    camera.Close();
    EXPECT_EQ(fake.OpenDescriptors(), 0);
}

}  // namespace
}  // namespace tw::devnode
