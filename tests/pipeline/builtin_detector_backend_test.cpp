// The built-in back-end over the motion detector: frames in, meteors out,
// its two settings, the region of interest and the memory report.
#include "pipeline/builtin_detector_backend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/format_bytes.h"
#include "tests/support/log_capture.h"

using tw::test::LogCapture;

namespace {

using View = Simd::View<Simd::MiAllocator>;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

// Luma bytes whose full-range grey is 10 and 230.
constexpr uint8_t kBackgroundLuma = 25;
// Grey is luma stretched from 16..235 to 0..255: (25 - 16) * 255 / 219 is about 10.5 and (214 -
// 16) * 255 / 219 about 230.5, which the tests read as 10 and 230.
constexpr uint8_t kDashLuma = 214;

// A UYVY frame of the night sky: background grey 10, and in frames 5..14 a
// bright 20x3 dash moving right by 12 pixels per frame.
std::shared_ptr<FrameBundle> SkyFrame(int index) {
    // UYVY stores two bytes per pixel, so a row of 1280 pixels takes 2560 bytes.
    const int stride = 2 * kWidth;
    std::vector<uint8_t> frame(static_cast<size_t>(stride) * kHeight);
    // Even bytes are chroma and odd bytes luma. Chroma 128 is neutral, so the frame is pure grey
    // in colour views too.
    for (size_t i = 0; i < frame.size(); i += 2) {
        frame[i] = 128;
        frame[i + 1] = kBackgroundLuma;
    }
    if (index >= 5 && index <= 14) {
        // The dash's centre runs from 300 in frame 5 to 300 + 12 * 9 = 408 in frame 14. The meteor
        // test expects these two ends, and other tests read pixel (324, 400), the centre in frame
        // 7.
        const int centre_x = 300 + 12 * (index - 5);
        for (int y = 399; y <= 401; ++y)
            for (int x = centre_x - 10; x < centre_x + 10; ++x)
                frame[static_cast<size_t>(y) * stride + 2 * x + 1] = kDashLuma;
    }
    // The local vector ends with this function, so the tests can read the bundle later only
    // because it does not depend on these bytes.
    return std::make_shared<FrameBundle>(frame.data(), stride, kWidth, kHeight,
                                         FRAME_PIXEL_FORMAT_UYVY);
}

// Uses at() so that a report with too few lines throws and fails the test instead of reading past
// the end.
std::string Line(BuiltinDetectorBackend& backend, size_t index) {
    return backend.DescribeMemory().at(index);
}

TEST(BuiltinDetectorBackend, FindsTheMeteorInUyvyBundles) {
    BuiltinDetectorBackend backend;
    Simd::Motion::Options options;
    options.DurationLimit = std::numeric_limits<double>::infinity();
    backend.Configure(options, View());
    EXPECT_EQ(backend.PreferredFormat(), 0);
    backend.SetOption("SaveColor", "1");
    IDetectorBackend::Meteors meteors;
    // At 25 frames per second the dash is visible for 0.36 s, and 45 empty frames follow it.
    // Meteors are gathered from NextFrame and from Finish, so the test does not depend on which of
    // the two reports the track.
    for (int i = 0; i < 60; ++i) {
        const auto found = backend.NextFrame(SkyFrame(i), 1.7e9 + i * 0.04);
        meteors.insert(meteors.end(), found.begin(), found.end());
    }
    const auto rest = backend.Finish();
    meteors.insert(meteors.end(), rest.begin(), rest.end());
    ASSERT_EQ(meteors.size(), 1u);
    const auto& meteor = *meteors[0];
    EXPECT_NEAR(meteor.beginX, 300, 2);
    EXPECT_NEAR(meteor.endX, 300 + 12 * 9, 2);
    EXPECT_NEAR(meteor.beginY, 400, 2);
    ASSERT_FALSE(meteor.frames.empty());
    // Colour keeping: every kept frame holds its bundle, whose colour view works.
    for (const auto& frame : meteor.frames) {
        ASSERT_NE(frame->bundle, nullptr);
        // Equal data pointers prove that the frame looks into the bundle's grey image instead of
        // holding a copy, so the frame must keep the bundle alive for as long as its grey view is
        // used.
        EXPECT_EQ(frame->gray.data, frame->bundle->Gray8().data);
    }
    EXPECT_EQ(meteor.frames.back()->bundle->BGR24().width, static_cast<size_t>(kWidth));
    // Finish has to leave no object in tracking, otherwise a later recording would start with
    // leftovers of this one.
    EXPECT_EQ(backend.TrackingObjectCount(), 0u);
    const auto lines = backend.DescribeMemory();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0],
              "detector builtin cfg save_color=1 frame_buffer_limit=20 tracking_traj_max=300 "
              "accum_frames=2 objects_limit=32");
    // rfind with position 0 matches only at the start, which makes it a prefix test. After 60
    // frames the buffer stands at its limit of 20; the rest of the line is left open because it is
    // not compared.
    EXPECT_EQ(
        lines[2].rfind("detector builtin buffers buffered_refs=20/20 buffered_entries=20 ", 0), 0u)
        << lines[2];
    EXPECT_EQ(lines[5].rfind("detector builtin scene current_frame=", 0), 0u);
}

TEST(BuiltinDetectorBackend, ColourKeepingDecidesWhetherFramesShareTheBundle) {
    for (const bool keep : {true, false}) {
        BuiltinDetectorBackend backend;
        backend.Configure(Simd::Motion::Options(), View());
        backend.SetOption("SaveColor", keep ? "on" : "off");
        auto bundle = SkyFrame(7);
        // The address is taken before the bundle is passed on, because comparing it with the
        // frame's data is what tells a shared image from a copied one.
        const uint8_t* pixels = bundle->Gray8().data;
        backend.NextFrame(bundle, 1.7e9);
        // Reads the detector's current frame directly, since NextFrame returns only finished
        // meteors.
        const auto frame = backend.detector.scene.frame;
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(frame->gray.data == pixels, keep);
        EXPECT_EQ(frame->bundle == bundle, keep);
        // Drops the test's own reference. The pixel reads below then work only if the frame keeps
        // its pixels alive itself, through the bundle when colour is kept and through its own copy
        // when it is not.
        bundle.reset();
        EXPECT_EQ(frame->gray.At<uint8_t>(324, 400), 230);
        EXPECT_EQ(frame->gray.At<uint8_t>(0, 0), 10);
    }
    // A bundle without grey pixels reaches the detector as an empty frame.
    BuiltinDetectorBackend backend;
    backend.Configure(Simd::Motion::Options(), View());
    // A hundred bytes of value 1 are no JPEG image, so no grey picture can come from them. The
    // frame object must still exist, with a null grey pointer, so code reading the current frame
    // has to check the data and not just the frame.
    std::vector<uint8_t> garbage(100, 1);
    backend.NextFrame(
        std::make_shared<FrameBundle>(garbage.data(), 100, 64, 48, FRAME_PIXEL_FORMAT_MJPEG), 1.0);
    ASSERT_NE(backend.detector.scene.frame, nullptr);
    EXPECT_EQ(backend.detector.scene.frame->gray.data, nullptr);
}

// A grey image of the sky frame, owned by its bundle as a file scan makes it.
std::shared_ptr<FrameBundle> GreySkyFrame(int index) {
    // Clone is needed because the UYVY bundle, and the grey view it owns, end with this function.
    const auto uyvy = SkyFrame(index);
    return std::make_shared<FrameBundle>(uyvy->Gray8().Clone(), FRAME_PIXEL_FORMAT_GRAY8);
}

TEST(BuiltinDetectorBackend, AHandedOverGreyBundleGivesItsImageOnlyWhenNothingElseHoldsIt) {
    // Taken and borrowed both give equal pixel addresses; they differ in whether the frame also
    // holds the bundle. A row with neither expects the frame to have pixels of its own.
    struct Case {
        const char* name;
        bool keep_colour;
        bool shared;    // the caller still holds the bundle
        bool grey;      // a grey source image, else raw UYVY bytes
        bool taken;     // the detector gets the bundle's own pixels
        bool borrowed;  // the frame keeps the bundle and looks at its pixels
    };
    // The image can be taken only when colour is off, the bundle has a grey source and no other
    // owner exists. Each of the last three rows breaks one of these conditions.
    const Case cases[] = {
        {"sole grey bundle", false, false, true, true, false},
        {"grey bundle still shared", false, true, true, false, false},
        {"raw bytes", false, false, false, false, false},
        {"colour kept", true, false, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BuiltinDetectorBackend backend;
        backend.Configure(Simd::Motion::Options(), View());
        backend.SetOption("SaveColor", c.keep_colour ? "1" : "0");
        auto bundle = c.grey ? GreySkyFrame(7) : SkyFrame(7);
        // This second reference stays alive across the call, so the bundle is not solely owned
        // when the detector receives it.
        const std::shared_ptr<FrameBundle> other = c.shared ? bundle : nullptr;
        // Must be read before the move below, after which bundle can no longer be relied on.
        const uint8_t* pixels = bundle->Gray8().data;
        backend.NextFrameHandedOver(std::move(bundle), 1.7e9);
        const auto frame = backend.detector.scene.frame;
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(frame->gray.data == pixels, c.taken || c.borrowed);
        EXPECT_EQ(frame->bundle != nullptr, c.borrowed);
        EXPECT_EQ(frame->gray.At<uint8_t>(324, 400), 230);
        EXPECT_EQ(frame->gray.At<uint8_t>(0, 0), 10);
        // An owner that still holds the bundle keeps its grey image whole.
        if (other) {
            EXPECT_EQ(other->Gray8().data, pixels);
        }
    }
}

TEST(BuiltinDetectorBackend, SaveColorIsOnOnlyForItsThreeWords) {
    const std::pair<const char*, bool> cases[] = {{"true", true},  {"on", true},   {"1", true},
                                                  {"True", false}, {"yes", false}, {"0", false},
                                                  {"", false},     {"ON", false}};
    for (const auto& [value, on] : cases) {
        BuiltinDetectorBackend backend;
        // Starts from the opposite value, so a SetOption call that did nothing would fail in every
        // row.
        backend.save_color = !on;
        backend.SetOption("SaveColor", value);
        EXPECT_EQ(backend.save_color, on) << value;
        EXPECT_EQ(Line(backend, 0)
                      .rfind(std::string("detector builtin cfg save_color=") + (on ? "1" : "0"), 0),
                  0u);
    }
    // A fresh back-end keeps colour. Option names are case-sensitive, so "savecolor" with "0"
    // changes nothing, and a name the back-end does not know is passed over.
    BuiltinDetectorBackend backend;
    backend.SetOption("savecolor", "0");
    backend.SetOption("result_mode", "block");
    EXPECT_TRUE(backend.save_color);
}

TEST(BuiltinDetectorBackend, FrameBufferCountIsSetDirectlyAndBadTextKeepsIt) {
    BuiltinDetectorBackend backend;
    backend.SetOption("FrameBufferCount", "12");
    // The spaces around the text make the match exact: without the trailing one, a limit of 120
    // would also be found.
    EXPECT_NE(Line(backend, 0).find(" frame_buffer_limit=12 "), std::string::npos);
    EXPECT_NE(Line(backend, 2).find("buffered_refs=0/12 "), std::string::npos);
    LogCapture log;
    // The three texts have no number, no characters, and a number beyond a 32-bit int. Each must
    // leave the earlier 12 in place rather than fall back to the default of 20.
    for (const char* bad : {"abc", "", "99999999999"}) {
        backend.SetOption("FrameBufferCount", bad);
        EXPECT_NE(Line(backend, 0).find(" frame_buffer_limit=12 "), std::string::npos) << bad;
    }
    EXPECT_NE(
        log.Text().find("warning BuiltinDetectorBackend: FrameBufferCount 'abc' is not a number"),
        std::string::npos)
        << log.Text();
    backend.SetOption("FrameBufferCount", "30 frames");  // a leading number is read
    EXPECT_NE(Line(backend, 0).find(" frame_buffer_limit=30 "), std::string::npos);
}

TEST(BuiltinDetectorBackend, OnlyAGreyMaskWithPixelsLimitsTheSearch) {
    View gray_mask(64, 48, View::Gray8);
    // Fills the mask with 255 over 64x48 pixels of one byte each. The colour mask stays unfilled,
    // as its format alone rules it out.
    SimdFill(gray_mask.data, gray_mask.stride, 64, 48, 1, 255);
    View bgr_mask(64, 48, View::Bgr24);
    // Has the right format but no columns, so checking the format alone would not be enough to
    // reject it.
    View zero_width(0, 48, View::Gray8);
    const std::pair<const View*, bool> cases[] = {
        {&gray_mask, true}, {&bgr_mask, false}, {&zero_width, false}};
    for (const auto& [mask, used] : cases) {
        BuiltinDetectorBackend backend;
        Simd::Motion::Options options;
        options.objectsLimit = 5;
        backend.Configure(options, *mask);
        EXPECT_EQ(backend.detector.roiModel.mask.data != nullptr, used);
        // The size and the objects limit must arrive in every row, which shows that a rejected
        // mask does not stop the rest of the configuration.
        EXPECT_FLOAT_EQ(backend.detector.roiModel.size.x, 0.005);
        EXPECT_EQ(backend.detector.options.objectsLimit, 5);
    }
}

TEST(BuiltinDetectorBackend, PendingLimitsFollowTheSettings) {
    struct Case {
        int objects_limit;
        int frame_buffer_count;
        const char* expected;
    };
    // The rows fit these rules: chains are the objects limit held to 1..32, meteors twice the
    // chains but at least 16, and entries four times the buffer count up to 240. For 12 and 17
    // that gives 12, 24 and 68; for 40 and 100 it gives 32, 64 and 240.
    const Case cases[] = {
        {8, 20, "chains=0/8 meteors=0/16 frame_refs=0 unique_entries=0/80 "},
        {40, 100, "chains=0/32 meteors=0/64 frame_refs=0 unique_entries=0/240 "},
        {0, 16, "chains=0/1 meteors=0/16 frame_refs=0 unique_entries=0/64 "},
        {12, 17, "chains=0/12 meteors=0/24 frame_refs=0 unique_entries=0/68 "},
    };
    for (const Case& c : cases) {
        BuiltinDetectorBackend backend;
        Simd::Motion::Options options;
        options.objectsLimit = c.objects_limit;
        backend.Configure(options, View());
        backend.SetOption("FrameBufferCount", std::to_string(c.frame_buffer_count));
        EXPECT_EQ(Line(backend, 4), std::string("detector builtin pending ") + c.expected +
                                        "estimated_frame_bytes=0B");
    }
}

TEST(FormatBytes, UsesBinaryUnitsWithOneDecimal) {
    // One decimal appears only from KiB up: 1023 stays in bytes and 1536 / 1024 gives 1.5KiB. TiB
    // is the largest unit, so 2^50 bytes are shown as 1024.0TiB instead of moving up again.
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0B"},
        {512, "512B"},
        {1023, "1023B"},
        {1024, "1.0KiB"},
        {1536, "1.5KiB"},
        {1048576, "1.0MiB"},
        {3145728, "3.0MiB"},
        {1610612736, "1.5GiB"},
        {1ull << 40, "1.0TiB"},
        {1ull << 50, "1024.0TiB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(FormatBytes(bytes), text) << bytes;
}

}  // namespace
