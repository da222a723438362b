// The device, format and control listings, byte for byte, over fake nodes.

#include <gtest/gtest.h>

#include "fake_v4l2.h"
#include "plugin_harness.h"
#include "plugins/cam_devnode/json_text.h"

namespace tw::devnode {
namespace {

using testing::DiscreteInterval;
using testing::DiscreteSize;
using testing::FakeControl;
using testing::FakeFormat;
using testing::FakeNode;
using testing::FakeV4l2;
using testing::Listing;
using testing::RunListing;
using testing::StepwiseInterval;
using testing::StepwiseSize;

// A fresh fake is installed before the body of a test runs and removed after it, so nodes and
// counters do not leak between tests. A test on this fixture cannot build a second FakeV4l2,
// because its constructor throws while another one exists.
class ListingTest : public ::testing::Test {
  protected:
    const CamPluginApiV1 api = testing::FetchTable();
    FakeV4l2 fake;
};

TEST_F(ListingTest, NoVideoNodesGiveTheEmptyArray) {
    fake.AddDirectoryEntry("null");
    fake.AddDirectoryEntry("tty0");
    const auto result = RunListing(api, Listing::Devices);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.text, "[]");
    EXPECT_EQ(result.error, "");
}

// The folder itself fails to open although video0 is in it, and the listing still reports success.
// Compare the format and control listings, where a device that cannot be reached gives status 4.
TEST_F(ListingTest, UnreadableDevFolderGivesTheEmptyArray) {
    fake.AddNode("video0");
    fake.SetDevUnreadable();
    const auto result = RunListing(api, Listing::Devices);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.text, "[]");
}

TEST_F(ListingTest, DevicesInNumericOrderWithTheirNames) {
    // The fake hands out directory entries in the order they were added, so 10 comes before 1 and
    // 0 here. The expected order 0, 1, 3, 10 needs a sort by number, since a sort by text would
    // put 10 before 3.
    FakeNode& ten = fake.AddNode("video10");
    ten.card = "Cam";
    ten.bus = "usb-1";
    FakeNode& one = fake.AddNode("video1");
    // With neither a card nor a bus text, the expected name falls back to the device path.
    one.card = "";
    one.bus = "";
    FakeNode& zero = fake.AddNode("video0");
    // The quote, the backslash and the control byte 0x1b each need a JSON escape, so the card text
    // must pass through escaping before it reaches the listing.
    zero.card = "Say \"hi\" \\ \x1b";
    zero.bus = std::string(32, 'b');  // fills the field without a terminator
    FakeNode& metadata = fake.AddNode("video2");
    // With V4L2_CAP_DEVICE_CAPS set, the capabilities field describes the whole device and
    // deviceCaps this node alone. Both video2 and video3 claim capture in the first field, but
    // video2 has only metadata in the second and must be left out.
    metadata.capabilities = V4L2_CAP_DEVICE_CAPS | V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE;
    metadata.deviceCaps = V4L2_CAP_META_CAPTURE;
    FakeNode& captureNode = fake.AddNode("video3");
    captureNode.capabilities =
        V4L2_CAP_DEVICE_CAPS | V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE;
    captureNode.deviceCaps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
    captureNode.card = "Main";
    // This node opens and answers the capability query, but it has no capture bit, so it is
    // counted in the six queries below and missing from the listing.
    fake.AddNode("video4").capabilities = V4L2_CAP_VIDEO_OUTPUT;
    fake.AddNode("video5").characterDevice = false;
    fake.AddNode("video6").openable = false;
    // None of these is "video" followed by digits alone up to the end of the name, so none may
    // appear as a device.
    for (const char* other : {"video", "video-x", "video1a", "xvideo1", "media0"})
        fake.AddDirectoryEntry(other);

    const auto result = RunListing(api, Listing::Devices);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.text,
              "[{\"id\":\"0\",\"name\":\"Say \\\"hi\\\" \\\\ \\u001b (" + std::string(32, 'b') +
                  ")\"},{\"id\":\"1\",\"name\":\"/dev/video1\"},{\"id\":\"3\",\"name\":\"Main\"},"
                  "{\"id\":\"10\",\"name\":\"Cam (usb-1)\"}]");
    EXPECT_EQ(fake.OpenDescriptors(), 0);
    // The six are video0, 1, 2, 3, 4 and 10.
    EXPECT_EQ(fake.Requests(VIDIOC_QUERYCAP), 6);  // never for the regular file or the closed node
}

FakeFormat Format(std::uint32_t pixelFormat) {
    FakeFormat format;
    format.pixelFormat = pixelFormat;
    return format;
}

// Registers a discrete size together with its intervals. The fake looks intervals up by the exact
// width and height, so a size pushed without this helper has no entry and its first interval query
// fails with EINVAL.
void AddSize(FakeFormat& format, std::uint32_t width, std::uint32_t height,
             testing::FakeIntervals intervals) {
    format.sizes.push_back(DiscreteSize(width, height));
    format.intervals[{width, height}] = std::move(intervals);
}

// YUYV offers the largest size but is expected to be left out, as the listing carries MJPEG and
// UYVY modes. The 1/15 interval is given before 1/30, so the 30 fps mode comes first only if the
// rates are sorted.
TEST_F(ListingTest, FormatsLargestAndFastestFirst) {
    FakeFormat yuyv = Format(V4L2_PIX_FMT_YUYV);
    AddSize(yuyv, 3840, 2160, {DiscreteInterval(1, 30)});
    FakeFormat uyvy = Format(V4L2_PIX_FMT_UYVY);
    AddSize(uyvy, 640, 480, {DiscreteInterval(1, 30)});
    FakeFormat mjpeg = Format(V4L2_PIX_FMT_MJPEG);
    AddSize(mjpeg, 1920, 1080, {DiscreteInterval(1, 15), DiscreteInterval(1, 30)});
    fake.AddNode("video0").formats = {yuyv, uyvy, mjpeg};

    const auto result = RunListing(api, Listing::Formats, "0");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.text, R"([{"width":1920,"height":1080,"fps":30,"format":"MJPEG"},)"
                           R"({"width":1920,"height":1080,"fps":15,"format":"MJPEG"},)"
                           R"({"width":640,"height":480,"fps":30,"format":"UYVY"}])");
    EXPECT_EQ(fake.OpenDescriptors(), 0);
}

TEST_F(ListingTest, FormatSizesRatesAndTies) {
    FakeFormat uyvy = Format(V4L2_PIX_FMT_UYVY);
    // Rates are the inverse of the interval, rounded to whole frames: 30000/1001 is 29.97 and
    // becomes 30. It then equals the 1/30 entry, so 1280x720 is expected once at 30 and once at
    // 10.
    AddSize(uyvy, 1280, 720,
            {DiscreteInterval(1, 30), DiscreteInterval(1001, 30000), DiscreteInterval(1, 10)});
    AddSize(uyvy, 800, 600, {});  // no interval information
    // No interval entry exists for this size at all, while 800x600 has an empty one. Both are
    // expected with a rate of 30.
    uyvy.sizes.push_back(DiscreteSize(1024, 768));
    // A size with a zero side gives no mode, even though its interval is valid.
    AddSize(uyvy, 0, 480, {DiscreteInterval(1, 30)});
    // Neither interval yields a rate, one for its zero numerator and the other for its zero
    // denominator. The size is still listed, once, at 30.
    AddSize(uyvy, 320, 240, {DiscreteInterval(0, 30), DiscreteInterval(1, 0)});
    AddSize(uyvy, 160, 120, {DiscreteInterval(1, 60)});
    FakeFormat mjpeg = Format(V4L2_PIX_FMT_MJPEG);
    // A size range contributes its two corners, 160x120 and 2560x1440, and nothing between them.
    mjpeg.sizes.push_back(StepwiseSize(160, 120, 2560, 1440));
    mjpeg.sizes.push_back(DiscreteSize(1600, 1200));  // never asked: a range ends the sizes
    // An interval range likewise contributes its two ends: 1/60 gives 60 fps and 1/5 gives 5.
    mjpeg.intervals[{160, 120}] = {StepwiseInterval({1, 60}, {1, 5})};
    // The end 2/15 means 7.5 fps, which is expected as 8, so halves round up.
    mjpeg.intervals[{2560, 1440}] = {StepwiseInterval({1, 15}, {2, 15})};
    fake.AddNode("video0").formats = {uyvy, mjpeg};

    const auto result = RunListing(api, Listing::Formats, "video0");
    EXPECT_EQ(result.status, 0);
    // Larger sizes come first, then higher rates, and the format breaks a tie. At 160x120 and 60
    // fps MJPEG precedes UYVY although the node reports UYVY first, and the 5 fps MJPEG mode
    // follows both.
    EXPECT_EQ(result.text, R"([{"width":2560,"height":1440,"fps":15,"format":"MJPEG"},)"
                           R"({"width":2560,"height":1440,"fps":8,"format":"MJPEG"},)"
                           R"({"width":1280,"height":720,"fps":30,"format":"UYVY"},)"
                           R"({"width":1280,"height":720,"fps":10,"format":"UYVY"},)"
                           R"({"width":1024,"height":768,"fps":30,"format":"UYVY"},)"
                           R"({"width":800,"height":600,"fps":30,"format":"UYVY"},)"
                           R"({"width":320,"height":240,"fps":30,"format":"UYVY"},)"
                           R"({"width":160,"height":120,"fps":60,"format":"MJPEG"},)"
                           R"({"width":160,"height":120,"fps":60,"format":"UYVY"},)"
                           R"({"width":160,"height":120,"fps":5,"format":"MJPEG"}])");
}

// A usable capture node with nothing suitable to offer is a success with an empty array, not the
// status 4 of a device that cannot be listed.
TEST_F(ListingTest, DeviceWithoutEitherFormatListsNoModes) {
    FakeFormat yuyv = Format(V4L2_PIX_FMT_YUYV);
    AddSize(yuyv, 640, 480, {DiscreteInterval(1, 30)});
    fake.AddNode("video0").formats = {yuyv};
    const auto result = RunListing(api, Listing::Formats, "0");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.text, "[]");
}

TEST_F(ListingTest, DeviceTextsNamingTheSameNode) {
    FakeFormat uyvy = Format(V4L2_PIX_FMT_UYVY);
    AddSize(uyvy, 640, 480, {DiscreteInterval(1, 30)});
    fake.AddNode("video0").formats = {uyvy};
    const std::string expected = R"([{"width":640,"height":480,"fps":30,"format":"UYVY"}])";
    for (const char* device : {"0", "video0", "/dev/video0"}) {
        SCOPED_TRACE(device);
        const auto result = RunListing(api, Listing::Formats, device);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.text, expected);
    }
}

// A device text must be a number, "video" and a number, or "/dev/video" and a number, with nothing
// before, between or after. Paths that the kernel would resolve to the same node, such as
// "/dev/../dev/video0", are refused as well.
TEST_F(ListingTest, OtherDeviceTextsReachNoFile) {
    fake.AddNode("video0");
    for (const char* device :
         {"", "/dev/../dev/video0", "/dev/video0/..", "/dev/null", "/etc/passwd", "video", "0x",
          " 0", "-1", "/dev/video/dev/video0", "videovideo0", "../video0"}) {
        SCOPED_TRACE(device);
        for (Listing listing : {Listing::Formats, Listing::Controls}) {
            const auto result = RunListing(api, listing, device);
            EXPECT_EQ(result.status, 4);
            EXPECT_FALSE(result.hasText);
            EXPECT_EQ(result.error, listing == Listing::Formats
                                        ? "failed to enumerate camera formats"
                                        : "failed to enumerate camera controls");
        }
    }
    // The status alone would not prove this, because the fake also fails an open of an unknown
    // path. It records the path before looking it up, so an empty record shows that open was not
    // called.
    EXPECT_TRUE(fake.OpenedPaths().empty());
}

TEST_F(ListingTest, NodesThatCannotBeListed) {
    fake.AddNode("video0").characterDevice = false;
    // An output node has no formats to capture, so that listing fails, but its controls can still
    // be read and that listing succeeds. For video9 no node exists.
    fake.AddNode("video1").capabilities = V4L2_CAP_VIDEO_OUTPUT;
    fake.AddNode("video2").openable = false;
    struct Case {
        const char* device;
        Listing listing;
        int status;
    };
    const Case cases[] = {
        {"0", Listing::Formats, 4},  {"0", Listing::Controls, 4}, {"1", Listing::Formats, 4},
        {"1", Listing::Controls, 0}, {"2", Listing::Formats, 4},  {"2", Listing::Controls, 4},
        {"9", Listing::Formats, 4},  {"9", Listing::Controls, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.device) +
                     (c.listing == Listing::Formats ? " formats" : " controls"));
        const auto result = RunListing(api, c.listing, c.device);
        EXPECT_EQ(result.status, c.status);
        // Text is handed out exactly when the call succeeds.
        EXPECT_EQ(result.hasText, c.status == 0);
    }
    // Video1 is listed twice but queried once, so one of its two listings does without the
    // capability query.
    EXPECT_EQ(fake.Requests(VIDIOC_QUERYCAP), 1);  // the output node only; never the regular file
    EXPECT_EQ(fake.OpenDescriptors(), 0);
}

// Sets the range and values. The type, the flags and the readable, writable and queryable switches
// keep the defaults of FakeControl until a test changes them.
FakeControl Control(std::int32_t minimum, std::int32_t maximum, std::int32_t step,
                    std::int32_t defaultValue, std::int32_t value) {
    FakeControl control;
    control.minimum = minimum;
    control.maximum = maximum;
    control.step = step;
    control.defaultValue = defaultValue;
    control.value = value;
    return control;
}

std::string ControlText(const char* name, const char* body) {
    return std::string("\"") + name + "\":{" + body + "}";
}

// A plain TEST instead of the fixture, because each case creates its own fake and two may not
// exist together.
TEST(ControlListing, ControlsByteForByte) {
    const CamPluginApiV1 api = testing::FetchTable();
    struct Case {
        const char* name;
        std::map<std::uint32_t, FakeControl> controls;
        const char* exposure;
        const char* gain;
    };
    // Entry 1 is manual exposure and entry 3 aperture priority, an automatic mode. The range 0 to
    // 3 also covers 0 and 2, but the fake rejects those in VIDIOC_QUERYMENU, so support has to be
    // found by asking for single entries.
    FakeControl menu = Control(0, 3, 1, 3, 1);
    menu.type = V4L2_CTRL_TYPE_MENU;
    menu.menuEntries = {1, 3};
    FakeControl manualOnlyMenu = menu;
    manualOnlyMenu.menuEntries = {1};
    // Reading the current value fails with EIO, and the listing is expected to show the default in
    // its place: 156 becomes 15.6 for both.
    FakeControl unreadable = Control(1, 5000, 50, 156, 0);
    unreadable.readable = false;
    FakeControl disabled = Control(0, 255, 1, 0, 0);
    disabled.flags = V4L2_CTRL_FLAG_DISABLED;
    // A missing control still gets its full set of keys, with step 1 and its unit, so the shape of
    // the listing does not depend on the device.
    const char* kNoExposure =
        R"("supported":false,"min":0,"max":0,"step":1,"default":0,"value":0,"auto_supported":false,)"
        R"("manual_supported":false,"auto":false,"unit":"ms")";
    const char* kNoGain =
        R"("supported":false,"min":0,"max":0,"step":1,"default":0,"value":0,"auto_supported":false,)"
        R"("manual_supported":false,"auto":false,"unit":"raw")";
    // V4L2 counts absolute exposure in units of 100 microseconds, so raw values are divided by
    // ten: 333 becomes 33.3 ms and a step of 50 becomes 5. Gain stays raw, negative values
    // included, but a step of 0 is listed as 1. Without a usable main control, its automatic
    // switch has no effect on the listing.
    const Case cases[] = {
        {"no controls", {}, kNoExposure, kNoGain},
        {"exposure in milliseconds, manual mode",
         {{V4L2_CID_EXPOSURE_ABSOLUTE, Control(1, 5000, 1, 156, 333)},
          {V4L2_CID_EXPOSURE_AUTO, menu}},
         R"("supported":true,"min":0.1,"max":500,"step":0.1,"default":15.6,"value":33.3,"auto_supported":true,)"
         R"("manual_supported":true,"auto":false,"unit":"ms")",
         kNoGain},
        {"automatic mode on, current value unreadable",
         {{V4L2_CID_EXPOSURE_ABSOLUTE, unreadable},
          {V4L2_CID_EXPOSURE_AUTO,
           [&] {
               FakeControl on = menu;
               on.value = 3;
               return on;
           }()}},
         R"("supported":true,"min":0.1,"max":500,"step":5,"default":15.6,"value":15.6,"auto_supported":true,)"
         R"("manual_supported":true,"auto":true,"unit":"ms")",
         kNoGain},
        {"menu offering only manual",
         {{V4L2_CID_EXPOSURE_ABSOLUTE, Control(3, 20000, 1, 100, 100)},
          {V4L2_CID_EXPOSURE_AUTO, manualOnlyMenu}},
         R"("supported":true,"min":0.3,"max":2000,"step":0.1,"default":10,"value":10,"auto_supported":false,)"
         R"("manual_supported":true,"auto":false,"unit":"ms")",
         kNoGain},
        {"automatic exposure alone is not listed",
         {{V4L2_CID_EXPOSURE_AUTO, menu}},
         kNoExposure,
         kNoGain},
        {"gain with step 0 and automatic gain on",
         {{V4L2_CID_GAIN, Control(0, 255, 0, 32, 40)}, {V4L2_CID_AUTOGAIN, Control(0, 1, 1, 1, 1)}},
         kNoExposure,
         R"("supported":true,"min":0,"max":255,"step":1,"default":32,"value":40,"auto_supported":true,)"
         R"("manual_supported":true,"auto":true,"unit":"raw")"},
        {"gain with step 4, automatic gain off",
         {{V4L2_CID_GAIN, Control(-8, 248, 4, 0, -4)}, {V4L2_CID_AUTOGAIN, Control(0, 1, 1, 1, 0)}},
         kNoExposure,
         R"("supported":true,"min":-8,"max":248,"step":4,"default":0,"value":-4,"auto_supported":true,)"
         R"("manual_supported":true,"auto":false,"unit":"raw")"},
        {"disabled gain",
         {{V4L2_CID_GAIN, disabled}, {V4L2_CID_AUTOGAIN, Control(0, 1, 1, 1, 1)}},
         kNoExposure,
         kNoGain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for one round of the loop, so its destructor has put the libc calls back before
        // the next case installs a new fake.
        FakeV4l2 local;
        local.AddNode("video0").controls = c.controls;
        const auto result = RunListing(api, Listing::Controls, "/dev/video0");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.text, "{" + ControlText("exposure", c.exposure) + "," +
                                   ControlText("gain", c.gain) + "}");
        EXPECT_EQ(local.OpenDescriptors(), 0);
    }
}

TEST_F(ListingTest, ArgumentChecks) {
    CamPluginCtx* ctx = nullptr;
    ASSERT_EQ(api.create(&ctx), 0);
    char* text = nullptr;
    // Bad arguments give status 1 and a message that names the call. The out pointer stays null
    // through the failures, as checked below.
    EXPECT_EQ(api.list_devices(ctx, nullptr), 1);
    EXPECT_STREQ(api.get_last_error(ctx), "invalid list_devices arguments");
    EXPECT_EQ(api.list_formats(ctx, nullptr, &text), 1);
    EXPECT_STREQ(api.get_last_error(ctx), "invalid list_formats arguments");
    EXPECT_EQ(api.list_controls(ctx, "0", nullptr), 1);
    EXPECT_STREQ(api.get_last_error(ctx), "invalid list_controls arguments");
    // With no context to hold the message, it is read back by passing null to get_last_error too.
    EXPECT_EQ(api.list_devices(nullptr, &text), 1);
    EXPECT_STREQ(api.get_last_error(nullptr), "invalid list_devices arguments");
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(api.list_devices(ctx, &text), 0);
    // A successful call clears the message left by the earlier failures on this context.
    EXPECT_STREQ(api.get_last_error(ctx), "");
    // The caller owns the returned text and gives it back through the table. Null is accepted
    // there as well.
    api.free_string(text);
    api.free_string(nullptr);
    api.destroy(ctx);
}

TEST(JsonText, EscapesControlBytesOnly) {
    // Quotes and backslashes are escaped along with bytes below 0x20. The byte 0x7f and UTF-8
    // sequences pass unchanged. The explicit length 8 keeps the zero byte inside the string, where
    // the plain constructor would stop at it.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"tab\there", "tab\\there"},
        {"line\nfeed\rreturn", "line\\nfeed\\rreturn"},
        {"quote\" back\\slash", "quote\\\" back\\\\slash"},
        {std::string("nul\0one\x01", 8), "nul\\u0000one\\u0001"},
        {"esc\x1b del\x7f", "esc\\u001b del\x7f"},
        {"\xc3\xa9t\xc3\xa9 \xe6\x98\x9f", "\xc3\xa9t\xc3\xa9 \xe6\x98\x9f"},
    };
    for (const auto& [text, escaped] : cases) EXPECT_EQ(JsonEscape(text), escaped);
}

TEST(JsonText, BoundedStringStopsAtTheFieldEnd) {
    // The bytes after the zero stand for leftovers in a fixed field and must not show up in the
    // result.
    const unsigned char terminated[8] = {'C', 'a', 'm', 0, 'x', 'x', 'x', 'x'};
    // There is no terminator here, so the size is the one thing that stops the read.
    const unsigned char full[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(BoundedString(terminated, sizeof terminated), "Cam");
    EXPECT_EQ(BoundedString(full, sizeof full), "abcd");
}

}  // namespace
}  // namespace tw::devnode
