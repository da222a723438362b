// The video-reader adapter over scripted reader tables.
#include "app/gui_video_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "camera_test_support.h"
#include "plugin_host/plugin_manager.h"

namespace {

// One scripted reader type: what its calls return and what they saw. The
// context pointer is the script itself.
struct ReaderScript {
    // The status and the context are scripted apart: with a non-zero status Create still hands out
    // a context unless create_without_context is set, so a test can ask who destroys a context
    // that came with a failure.
    int create_status = 0;
    bool create_without_context = false;
    int open_status = 0;
    std::string error_text;
    double fps = 30.0;
    int width = 4;
    int height = 2;
    std::vector<VReaderFrame> frames;  // returned in turn, then end of stream
    int read_status = 0;               // used instead when not 0
    // Only Read moves this on. Open and Close do not rewind it, so a script opened twice goes on
    // with the frames it has left.
    std::size_t next = 0;
    std::string opened_path;
    std::string opened_options;
    // The three counters add up over every Open of the script until Register replaces it, so the
    // tests expect running totals and not counts per Open.
    int creates = 0;
    int closes = 0;
    int destroys = 0;
};

ReaderScript* ScriptOf(VReaderPluginCtx* ctx) {
    return reinterpret_cast<ReaderScript*>(ctx);
}

// The scripts of the registered types, found by the table's own create slot:
// each type gets its own copy of the functions through a template parameter.
std::map<int, ReaderScript> g_scripts;

// The table slots are plain function pointers, so these are static members and Id picks the
// script. Two types in one test need different Ids: with the same one they would share counters,
// and the second Register would reset the first one's script.
template <int Id>
struct ScriptedReader {
    static int32_t Create(VReaderPluginCtx** out) {
        ReaderScript& script = g_scripts[Id];
        ++script.creates;
        // The address handed out is that of a map element. Inserting other scripts into a std::map
        // does not move it, so it stays good until the map is cleared.
        if (!script.create_without_context) *out = reinterpret_cast<VReaderPluginCtx*>(&script);
        return script.create_status;
    }
    static void Destroy(VReaderPluginCtx* ctx) { ++ScriptOf(ctx)->destroys; }
    static const char* LastError(VReaderPluginCtx* ctx) {
        // Without a context, as after a failed create, there is nothing to cast, so the text comes
        // from the map by Id. The pointer returned points into error_text and lasts only until
        // that string changes.
        return ctx != nullptr ? ScriptOf(ctx)->error_text.c_str()
                              : g_scripts[Id].error_text.c_str();
    }
    static int32_t Open(VReaderPluginCtx* ctx, const char* path, const char* options) {
        ScriptOf(ctx)->opened_path = path;
        ScriptOf(ctx)->opened_options = options;
        return ScriptOf(ctx)->open_status;
    }
    static void Close(VReaderPluginCtx* ctx) { ++ScriptOf(ctx)->closes; }
    static int32_t Read(VReaderPluginCtx* ctx, VReaderFrame* frame) {
        ReaderScript& script = *ScriptOf(ctx);
        // A scripted failure goes first and consumes no frame; the end of the stream is reported
        // on every further read, because next stays at the size.
        if (script.read_status != 0) return script.read_status;
        if (script.next >= script.frames.size()) return PLUGIN_STATUS_END_OF_STREAM;
        *frame = script.frames[script.next++];
        return 0;
    }
    static int32_t Width(VReaderPluginCtx* ctx) { return ScriptOf(ctx)->width; }
    static int32_t Height(VReaderPluginCtx* ctx) { return ScriptOf(ctx)->height; }
    static double Fps(VReaderPluginCtx* ctx) { return ScriptOf(ctx)->fps; }

    static ReaderScript& Register(const std::string& type) {
        VideoReaderRegistry::Entry entry;
        entry.type = type;
        VReaderPluginApiV1& api = entry.api;
        api.struct_size = sizeof(VReaderPluginApiV1);
        api.create = Create;
        api.destroy = Destroy;
        api.get_last_error = LastError;
        api.open = Open;
        api.close = Close;
        api.read_frame = Read;
        api.width = Width;
        api.height = Height;
        api.fps = Fps;
        g_pluginMgr.video_readers.Register(type, entry);
        // Assigning to the element resets counters, frames and next for a test that registers the
        // same Id in a loop, while a reference from an earlier Register still points at the same
        // element.
        g_scripts[Id] = ReaderScript();
        return g_scripts[Id];
    }
};

class GuiVideoReaderTest : public ::testing::Test {
  protected:
    // The registry is global to the process, so types left behind would be tried by later tests,
    // and the test that expects no reader at all would fail. A reader local to a test body is
    // destroyed before this runs, while the table and script it uses still exist.
    void TearDown() override {
        g_pluginMgr.video_readers.entries.clear();
        g_scripts.clear();
    }
};

// Six RGB pixels in two rows with a row stride of `stride`.
std::vector<uint8_t> g_pixels(64, 0);

// All frames point into the one 64-byte g_pixels, and each call writes the same values again, so
// earlier frames stay right. The padded case needs 2 rows of 16 bytes, which fits. Cases that
// claim more than the buffer holds must be refused before a pixel is read.
VReaderFrame Frame(int width, int height, int stride, int format = VREADER_PIXEL_FORMAT_RGB24) {
    for (std::size_t i = 0; i < g_pixels.size(); ++i) g_pixels[i] = static_cast<uint8_t>(i);
    return VReaderFrame{g_pixels.data(), stride, width, height, 0.0, format};
}

TEST_F(GuiVideoReaderTest, TriesLibavThenOpencvThenTheOthersByName) {
    ReaderScript& aaa = ScriptedReader<0>::Register("AAA");
    ReaderScript& opencv = ScriptedReader<1>::Register("OPENCV");
    ReaderScript& libav = ScriptedReader<2>::Register("LIBAV");
    ReaderScript& zzz = ScriptedReader<3>::Register("ZZZ");
    libav.open_status = 4;
    libav.error_text = "libav cannot";
    opencv.open_status = 4;
    opencv.error_text = "opencv cannot";
    aaa.open_status = 4;
    aaa.error_text = "aaa cannot";
    zzz.open_status = 4;
    zzz.error_text = "zzz cannot";

    GuiVideoReader reader;
    EXPECT_FALSE(reader.Open("/clips/a.mp4", "", ""));
    // Each failed reader replaces the message, so the text left over tells which one was tried
    // last.
    EXPECT_EQ(reader.LastError(), "zzz cannot");
    for (const ReaderScript* script : {&libav, &opencv, &aaa, &zzz}) {
        EXPECT_EQ(script->creates, 1);
        EXPECT_EQ(script->destroys, 1);
        EXPECT_EQ(script->opened_options, "{}");
    }

    // Now only OPENCV can open. LIBAV is tried again and fails, which makes its creates 2, while
    // AAA stays at 1 because the search stops at the first success. Together these counts prove
    // the order LIBAV, OPENCV, AAA.
    opencv.open_status = 0;
    EXPECT_TRUE(reader.Open("/clips/a.mp4", "{\"hw\":1}", ""));
    EXPECT_TRUE(reader.IsOpen());
    EXPECT_EQ(reader.LastError(), "");
    EXPECT_EQ(libav.creates, 2);
    EXPECT_EQ(opencv.creates, 2);
    EXPECT_EQ(aaa.creates, 1);
    EXPECT_EQ(opencv.opened_options, "{\"hw\":1}");
    EXPECT_EQ(reader.Width(), 4);
    EXPECT_EQ(reader.Height(), 2);
    EXPECT_DOUBLE_EQ(reader.Fps(), 30.0);
    reader.Close();
    // One close against two destroys: the context whose open failed in the first round was
    // destroyed without a close.
    EXPECT_EQ(opencv.closes, 1);
    EXPECT_EQ(opencv.destroys, 2);
    EXPECT_FALSE(reader.IsOpen());
    EXPECT_EQ(reader.Width(), 0);
}

TEST_F(GuiVideoReaderTest, RequestedTypeHasNoFallback) {
    ReaderScript& libav = ScriptedReader<0>::Register("LIBAV");
    ReaderScript& other = ScriptedReader<1>::Register("OTHER");
    other.open_status = 4;
    other.error_text = "cannot open clip";

    GuiVideoReader reader;
    EXPECT_FALSE(reader.Open("/clips/a.mp4", "{}", "OTHER"));
    EXPECT_EQ(reader.LastError(), "cannot open clip");
    EXPECT_EQ(libav.creates, 0);

    EXPECT_FALSE(reader.Open("/clips/a.mp4", "{}", "MISSING"));
    EXPECT_EQ(reader.LastError(), "requested video reader plugin is not loaded: MISSING");

    // An empty path is refused before any plug-in is asked, and it also clears the message left by
    // the call before.
    EXPECT_FALSE(reader.Open("", "{}", "LIBAV"));
    EXPECT_EQ(reader.LastError(), "");
    EXPECT_EQ(libav.creates, 0);
}

TEST_F(GuiVideoReaderTest, ReportsCreateFailuresAndMissingReaders) {
    GuiVideoReader reader;
    EXPECT_FALSE(reader.Open("/clips/a.mp4", "", ""));
    EXPECT_EQ(reader.LastError(), "no video reader plugin is loaded");

    ReaderScript& broken = ScriptedReader<0>::Register("LIBAV");
    broken.create_status = 4;
    broken.error_text = "no decoder";
    EXPECT_FALSE(reader.Open("/clips/a.mp4", "", ""));
    EXPECT_EQ(reader.LastError(), "no decoder");
    EXPECT_EQ(broken.destroys, 1);  // it returned a context anyway

    // Success without a context still counts as a failure. There is nothing to destroy this time,
    // so destroys stays at 1.
    broken.create_status = 0;
    broken.create_without_context = true;
    broken.error_text.clear();
    EXPECT_FALSE(reader.Open("/clips/a.mp4", "", ""));
    EXPECT_EQ(broken.destroys, 1);
}

TEST_F(GuiVideoReaderTest, FallsBackTo25FramesPerSecond) {
    for (const double fps : {0.0, -5.0}) {
        ScriptedReader<0>::Register("LIBAV").fps = fps;
        GuiVideoReader reader;
        ASSERT_TRUE(reader.Open("/clips/a.mp4", "", ""));
        EXPECT_DOUBLE_EQ(reader.Fps(), 25.0);
        reader.Close();  // before its plug-in goes
        g_pluginMgr.video_readers.entries.clear();
    }
}

TEST_F(GuiVideoReaderTest, CopiesWellFormedFramesOnly) {
    struct Case {
        const char* name;
        VReaderFrame frame;
        int status;
        const char* error;
    };
    // A row of 3 RGB pixels needs 9 bytes, so stride 9 just fits, 16 is padded and 8 is too short.
    // In the last case 715827883 * 3 is 2147483649, two more than the largest int; in 32 bits it
    // would wrap to a negative row size and pass a check against the stride.
    const Case cases[] = {
        {"a well-formed frame", Frame(3, 2, 9), 0, ""},
        {"a padded stride", Frame(3, 2, 16), 0, ""},
        {"a stride one byte short", Frame(3, 2, 8), 2, "video reader returned malformed frame"},
        {"pixel format 1", Frame(3, 2, 9, 1), 2, "video reader returned malformed frame"},
        {"no pixels", VReaderFrame{nullptr, 9, 3, 2, 0.0, 0}, 2,
         "video reader returned malformed frame"},
        {"zero height", Frame(3, 0, 9), 2, "video reader returned malformed frame"},
        {"a width whose row overflows an int", Frame(715827883, 1, 2147483647), 2,
         "video reader returned malformed frame"},
    };
    for (const Case& c : cases) {
        ReaderScript& script = ScriptedReader<0>::Register("LIBAV");
        script.frames = {c.frame};
        GuiVideoReader reader;
        ASSERT_TRUE(reader.Open("/clips/a.mp4", "", ""));
        // The image starts out filled, so that the failing cases show ReadFrame emptying it and
        // not merely leaving it alone.
        GuiImage out = WrapCopiedGuiImage(g_pixels.data(), 3, 1, 1, GuiImageFormat::Rgb24);
        EXPECT_EQ(reader.ReadFrame(out), c.status) << c.name;
        EXPECT_EQ(reader.LastError(), c.error) << c.name;
        if (c.status == 0) {
            ASSERT_FALSE(out.Empty()) << c.name;
            EXPECT_EQ(out.format, GuiImageFormat::Rgb24);
            EXPECT_EQ(out.Width(), 3);
            EXPECT_EQ(out.Height(), 2);
            EXPECT_EQ(out.stride % static_cast<ptrdiff_t>(SimdAlignment()), 0);
            // The second row is compared, each side by its own stride: a copy that mixed up the
            // two strides would still get the first row right.
            EXPECT_EQ(std::memcmp(out.data + out.stride, g_pixels.data() + c.frame.stride, 9), 0)
                << c.name;
            // The script says the clip is 4 wide, the frame says 3. After a read the reader goes
            // by the frame.
            EXPECT_EQ(reader.Width(), 3);
            EXPECT_EQ(reader.Height(), 2);
        } else {
            EXPECT_TRUE(out.Empty()) << c.name;
        }
        reader.Close();  // before its plug-in goes
        g_pluginMgr.video_readers.entries.clear();
    }
}

TEST_F(GuiVideoReaderTest, EndOfClipAndReadFailures) {
    ReaderScript& script = ScriptedReader<0>::Register("LIBAV");
    GuiVideoReader reader;
    GuiImage out;
    EXPECT_EQ(reader.ReadFrame(out), 2);
    EXPECT_EQ(reader.LastError(), "video reader is not open");

    ASSERT_TRUE(reader.Open("/clips/a.mp4", "", ""));
    // No frames are scripted, so the first read meets the end of the clip: status 1, no error
    // text, and the reader stays open.
    EXPECT_EQ(reader.ReadFrame(out), 1);
    EXPECT_EQ(reader.LastError(), "");
    EXPECT_TRUE(out.Empty());
    EXPECT_TRUE(reader.IsOpen());

    script.read_status = 4;
    // The plug-in's status 4 comes out as the reader's own 2. The general message is used only
    // while the plug-in has no text of its own.
    EXPECT_EQ(reader.ReadFrame(out), 2);
    EXPECT_EQ(reader.LastError(), "video reader frame read failed");
    script.error_text = "decoder gave up";
    EXPECT_EQ(reader.ReadFrame(out), 2);
    EXPECT_EQ(reader.LastError(), "decoder gave up");
}

TEST_F(GuiVideoReaderTest, MovedFromReaderIsInert) {
    ReaderScript& script = ScriptedReader<0>::Register("LIBAV");
    GuiVideoReader first;
    ASSERT_TRUE(first.Open("/clips/a.mp4", "", ""));
    GuiVideoReader second(std::move(first));
    EXPECT_TRUE(second.IsOpen());
    EXPECT_FALSE(first.IsOpen());
    // A moved-from reader cannot be opened again; it refuses without reaching a plug-in, which is
    // why creates is only 2 at the end.
    EXPECT_FALSE(first.Open("/clips/a.mp4", "", ""));
    GuiImage out;
    EXPECT_EQ(first.ReadFrame(out), 2);
    EXPECT_EQ(first.LastError(), "");
    EXPECT_EQ(first.Width(), 0);
    EXPECT_DOUBLE_EQ(first.Fps(), 0.0);

    GuiVideoReader third;
    ASSERT_TRUE(third.Open("/clips/a.mp4", "", ""));
    third = std::move(second);  // closes what third had open
    EXPECT_EQ(script.closes, 1);
    EXPECT_TRUE(third.IsOpen());
    EXPECT_EQ(script.creates, 2);
}

}  // namespace
