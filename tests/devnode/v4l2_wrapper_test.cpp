// The V4L2 device classes over a fake device node: negotiation, buffer
// mapping, zero-copy reads, release, and the read/write and output variants.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fake_v4l2.h"
#include "plugins/cam_devnode/v4l2_access.h"
#include "plugins/cam_devnode/v4l2_mmap_device.h"
#include "tests/support/temp_folder.h"

namespace tw::devnode {
namespace {

using testing::DiscreteSize;
using testing::FakeEvent;
using testing::FakeFormat;
using testing::FakeNode;
using testing::FakeV4l2;

constexpr unsigned int kStreamingCapture = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;

// Fills in sizes but no frame intervals, so the fake refuses interval queries for these formats.
FakeFormat Format(std::uint32_t pixelFormat,
                  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes) {
    FakeFormat format;
    format.pixelFormat = pixelFormat;
    for (const auto& [width, height] : sizes) format.sizes.push_back(DiscreteSize(width, height));
    return format;
}

// Defaults to 30 frames per second and memory mapping. Read-write access lets captures and outputs
// share this builder.
V4L2DeviceParameters Parameters(const char* path, unsigned int format, unsigned int width,
                                unsigned int height, int fps = 30,
                                V4l2IoType ioType = IOTYPE_MMAP) {
    return V4L2DeviceParameters(path, format, width, height, fps, ioType, 1, O_RDWR | O_NONBLOCK);
}

// The fake is a fixture member, so it is installed before the test body runs and outlives the
// devices created there; their release calls still reach it.
class V4l2WrapperTest : public ::testing::Test {
  protected:
    // Returns a reference so that a test can alter the node, which it must do before creating a
    // device on it. The node's current format starts as UYVY at 640 by 480.
    FakeNode& AddCamera() {
        FakeNode& node = fake.AddNode("video0");
        node.formats = {Format(V4L2_PIX_FMT_UYVY, {{640, 480}, {1280, 720}}),
                        Format(V4L2_PIX_FMT_MJPEG, {{1920, 1080}})};
        return node;
    }

    FakeV4l2 fake;
};

TEST_F(V4l2WrapperTest, CaptureStreamsFromCreationWithTenQueuedBuffers) {
    AddCamera();
    auto capture = V4l2Capture::create(Parameters("/dev/video0", V4L2_PIX_FMT_UYVY, 640, 480, 25));
    ASSERT_TRUE(capture);
    EXPECT_TRUE(capture->isReady());
    EXPECT_EQ(capture->getFormat(), V4L2_PIX_FMT_UYVY);
    EXPECT_EQ(capture->getWidth(), 640u);
    EXPECT_EQ(capture->getHeight(), 480u);
    // UYVY takes two bytes per pixel, so 640 * 480 * 2 gives 614400 bytes.
    EXPECT_EQ(capture->getBufferSize(), 640 * 480 * 2);
    EXPECT_EQ(fake.MappedBuffers(), 10);
    EXPECT_EQ(fake.QueuedBuffers(), 10);
    EXPECT_TRUE(fake.Streaming());
    // Comparing the whole list also shows that the rate was requested exactly once.
    EXPECT_EQ(fake.Node("video0").requestedFps, std::vector<std::uint32_t>{25});
}

// A plain TEST, because the fixture would install a second fake beside the one each case creates.
TEST(V4l2WrapperNegotiation, NegotiatesSizeAndFormat) {
    struct Case {
        const char* name;
        unsigned int format;
        unsigned int width, height;
        bool created;
        unsigned int expectedWidth, expectedHeight;
    };
    // A size the device lacks is adjusted, not refused: 1000 by 700 is 280 and 20 away from 1280
    // by 720, but 360 and 220 away from 640 by 480. A missing format is refused outright. MJPEG
    // has a single size, so the zero-width case ends at 1920 although the node starts at 1280.
    const Case cases[] = {
        {"offered size", V4L2_PIX_FMT_UYVY, 640, 480, true, 640, 480},
        {"nearest size is accepted", V4L2_PIX_FMT_UYVY, 1000, 700, true, 1280, 720},
        {"zero keeps the current size", V4L2_PIX_FMT_UYVY, 0, 0, true, 1280, 720},
        {"zero width keeps the current width", V4L2_PIX_FMT_MJPEG, 0, 1080, true, 1920, 1080},
        {"format the device lacks", V4L2_PIX_FMT_YUYV, 640, 480, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeV4l2 local;  // one device per case
        FakeNode& node = local.AddNode("video0");
        node.formats = {Format(V4L2_PIX_FMT_UYVY, {{640, 480}, {1280, 720}}),
                        Format(V4L2_PIX_FMT_MJPEG, {{1920, 1080}})};
        // A current size other than the node's default of 640 by 480 makes the zero-size case
        // meaningful: 1280 by 720 can only come from the device's own state.
        node.width = 1280;
        node.height = 720;
        auto capture = V4l2Capture::create(Parameters("/dev/video0", c.format, c.width, c.height));
        ASSERT_EQ(static_cast<bool>(capture), c.created);
        if (capture) {
            EXPECT_EQ(capture->getFormat(), c.format);
            EXPECT_EQ(capture->getWidth(), c.expectedWidth);
            EXPECT_EQ(capture->getHeight(), c.expectedHeight);
        } else {
            // The node was opened in order to negotiate, so a refusal must also close it.
            EXPECT_EQ(local.OpenDescriptors(), 0);
        }
    }
}

TEST(V4l2WrapperNegotiation, MotionJpegOnAYuyvOnlyDeviceGivesNoCapture) {
    FakeV4l2 fake;
    FakeNode& node = fake.AddNode("video0");
    node.formats = {Format(V4L2_PIX_FMT_YUYV, {{640, 480}})};
    node.pixelFormat = V4L2_PIX_FMT_YUYV;
    EXPECT_FALSE(V4l2Capture::create(Parameters("/dev/video0", V4L2_PIX_FMT_MJPEG, 640, 480)));
    EXPECT_EQ(fake.OpenDescriptors(), 0);
    // The refusal comes before any buffer is requested, so there is none to give back.
    EXPECT_EQ(fake.Requests(VIDIOC_REQBUFS), 0);
}

TEST(V4l2WrapperBuffers, MapsOnlyWhatTheDriverGrantsUpToTen) {
    // Each pair is the driver's grant and the expected mapping. A grant of 4 is used whole, while
    // a grant of 12 is cut to 10 and the two extra buffers are neither mapped nor queued.
    for (const auto& [granted, mapped] :
         {std::pair{4u, 4}, std::pair{10u, 10}, std::pair{12u, 10}}) {
        SCOPED_TRACE(granted);
        FakeV4l2 fake;
        FakeNode& node = fake.AddNode("video0");
        node.formats = {Format(V4L2_PIX_FMT_UYVY, {{640, 480}})};
        node.grantedBuffers = granted;
        auto capture = V4l2Capture::create(Parameters("/dev/video0", V4L2_PIX_FMT_UYVY, 640, 480));
        ASSERT_TRUE(capture);
        EXPECT_EQ(fake.MappedBuffers(), mapped);
        EXPECT_EQ(fake.QueuedBuffers(), mapped);
    }
}

TEST(V4l2WrapperNegotiation, RefusesDevicesLackingCaptureOrStreaming) {
    // Three ways to fall short: capture without streaming, streaming without capture, and an
    // output device that streams. Both bits are needed for mapped capture.
    for (unsigned int capabilities :
         {unsigned{V4L2_CAP_VIDEO_CAPTURE}, unsigned{V4L2_CAP_STREAMING},
          unsigned{V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING}}) {
        SCOPED_TRACE(capabilities);
        FakeV4l2 local;
        FakeNode& node = local.AddNode("video0");
        node.formats = {Format(V4L2_PIX_FMT_UYVY, {{640, 480}})};
        node.capabilities = capabilities;
        EXPECT_FALSE(V4l2Capture::create(Parameters("/dev/video0", V4L2_PIX_FMT_UYVY, 640, 480)));
        EXPECT_EQ(local.OpenDescriptors(), 0);
    }
}

// Checks the state left behind, not the order of the steps: streaming off, no mapping and no open
// descriptor.
TEST_F(V4l2WrapperTest, DeletingTheCaptureStopsUnmapsAndCloses) {
    AddCamera();
    auto capture = V4l2Capture::create(Parameters("/dev/video0", V4L2_PIX_FMT_UYVY, 640, 480));
    ASSERT_TRUE(capture);
    capture.reset();
    EXPECT_FALSE(fake.Streaming());
    EXPECT_EQ(fake.MappedBuffers(), 0);
    EXPECT_EQ(fake.OpenDescriptors(), 0);
    EXPECT_EQ(fake.Requests(VIDIOC_REQBUFS), 2);  // ten buffers, then none
}

TEST_F(V4l2WrapperTest, StoppingTwiceOnlyRepeatsStreamOffAndRelease) {
    AddCamera();
    // Uses the mapped device directly so that stop() can be called twice on an object that is
    // still alive.
    V4l2MmapDevice device(Parameters("/dev/video0", V4L2_PIX_FMT_UYVY, 640, 480),
                          V4L2_BUF_TYPE_VIDEO_CAPTURE);
    ASSERT_TRUE(device.init(kStreamingCapture));
    EXPECT_TRUE(device.stop());
    EXPECT_EQ(device.getBufferCount(), 0u);
    // The counts are taken after the first stop, so the checks below measure the second stop
    // alone, whatever init() requested.
    const int streamOffs = fake.Requests(VIDIOC_STREAMOFF);
    const int releases = fake.Requests(VIDIOC_REQBUFS);
    EXPECT_TRUE(device.stop());
    EXPECT_EQ(fake.Requests(VIDIOC_STREAMOFF), streamOffs + 1);
    EXPECT_EQ(fake.Requests(VIDIOC_REQBUFS), releases + 1);
    EXPECT_FALSE(device.isReady());
}

TEST_F(V4l2WrapperTest, CallbackReadHandsOverTheDriverBufferAndQueuesItBack) {
    AddCamera();
    auto capture = V4l2Capture::create(Parameters("/dev/video0", V4L2_PIX_FMT_UYVY, 640, 480));
    ASSERT_TRUE(capture);
    // One scripted step is used up by one wait, so isReadable() has to come before read(); the
    // wait decides what the dequeue will find.
    fake.Play({{FakeEvent::Frame, 1000}});
    timeval limit{10, 0};
    ASSERT_EQ(capture->isReadable(&limit), 1);
    // The timeval of 10 seconds and 0 microseconds must reach the wait as 10 * 1000 milliseconds.
    EXPECT_EQ(fake.WaitTimeoutMs(), 10000);

    const unsigned char* seen = nullptr;
    size_t seenBytes = 0;
    // Neither expected count is negative, so -1 would reveal a callback that never ran.
    int queuedDuringCallback = -1;
    const size_t read = capture->read([&](const unsigned char* data, size_t bytes) {
        seen = data;
        seenBytes = bytes;
        // Sampled inside the callback, when one of the ten buffers is out of the queue, leaving
        // nine. It is queued again by the time read() returns, so the data pointer is good only
        // during the callback.
        queuedDuringCallback = fake.QueuedBuffers();
    });
    EXPECT_EQ(read, 1000u);
    EXPECT_EQ(seenBytes, 1000u);
    ASSERT_EQ(fake.Deliveries().size(), 1u);
    EXPECT_EQ(seen, fake.Deliveries()[0].data);  // no copy in between
    EXPECT_EQ(queuedDuringCallback, 9);
    EXPECT_EQ(fake.QueuedBuffers(), 10);
}

TEST_F(V4l2WrapperTest, ReadOutcomes) {
    AddCamera();
    auto capture = V4l2Capture::create(Parameters("/dev/video0", V4L2_PIX_FMT_UYVY, 640, 480));
    ASSERT_TRUE(capture);
    const auto ignore = [](const unsigned char*, size_t) {};
    timeval limit{10, 0};

    // The two waits below use up both steps, leaving the script empty for the next one. A timeout
    // gives 0 and a failed wait a negative value, so callers can tell them apart.
    fake.Play({{FakeEvent::Timeout}, {FakeEvent::WaitError}});
    EXPECT_EQ(capture->isReadable(&limit), 0);
    EXPECT_LT(capture->isReadable(&limit), 0);

    fake.Play({{FakeEvent::DequeueFails},
               {FakeEvent::BadIndex},
               {FakeEvent::Frame, 0},
               {FakeEvent::Frame, 600}});
    ASSERT_EQ(capture->isReadable(&limit), 1);
    // A refused dequeue is an I/O failure, unlike the two reads that follow, which return 0
    // because there is no usable data.
    EXPECT_EQ(capture->read(ignore), kIoFailed);
    ASSERT_EQ(capture->isReadable(&limit), 1);
    // The dequeue succeeds here but names a buffer that was never granted, so it must not be used
    // to look up a mapping.
    EXPECT_EQ(capture->read(ignore), 0u);
    ASSERT_EQ(capture->isReadable(&limit), 1);
    // An empty frame is valid and also reads as 0 bytes.
    EXPECT_EQ(capture->read(ignore), 0u);

    // The frame holds 600 bytes and this array 256, so the read must stop at 256. Starting from
    // zeros, a nonzero first byte shows that data was really copied.
    unsigned char copy[256] = {};
    ASSERT_EQ(capture->isReadable(&limit), 1);
    EXPECT_EQ(capture->read(copy, sizeof copy), sizeof copy);  // at most what the caller can take
    EXPECT_NE(copy[0], 0);
}

TEST_F(V4l2WrapperTest, OnlyCharacterDevicesAreOpened) {
    FakeNode& node = AddCamera();
    node.characterDevice = false;
    // This path exists but is no character device, while the next one does not exist. The empty
    // list of opened paths shows that both are turned down without an open call.
    EXPECT_FALSE(V4l2Capture::create(Parameters("/dev/video0", V4L2_PIX_FMT_UYVY, 640, 480)));
    EXPECT_FALSE(V4l2Capture::create(Parameters("/dev/video7", V4L2_PIX_FMT_UYVY, 640, 480)));
    EXPECT_TRUE(fake.OpenedPaths().empty());
}

// No fake is installed here, so the calls reach the real file system. An open that created or
// truncated files would show up in the checks at the end.
TEST(V4l2WrapperFiles, RegularFilesAndMissingPathsAreNeitherOpenedNorCreated) {
    const tw::test::TempFolder folder;
    const std::filesystem::path regular = folder / "video0";
    // The temporary stream closes at the end of this statement, so the time read next already
    // includes the write.
    std::ofstream(regular) << "keep me";
    const auto writtenAt = std::filesystem::last_write_time(regular);
    const std::filesystem::path missing = folder / "video1";

    // Both I/O types are tried, for capture and output alike, since the path check must not depend
    // on how data is moved.
    for (V4l2IoType ioType : {IOTYPE_MMAP, IOTYPE_READWRITE}) {
        EXPECT_FALSE(V4l2Capture::create(
            Parameters(regular.c_str(), V4L2_PIX_FMT_UYVY, 640, 480, 30, ioType)));
        EXPECT_FALSE(V4l2Output::create(
            Parameters(regular.c_str(), V4L2_PIX_FMT_UYVY, 640, 480, 30, ioType)));
        EXPECT_FALSE(V4l2Capture::create(
            Parameters(missing.c_str(), V4L2_PIX_FMT_UYVY, 640, 480, 30, ioType)));
        EXPECT_FALSE(V4l2Output::create(
            Parameters(missing.c_str(), V4L2_PIX_FMT_UYVY, 640, 480, 30, ioType)));
    }
    std::string content;
    std::getline(std::ifstream(regular), content);
    EXPECT_EQ(content, "keep me");
    // The unchanged time catches a rewrite with the same bytes, which the content check would
    // miss.
    EXPECT_EQ(std::filesystem::last_write_time(regular), writtenAt);
    EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST(V4l2WrapperReadWrite, UsesPlainReadsWhenTheDeviceOffersThem) {
    for (bool offersReadWrite : {true, false}) {
        SCOPED_TRACE(offersReadWrite);
        FakeV4l2 fake;
        FakeNode& node = fake.AddNode("video0");
        node.formats = {Format(V4L2_PIX_FMT_UYVY, {{640, 480}})};
        // Each round offers just one transfer method. In the second the device can only stream,
        // and asking for plain reads must fail instead of falling back to mapping.
        node.capabilities =
            V4L2_CAP_VIDEO_CAPTURE | (offersReadWrite ? V4L2_CAP_READWRITE : V4L2_CAP_STREAMING);
        auto capture = V4l2Capture::create(
            Parameters("/dev/video0", V4L2_PIX_FMT_UYVY, 640, 480, 30, IOTYPE_READWRITE));
        ASSERT_EQ(static_cast<bool>(capture), offersReadWrite);
        if (!capture) continue;
        unsigned char bytes[64] = {};
        EXPECT_EQ(capture->read(bytes, sizeof bytes), sizeof bytes);
        // The callback form lends out a mapped driver buffer. Plain reads have none to lend, so it
        // fails even though the copying read above works.
        EXPECT_EQ(capture->read([](const unsigned char*, size_t) {}), kIoFailed);
        EXPECT_EQ(fake.Requests(VIDIOC_REQBUFS), 0);
    }
}

TEST_F(V4l2WrapperTest, OutputWritesWholeAndPartialFrames) {
    FakeNode& node = AddCamera();
    // Set through the reference before the output is created, since the default capabilities
    // describe a capture device.
    node.capabilities = V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING;
    auto output = V4l2Output::create(Parameters("/dev/video0", V4L2_PIX_FMT_UYVY, 640, 480));
    ASSERT_TRUE(output);

    const unsigned char whole[] = {1, 2, 3, 4, 5};
    EXPECT_EQ(output->write(whole, sizeof whole), sizeof whole);

    // A partial write must be opened before data or an end is accepted, and a second start is
    // refused while one is in progress. These refusals must leave nothing in the output.
    EXPECT_EQ(output->writePartial(whole, 2), 0u);  // nothing in progress
    EXPECT_FALSE(output->endPartialWrite());
    ASSERT_TRUE(output->startPartialWrite());
    EXPECT_FALSE(output->startPartialWrite());
    EXPECT_EQ(output->writePartial(whole, 2), 2u);
    // Continues at offset 2, so the pieces of 2 and 3 bytes fill one buffer with all five.
    EXPECT_EQ(output->writePartial(whole + 2, 3), 3u);
    EXPECT_TRUE(output->endPartialWrite());

    // Two entries, not three: the partial write is queued once, when it ends, and looks just like
    // the whole write before it.
    const std::vector<std::vector<unsigned char>> expected = {{1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}};
    EXPECT_EQ(fake.Outputs(), expected);
}

TEST(V4l2Fourcc, ConvertsBetweenCodesAndText) {
    EXPECT_EQ(V4l2Device::fourcc("MJPG"), unsigned{V4L2_PIX_FMT_MJPEG});
    EXPECT_EQ(V4l2Device::fourcc(V4L2_PIX_FMT_UYVY), "UYVY");
    // The first character takes the lowest byte: 'Y' is 0x59 and 'U' is 0x55 shifted left by 8,
    // giving 0x5559. The unused upper bytes stay zero and are dropped when converting back to
    // text.
    EXPECT_EQ(V4l2Device::fourcc("YU"), 0x5559u);
    EXPECT_EQ(V4l2Device::fourcc(0x5559u), "YU");
    // A null text gives code 0 and is not read.
    EXPECT_EQ(V4l2Device::fourcc(static_cast<const char*>(nullptr)), 0u);
}

}  // namespace
}  // namespace tw::devnode
