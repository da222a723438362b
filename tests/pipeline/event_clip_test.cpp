// The event clip against a video exporter whose table lives in the test:
// what is asked of the exporter, which pixels each frame sends and how
// failures end the clip.
#include "pipeline/event_output/event_clip.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "event_test_support.h"
#include "pipeline/text_overlay.h"
#include "pipeline/video_exporter.h"
#include "tests/support/log_capture.h"

namespace {

using namespace pipeline_test;
using tw::test::LogCapture;

// One write_frame call as the exporter saw it. The address is kept just to be compared, which
// shows whether a frame was passed on directly or through a copy; the pixels are copied because
// the sender may reuse its buffer for the next frame.
struct SentFrame {
    const uint8_t* data = nullptr;
    int32_t stride = 0;
    double time = 0;
    std::vector<uint8_t> pixels;  // copied during the call
};

// The record the callbacks below write to. They are plain functions in a table, so it is a global,
// and it has to be reset before each run or counts would carry over.
struct FakeExporter {
    VexpBeginInfo begin{};
    std::string stem;
    std::vector<SentFrame> frames;
    int fail_on_frame = 0;  // 1-based; 0: never
    int ends = 0;
    int aborts = 0;
    int row_bytes = 0;
    int rows = 0;
};
FakeExporter g_fake;
int g_context = 0;

// The handle just has to be a non-null address; none of the callbacks reads through it.
int32_t Create(VexpPluginCtx** out) {
    *out = reinterpret_cast<VexpPluginCtx*>(&g_context);
    return 0;
}
void Destroy(VexpPluginCtx*) {}
int32_t Configure(VexpPluginCtx*, const char*) {
    return 0;
}
int32_t Begin(VexpPluginCtx*, const VexpBeginInfo* info, VexpResult*) {
    g_fake.begin = *info;
    // The text gets a string of its own, so tests can compare it after the call has returned.
    g_fake.stem = info->stem;
    // Bytes of real picture in a row, without padding: 320 pixels give 960 bytes in colour and 320
    // in grey. Write depends on this and on rows, so Begin has to come first.
    g_fake.row_bytes = info->width * (info->color ? 3 : 1);
    g_fake.rows = info->height;
    return 0;
}
int32_t Write(VexpPluginCtx*, const VexpFrame* frame) {
    SentFrame sent{frame->data, frame->stride, frame->time, {}};
    // Rows are packed without their padding, so pictures with different strides compare equal when
    // their pixels do.
    for (int y = 0; y < g_fake.rows; ++y)
        sent.pixels.insert(sent.pixels.end(), frame->data + y * frame->stride,
                           frame->data + y * frame->stride + g_fake.row_bytes);
    g_fake.frames.push_back(std::move(sent));
    // The frame is recorded before the verdict, so a refused frame is counted too: with
    // fail_on_frame at 4, four frames are stored and the fourth call returns 4. The count is at
    // least 1 here, so 0 never matches.
    return static_cast<int>(g_fake.frames.size()) == g_fake.fail_on_frame ? 4 : 0;
}
int32_t End(VexpPluginCtx*, VexpResult* result) {
    ++g_fake.ends;
    // Static, because the caller reads the path through the pointer after this function has
    // returned.
    static const std::string path = "/clips/event.mp4";
    result->path = path.c_str();
    return 0;
}
void Abort(VexpPluginCtx*) {
    ++g_fake.aborts;
}

const VideoExporterRegistry::Entry& FakeEntry() {
    static const VideoExporterRegistry::Entry entry = [] {
        VideoExporterRegistry::Entry made;
        made.type = "FAKE";
        made.api.struct_size = sizeof(VexpPluginApiV1);
        made.api.api_minor = 2;
        made.api.create = Create;
        made.api.destroy = Destroy;
        made.api.configure = Configure;
        made.api.begin_event = Begin;
        made.api.write_frame = Write;
        made.api.end_event = End;
        made.api.abort_event = Abort;
        return made;
    }();
    return entry;
}

// Wires a real VideoExporter to the fake table. The context holds pointers to the config and
// exporter members, so a test can change config after SetUp and the clip writer sees it.
class EventClip : public testing::Test {
  protected:
    void SetUp() override {
        PinTimeZone();
        g_fake = FakeExporter{};
        exporter.SetBackend(FakeEntry());
        ASSERT_TRUE(exporter.Configure("{}"));
        config.overlayWatermark = false;
        config.station.name = "Site";
        ctx.cfg = &config;
        ctx.video_exporter = &exporter;
        out.camera_name = "Roof East";
    }

    bool Write(Simd::Motion::Meteor& meteor) {
        // Takes the first frame as the stack picture, so the meteor needs at least one frame, and
        // that one not null.
        const View stack = meteor.frames.front()->gray.Clone();
        return WriteEventClip(meteor, ctx, stack, "/events/stem", out);
    }

    VideoExporter exporter;
    Config config;
    DetectContext ctx;
    OutputPath out;
};

TEST_F(EventClip, GreyFramesAreSentAsTheyLie) {
    MeteorShape shape;
    shape.frames = 10;
    const MeteorPtr meteor = MakeMeteor(shape);
    meteor->id = 17;
    ASSERT_TRUE(Write(*meteor));
    EXPECT_EQ(meteor->video, "/clips/event.mp4");
    EXPECT_EQ(g_fake.stem, "/events/stem");
    EXPECT_EQ(g_fake.begin.color, 0);
    EXPECT_EQ(g_fake.begin.width, 320);
    EXPECT_EQ(g_fake.begin.height, 240);
    EXPECT_DOUBLE_EQ(g_fake.begin.fps, 25.0);
    EXPECT_EQ(g_fake.begin.camera_id, 3);
    EXPECT_EQ(g_fake.begin.event_id, 17);
    EXPECT_DOUBLE_EQ(g_fake.begin.event_time, kEventTime);
    ASSERT_EQ(g_fake.frames.size(), 10u);
    for (size_t i = 0; i < 10; ++i) {
        // Equal addresses and strides prove that grey frames without a watermark go out without
        // being copied.
        EXPECT_EQ(g_fake.frames[i].data, meteor->frames[i]->gray.data);
        EXPECT_EQ(g_fake.frames[i].stride, meteor->frames[i]->gray.stride);
        // Every frame carries the event's time, not its own.
        EXPECT_DOUBLE_EQ(g_fake.frames[i].time, kEventTime);
    }
    EXPECT_EQ(g_fake.ends, 1);
    EXPECT_EQ(g_fake.aborts, 0);
}

TEST_F(EventClip, EachColourFrameGetsTheWatermarkOfItsOwnTime) {
    config.overlayWatermark = true;
    MeteorShape shape;
    shape.colour = true;
    shape.frames = 3;
    const MeteorPtr meteor = MakeMeteor(shape);
    meteor->frames[1]->time = 0;  // no time of its own: the event's time stands in
    ASSERT_TRUE(Write(*meteor));
    EXPECT_EQ(g_fake.begin.color, 1);
    ASSERT_EQ(g_fake.frames.size(), 3u);
    const double times[] = {meteor->frames[0]->time, kEventTime, meteor->frames[2]->time};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // A different address shows that the stamp went onto a copy, not onto the meteor's own
        // picture.
        EXPECT_NE(g_fake.frames[i].data, meteor->frames[i]->color->data);
        View expected = meteor->frames[i]->color->Clone();
        StampWatermark(expected, BuildWatermarkText("Site", "Roof East", times[i]));
        EXPECT_EQ(g_fake.frames[i].pixels, Rows(expected));
        // Guards against a stamp that draws nothing, which would let the comparison above pass
        // with no watermark at all.
        EXPECT_NE(g_fake.frames[i].pixels, Rows(*meteor->frames[i]->color));
    }
    // The frames themselves stay clean.
    EXPECT_EQ(Rows(*meteor->frames[0]->color), Rows(*MakeMeteor(shape)->frames[0]->color));
}

TEST_F(EventClip, GreyFramesOfAColourClipAreConverted) {
    MeteorShape shape;
    shape.colour = true;
    shape.frames = 4;
    const MeteorPtr meteor = MakeMeteor(shape);
    // Frames 0 and 2 keep just their grey picture while 1 and 3 stay in colour. As the first frame
    // is grey, the clip's colour cannot be decided from that frame alone.
    meteor->frames[0]->color.reset();
    meteor->frames[2]->color.reset();
    // Without a usable rate the clip is expected to fall back to 25 frames a second.
    meteor->fps = 0;
    ASSERT_TRUE(Write(*meteor));
    EXPECT_EQ(g_fake.begin.color, 1);
    EXPECT_DOUBLE_EQ(g_fake.begin.fps, 25.0);
    ASSERT_EQ(g_fake.frames.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        View bgr(320, 240, View::Bgr24);
        const View& gray = meteor->frames[i]->gray;
        // The loop holds colour frames 1 and 3 to the same conversion, so it relies on MakeMeteor
        // giving colour pictures that equal their grey ones.
        SimdGrayToBgr(gray.data, gray.width, gray.height, gray.stride, bgr.data, bgr.stride);
        EXPECT_EQ(g_fake.frames[i].pixels, Rows(bgr));
    }
    EXPECT_EQ(g_fake.frames[1].data, meteor->frames[1]->color->data);
}

TEST_F(EventClip, FramesOfAnotherSizeAreLeftOut) {
    MeteorShape shape;
    shape.frames = 5;
    const MeteorPtr meteor = MakeMeteor(shape);
    MeteorShape small = shape;
    small.width = 160;
    meteor->frames[2] = MakeMeteor(small)->frames[2];
    // The insertion shifts the later frames by one: the null sits at 1 and the narrow frame moves
    // from 2 to 3. The usable frames are then 0, 2, 4 and 5, the indices checked below.
    meteor->frames.insert(meteor->frames.begin() + 1, nullptr);
    ASSERT_TRUE(Write(*meteor));
    ASSERT_EQ(g_fake.frames.size(), 4u);
    EXPECT_EQ(g_fake.frames[0].data, meteor->frames[0]->gray.data);
    EXPECT_EQ(g_fake.frames[1].data, meteor->frames[2]->gray.data);
    EXPECT_EQ(g_fake.frames[2].data, meteor->frames[4]->gray.data);
    EXPECT_EQ(g_fake.frames[3].data, meteor->frames[5]->gray.data);
}

TEST_F(EventClip, ARefusedFrameAbortsTheClip) {
    g_fake.fail_on_frame = 4;
    MeteorShape shape;
    shape.frames = 6;
    const MeteorPtr meteor = MakeMeteor(shape);
    // An old value makes it visible that a failed clip leaves the video path untouched.
    meteor->video = "stale";
    LogCapture log;
    EXPECT_FALSE(Write(*meteor));
    EXPECT_EQ(g_fake.frames.size(), 4u);  // three accepted, the fourth refused
    EXPECT_EQ(g_fake.aborts, 1);
    EXPECT_EQ(g_fake.ends, 0);
    EXPECT_EQ(meteor->video, "stale");
    EXPECT_TRUE(log.Contains("error Write video frame failed"));
}

TEST_F(EventClip, NothingHappensWithoutWhatAClipNeeds) {
    struct Case {
        const char* name;
        bool exporter;
        bool configured;
        bool frames;
    };
    const Case cases[] = {
        {"no exporter", false, true, true},
        {"exporter not configured", true, false, true},
        {"no frames", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once per test, not once per case, so the record is cleared here.
        g_fake = FakeExporter{};
        VideoExporter unconfigured;
        unconfigured.SetBackend(FakeEntry());
        ctx.video_exporter = !c.exporter ? nullptr : c.configured ? &exporter : &unconfigured;
        const MeteorPtr meteor = MakeMeteor(MeteorShape());
        // The stack is cloned before the frames are cleared, as it comes from the first one; the
        // fixture's Write could not serve the case without frames.
        const View stack = meteor->frames.front()->gray.Clone();
        if (!c.frames) meteor->frames.clear();
        LogCapture log;
        EXPECT_FALSE(WriteEventClip(*meteor, ctx, stack, "/events/stem", out));
        // Begin sets the stem, so an empty one means that no clip was started. The empty log shows
        // that these cases count as normal, not as errors.
        EXPECT_EQ(g_fake.stem, "");
        EXPECT_EQ(log.Lines().size(), 0u);
    }
    const MeteorPtr meteor = MakeMeteor(MeteorShape());
    ctx.video_exporter = &exporter;
    // Exporter and frames are in order here, so the empty stack picture alone must stop the clip.
    EXPECT_FALSE(WriteEventClip(*meteor, ctx, View(), "/events/stem", out));
    EXPECT_EQ(g_fake.stem, "");
}

TEST_F(EventClip, AWatermarkTimeWithoutADateAbortsTheClip) {
    config.overlayWatermark = true;
    const MeteorPtr meteor = MakeMeteor(MeteorShape());
    // Far beyond any calendar date, so building the text for the third frame throws. Two frames
    // are out by then, and the clip must still be aborted while the exception travels on to the
    // caller.
    meteor->frames[2]->time = std::numeric_limits<double>::max();
    EXPECT_THROW(Write(*meteor), std::runtime_error);
    EXPECT_EQ(g_fake.frames.size(), 2u);
    EXPECT_EQ(g_fake.aborts, 1);
    EXPECT_EQ(g_fake.ends, 0);
}

}  // namespace
