// The plug-in back-end: the option JSON, the frames it hands over, the
// conversion of result records into meteors, and the logging of failures,
// with the scripted stand-in plug-in and with tables inside the test.
#include "pipeline/plugin_detector_backend.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "test_plugins.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

using tw::test::LogCapture;
using tw::test::TempFolder;

namespace {

using namespace pipeline_test;
using nlohmann::json;
using View = Simd::View<Simd::MiAllocator>;

// The reference leads to the registry's own entry. Tests that change the function table take a
// copy with `auto entry` first, so the other tests keep the loaded plug-in's functions.
const DetectorRegistry::Entry& Scripted() {
    const auto* entry = TestPlugins().detectors.Get("SCRIPTED");
    EXPECT_NE(entry, nullptr) << "det_scripted.so not loaded";
    return *entry;
}

// The calls the stand-in recorded, one JSON object per call.
std::vector<json> Calls(const std::string& record) {
    std::vector<json> calls;
    std::istringstream lines(ReadText(record));
    for (std::string line; std::getline(lines, line);) calls.push_back(json::parse(line));
    return calls;
}

class ScriptedDetector : public testing::Test {
  protected:
    // Adds the record path to the options and configures at once. Call 0 in a fresh record is
    // therefore the configure call, and the first frame a test sends is call 1.
    std::unique_ptr<PluginDetectorBackend> Make(json options, const View& mask = View()) {
        options["record_path"] = record;
        auto backend = std::make_unique<PluginDetectorBackend>(Scripted(), options.dump());
        backend->Configure(Simd::Motion::Options(), mask);
        return backend;
    }
    // The recorded options are JSON text inside a JSON object, so they need a second parse.
    json Configured() { return json::parse(Calls(record).at(0)["options"].get<std::string>()); }

    TempFolder folder;
    // Has to be declared after `folder`, since members are initialised in order of declaration and
    // this one uses the folder's path.
    std::string record = (folder / "calls.jsonl").string();
};

TEST(PluginDetectorOptions, SendsTheFortyTwoSettingsCompactly) {
    const std::string text = PluginDetectorBackend::OptionsJson(Simd::Motion::Options());
    const json settings = json::parse(text);
    EXPECT_EQ(settings.size(), 42u);
    // nlohmann::json keeps object keys sorted and dump() without arguments adds no spaces, so
    // equal text proves both properties at once.
    EXPECT_EQ(text, settings.dump());  // compact, keys in byte order
    // The setting is a float: 0.15f widened to double prints as 0.15000000596046448. A plug-in
    // receives that value, not 0.15.
    EXPECT_NE(text.find(R"("MaxDeviationRatio":0.15000000596046448)"), std::string::npos);
    // Searching backwards from position 0 can match just at the start, which makes this a prefix
    // check.
    EXPECT_EQ(text.rfind(R"({"AccumBeforeBinarize":true,"AccumFrames":2,)", 0), 0u);
    EXPECT_EQ(settings["objectsLimit"], 32);
    EXPECT_FALSE(settings.contains("DebugDir"));
    EXPECT_FALSE(settings.contains("HitAccumDecay"));
}

TEST_F(ScriptedDetector, CameraOptionsAreLaidOverTheSettings) {
    // objectsLimit replaces the default of 32 and so adds no key, while `extra` is passed on
    // although it is not among the settings.
    Make({{"objectsLimit", 64}, {"extra", "x"}});
    const json sent = Configured();
    EXPECT_EQ(sent["objectsLimit"], 64);
    EXPECT_EQ(sent["extra"], "x");
    EXPECT_EQ(sent.size(), 44u);  // 42 settings, extra and record_path
}

// The plug-in table holds plain function pointers, which cannot carry captured state, so the
// options text is handed back through this global.
std::string g_configured;

int32_t CaptureConfigure(DetPluginCtx*, const char* options, const uint8_t*, int32_t, uint64_t,
                         uint64_t) {
    g_configured = options;
    return 0;
}

TEST(PluginDetectorOptionsInvalid, InvalidCameraOptionsAreIgnoredWithAWarning) {
    auto entry = Scripted();
    entry.api.configure = CaptureConfigure;
    // The first text is valid JSON but not an object, the second does not parse at all; both have
    // to end in the same warning.
    for (const char* invalid : {"[1,2]", "not json"}) {
        // A new capture per round, so the warning of the first text cannot satisfy the check for
        // the second.
        LogCapture log;
        PluginDetectorBackend backend(entry, invalid);
        backend.Configure(Simd::Motion::Options(), View());
        EXPECT_NE(log.Text().find(
                      "warning PluginDetectorBackend: ignoring invalid options for 'SCRIPTED': "
                      "plugin options must be a top-level JSON object"),
                  std::string::npos)
            << log.Text();
        // The fallback is the exact default text, with nothing of the rejected options mixed in.
        EXPECT_EQ(g_configured, PluginDetectorBackend::OptionsJson(Simd::Motion::Options()));
    }
}

TEST_F(ScriptedDetector, MaskGoesAlongOnlyWhenGreyWithPixels) {
    View gray(32, 16, View::Gray8);
    Make(json::object(), gray);
    json call = Calls(record).at(0);
    EXPECT_EQ(call["mask"], true);
    // 32 grey pixels take 32 bytes, but the row is padded to 64. The plug-in is given the real
    // stride and has to step by it, not by the width.
    EXPECT_EQ(call["mask_stride"], 64);
    EXPECT_EQ(call["mask_width"], 32);
    EXPECT_EQ(call["mask_height"], 16);
    // Clears the record so that call 0 below belongs to the second back-end.
    std::filesystem::remove(record);
    // This mask has pixels but three channels. It is withheld entirely, and the plug-in sees zero
    // for its stride and width rather than the size of a mask it did not get.
    Make(json::object(), View(32, 16, View::Bgr24));
    call = Calls(record).at(0);
    EXPECT_EQ(call["mask"], false);
    EXPECT_EQ(call["mask_stride"], 0);
    EXPECT_EQ(call["mask_width"], 0);
}

TEST_F(ScriptedDetector, FramesArriveInThePreferredLayout) {
    // UYVY takes two bytes per pixel: 64 * 2 = 128 bytes per row, times 8 rows.
    std::vector<uint8_t> uyvy(64 * 2 * 8, 128);
    std::vector<uint8_t> jpeg_bytes(333, 7);
    struct Case {
        json preferred;
        int format;
        int stride;
    };
    // The strides follow from 64 pixels per row: one byte each for grey gives 64, three for BGR
    // give 192. With -1 the frame is passed on unconverted, so the source stride of 128 stays.
    const Case cases[] = {
        {0, FRAME_PIXEL_FORMAT_GRAY8, 64},
        {1, FRAME_PIXEL_FORMAT_BGR24, 192},
        {-1, FRAME_PIXEL_FORMAT_UYVY, 128},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(record);
        auto backend = Make({{"preferred_format", c.preferred}});
        EXPECT_EQ(backend->PreferredFormat(), c.preferred.get<int>());
        backend->NextFrame(
            std::make_shared<FrameBundle>(uyvy.data(), 128, 64, 8, FRAME_PIXEL_FORMAT_UYVY), 12.5);
        const json call = Calls(record).at(1);
        EXPECT_EQ(call["format"], c.format);
        EXPECT_EQ(call["stride"], c.stride);
        EXPECT_EQ(call["width"], 64);
        EXPECT_EQ(call["height"], 8);
        EXPECT_EQ(call["time"], 12.5);
    }
    // Without a preference MJPEG arrives as delivered, the stride holding its size.
    std::filesystem::remove(record);
    auto backend = Make(json::object());
    backend->NextFrame(
        std::make_shared<FrameBundle>(jpeg_bytes.data(), 333, 64, 8, FRAME_PIXEL_FORMAT_MJPEG),
        1.0);
    const json call = Calls(record).at(1);
    EXPECT_EQ(call["format"], FRAME_PIXEL_FORMAT_MJPEG);
    EXPECT_EQ(call["stride"], 333);
    EXPECT_EQ(call["first"], json({7, 7, 7, 7}));
    // A table without preferred_format is asked nothing.
    auto entry = Scripted();
    // The options below still ask for format 1. With no function to ask, the back-end reports -1,
    // meaning no preference.
    entry.api.preferred_format = nullptr;
    PluginDetectorBackend without(entry, R"({"preferred_format":1})");
    without.Configure(Simd::Motion::Options(), View());
    EXPECT_EQ(without.PreferredFormat(), -1);
    // A null frame yields an empty result.
    EXPECT_TRUE(without.NextFrame(nullptr, 1.0).empty());
}

TEST_F(ScriptedDetector, ScriptedMeteorsBecomeMeteorsWithTheirOwnCopies) {
    // Nearly every field has a value of its own, so a conversion that swaps two of them fails a
    // check below. The three frames are one good, one with no width, and one with padded grey rows
    // but colour rows that are too short: 6 BGR pixels need 18 bytes and the stride is 17.
    const json first = {{"begin_x", 10},
                        {"begin_y", 20},
                        {"end_x", 30},
                        {"end_y", 40},
                        {"time", 1723489387.5},
                        {"duration", 0.4},
                        {"speed", 55.5},
                        {"length", 28.3},
                        {"pixel_speed", 70.0},
                        {"left", 5},
                        {"top", 6},
                        {"right", 35},
                        {"bottom", 45},
                        {"flag0", 1},
                        {"flag1", 0},
                        {"fps", 25.0},
                        {"track",
                         {{{"x", 10},
                           {"y", 20},
                           {"left", 8},
                           {"top", 18},
                           {"right", 13},
                           {"bottom", 23},
                           {"time", 1723489387.5},
                           {"bmax", 240},
                           {"bavg", 120},
                           {"bsum", 3000},
                           {"bcnt", 25}}}},
                        {"frames",
                         {{{"width", 6}, {"height", 4}, {"bgr", true}},
                          {{"width", 0}, {"height", 4}},
                          {{"width", 6},
                           {"height", 4},
                           {"gray_stride", 8},
                           {"bgr", true},
                           {"bgr_stride", 17},
                           {"value", 50}}}}};
    // Has the two flags the other way round from `first`, and a single frame whose grey stride of
    // 2 cannot hold its width of 3.
    const json second = {{"flag0", 0},
                         {"flag1", 1},
                         {"frames", {{{"width", 3}, {"height", 2}, {"gray_stride", 2}}}}};
    // The script holds one list of meteors per frame: none for the first call, both for the
    // second.
    auto backend = Make({{"script", {json::array(), {first, second}}}});
    EXPECT_TRUE(
        backend->NextFrame(std::make_shared<FrameBundle>(View(8, 8, View::Gray8), 4), 1.0).empty());
    LogCapture log;
    const auto meteors =
        backend->NextFrame(std::make_shared<FrameBundle>(View(8, 8, View::Gray8), 4), 2.0);
    ASSERT_EQ(meteors.size(), 2u);

    const auto& m = *meteors[0];
    // The script gives no id, shower or magnitude, so these are the values the conversion fills in
    // itself.
    EXPECT_EQ(m.id, -1);
    EXPECT_EQ(m.showerState, -1);
    EXPECT_EQ(m.showerIauNo, -1);
    EXPECT_DOUBLE_EQ(m.magnitude, 99.0);
    // flag0 becomes `monotonic` and flag1 becomes `bboxCompact`. The second meteor checks the
    // opposite pair, so swapped or constant flags are caught.
    EXPECT_TRUE(m.monotonic);
    EXPECT_FALSE(m.bboxCompact);
    EXPECT_EQ(m.beginX, 10);
    EXPECT_EQ(m.endY, 40);
    EXPECT_DOUBLE_EQ(m.eventTime, 1723489387.5);
    EXPECT_DOUBLE_EQ(m.duration, 0.4);
    EXPECT_DOUBLE_EQ(m.speed, 55.5);
    EXPECT_DOUBLE_EQ(m.length, 28.3);
    EXPECT_DOUBLE_EQ(m.pixelSpeed, 70.0);
    EXPECT_FLOAT_EQ(m.fps, 25.0f);
    EXPECT_EQ(m.box, Simd::Rectangle<long>(5, 6, 35, 45));
    ASSERT_EQ(m.track.size(), 1u);
    EXPECT_EQ(m.track[0].label, 0);
    EXPECT_EQ(m.track[0].centre, Simd::Point<long>(10, 20));
    EXPECT_EQ(m.track[0].rect, Simd::Rectangle<long>(8, 18, 13, 23));
    EXPECT_EQ(m.track[0].bsum, 3000);
    EXPECT_EQ(m.track[0].bcnt, 25);

    // Frame 1 (width 0) is dropped; frame 2's colour rows are one byte short.
    ASSERT_EQ(m.frames.size(), 2u);
    EXPECT_EQ(m.frames[0]->gray.At<uint8_t>(5, 3), 100 + 5 + 3);
    ASSERT_NE(m.frames[0]->color, nullptr);
    // The colour row is read as bytes: 3 * 5 + 2 is byte 17, channel 2 of pixel 5. The channel
    // number is added as well, giving 110.
    EXPECT_EQ(m.frames[0]->color->At<uint8_t>(3 * 5 + 2, 3), 100 + 5 + 3 + 2);
    // A converted frame holds copied pixels and no link to a camera frame, so code that uses these
    // frames has to cope with a null bundle.
    EXPECT_EQ(m.frames[0]->bundle, nullptr);
    EXPECT_EQ(m.frames[1]->gray.At<uint8_t>(5, 3), 50 + 5 + 3);
    // Colour rows that are too short cost the frame its colour but not its place: the grey picture
    // is kept.
    EXPECT_EQ(m.frames[1]->color, nullptr);
    // The number in the warning is the index in the plug-in's own list, not the position after bad
    // frames are dropped.
    EXPECT_NE(
        log.Text().find(
            "warning PluginDetectorBackend: ignoring invalid frame 1 in result from 'SCRIPTED'"),
        std::string::npos);

    // The second meteor keeps its place though its only frame is invalid.
    EXPECT_FALSE(meteors[1]->monotonic);
    EXPECT_TRUE(meteors[1]->bboxCompact);
    EXPECT_TRUE(meteors[1]->frames.empty());
    EXPECT_NE(log.Text().find("ignoring invalid frame 0 in result from 'SCRIPTED'"),
              std::string::npos);

    // The copies outlive the plug-in's next call, which reuses its memory.
    backend->NextFrame(std::make_shared<FrameBundle>(View(8, 8, View::Gray8), 4), 3.0);
    // `m` refers into `meteors`, which is still alive, so what is tested is the pixel memory
    // behind it: still 100 + 5 + 3.
    EXPECT_EQ(m.frames[0]->gray.At<uint8_t>(5, 3), 108);
}

TEST_F(ScriptedDetector, FinishClearAndOptionsReachThePlugin) {
    auto backend = Make({{"finish", {{{"begin_x", 3}}}}, {"fail_options", {"dark_path"}}});
    LogCapture log;
    // The three options take the three possible paths: accepted without a log line, unknown and
    // logged at debug level, and refused and logged as an error with its status.
    backend->SetOption("SaveColor", "1");
    backend->SetOption("no_such_key", "v");
    backend->SetOption("dark_path", "/d.png");
    const auto finished = backend->Finish();
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0]->beginX, 3);
    backend->Clear();
    std::vector<std::string> calls;
    for (const json& call : Calls(record)) calls.push_back(call["call"].get<std::string>());
    // The record has three set_option calls, so the unknown and the refused option did reach the
    // plug-in and were not filtered out beforehand.
    EXPECT_EQ(calls, (std::vector<std::string>{"configure", "set_option", "set_option",
                                               "set_option", "finish", "clear"}));
    EXPECT_NE(log.Text().find(
                  "debug PluginDetectorBackend: option 'no_such_key' unsupported by 'SCRIPTED', "
                  "error=unknown option 'no_such_key'"),
              std::string::npos)
        << log.Text();
    EXPECT_NE(
        log.Text().find(
            "error PluginDetectorBackend: option 'dark_path' failed for 'SCRIPTED' (status=4, "
            "error=option 'dark_path' refused)"),
        std::string::npos);
    EXPECT_EQ(log.Text().find("SaveColor"), std::string::npos);
    // Without statistics from the plug-in the back-end still describes itself in one line, and
    // both counts below are zero.
    EXPECT_EQ(backend->DescribeMemory(),
              std::vector<std::string>{"detector plugin type=SCRIPTED memory_stats=unavailable"});
    EXPECT_EQ(backend->TrackingObjectCount() + backend->MovingRegionCount(), 0u);
}

TEST_F(ScriptedDetector, AFailedFrameGivesNoMeteors) {
    // The script has a meteor ready, so the empty result below comes from the failure and not from
    // a lack of detections.
    auto backend = Make({{"fail_next_frame", true}, {"script", {{{{"begin_x", 1}}}}}});
    LogCapture log;
    EXPECT_TRUE(
        backend->NextFrame(std::make_shared<FrameBundle>(View(8, 8, View::Gray8), 4), 1.0).empty());
    EXPECT_NE(
        log.Text().find("error PluginDetectorBackend: next_frame failed for 'SCRIPTED' (status=4, "
                        "error=scripted failure)"),
        std::string::npos);
}

// Reports success with status 0 but hands back no context, so the status alone does not tell
// whether creation worked.
int32_t CreateWithoutContext(DetPluginCtx** out) {
    *out = nullptr;
    return 0;
}

TEST(PluginDetectorBackendCreation, ANullContextIsAFailedCreation) {
    auto entry = Scripted();
    // A type name of its own shows that the message takes the name from the entry.
    entry.type = "NULLCTX";
    entry.api.create = CreateWithoutContext;
    LogCapture log;
    // A failed creation does not throw. The object exists without a context, and callers learn of
    // it through HasContext or the log.
    PluginDetectorBackend backend(entry, "");
    EXPECT_FALSE(backend.HasContext());
    EXPECT_NE(
        log.Text().find(
            "error PluginDetectorBackend: failed to create detector plugin 'NULLCTX' (status=0"),
        std::string::npos)
        << log.Text();
    // Without a context the back-end has to remain callable: configuring does nothing harmful,
    // there is no preferred format, and finishing gives no meteors.
    backend.Configure(Simd::Motion::Options(), View());
    EXPECT_EQ(backend.PreferredFormat(), -1);
    EXPECT_TRUE(backend.Finish().empty());

    // A table without a create function is a separate case with its own message, so the text
    // captured for the first back-end cannot satisfy the last check.
    entry.api.create = nullptr;
    PluginDetectorBackend without_create(entry, "");
    EXPECT_FALSE(without_create.HasContext());
    EXPECT_NE(log.Text().find(
                  "error PluginDetectorBackend: detector plugin 'NULLCTX' has no create function"),
              std::string::npos);
}

}  // namespace
