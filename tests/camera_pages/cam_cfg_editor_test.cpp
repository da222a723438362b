// The camera settings editor drawn in a Dear ImGui context without a window:
// the clamps its tabs apply as soon as they are drawn, the recalibration
// normalisation when a field is left, the tab tables and the advanced flag.
#include "ui/cameras/editor/cam_cfg_editor.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/shell_globals.h"
#include "plugin_host/plugin_manager.h"
#include "tests/support/headless_imgui.h"

namespace {

using tw::test::HeadlessImGui;

// The editor works on this fixture's record, text buffers and flag, so a value one frame corrects
// is what the next frame starts from. gtest builds a new fixture for each test, but the cases
// looped over inside one test share it and inherit the open tab and any field they do not set.
class EditorTest : public ::testing::Test {
  protected:
    // Tall enough for the longest tab: rows past the content area are
    // clipped and cannot be typed into.
    static constexpr float kHeight = 700.0f;

    // Draws the editor on `tab` for a few frames (a selection takes effect
    // in the frame after it is asked for).
    void ShowTab(int tab, bool file_mode = false, int frames = 3) {
        // The request comes before the first frame, so the frames that follow are enough for the
        // tab to open and draw its rows.
        SelectCamCfgTab(tab);
        for (int i = 0; i < frames; ++i) Draw(file_mode);
    }
    // Draws exactly one frame. Values put into cfg_ beforehand are seen during it, so an
    // expectation right after one call tests a correction made in that same frame.
    void Draw(bool file_mode = false) {
        gui_.Frame(
            [&] { drawCamCfg(cfg_, name_, device_, mask_, file_mode, height_, &advanced_); });
    }

    // Lives as long as the fixture, so the open tab and the field being typed into carry over from
    // one Draw to the next.
    HeadlessImGui gui_;
    CamCfg cfg_;
    char name_[kNameBufferSize] = "";
    char device_[kDeviceBufferSize] = "";
    char mask_[kMaskBufferSize] = "";
    bool advanced_ = false;
    // Passed anew with each frame, so a test can shrink the area before it draws.
    float height_ = kHeight;
};

// Two kinds of rule meet here: the object limit is raised to at least 1 under either tab, while
// the chain limit and heading tolerance change only once the Detection tab draws.
TEST_F(EditorTest, DetectionTabClampsAsSoonAsItIsDrawn) {
    struct Case {
        const char* name;
        int objects, objects_after;
        int chain, chain_after;
        float heading, heading_after;
    };
    // A chain limit of 0 or less ends as 0, and other values go into 32 to 1024: 5 becomes 32 and
    // 5000 becomes 1024. A heading tolerance above 180 becomes 180, but -1 is kept as it is.
    const std::vector<Case> cases = {
        {"negative chain", 0, 1, -3, 0, 200.0f, 180.0f},
        {"no chain limit", -5, 1, 0, 0, -1.0f, -1.0f},
        {"small chain", 1, 1, 5, 32, 180.0f, 180.0f},
        {"ordinary chain", 40, 40, 500, 500, 90.0f, 90.0f},
        {"huge chain", 7, 7, 5000, 1024, 181.0f, 180.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case left the Detection tab open. Without going back, the single Draw below
        // would clamp the chain limit at once and the hidden-tab expectation would fail.
        ShowTab(kCamTabCamera);
        cfg_.objectsLimit = c.objects;
        cfg_.motionChainLimit = c.chain;
        cfg_.motionChainHeadingTol = c.heading;
        Draw();
        EXPECT_EQ(cfg_.motionChainLimit, c.chain) << "not clamped while its tab is hidden";
        EXPECT_EQ(cfg_.objectsLimit, c.objects_after) << "a file's range: whatever tab is open";
        ShowTab(kCamTabDetection);
        EXPECT_EQ(cfg_.objectsLimit, c.objects_after);
        EXPECT_EQ(cfg_.motionChainLimit, c.chain_after);
        EXPECT_EQ(cfg_.motionChainHeadingTol, c.heading_after);
    }
}

// The values with a range of a camera file are kept inside it whatever tab
// is open, in both modes, so that the dialog never saves a file the next
// start would refuse or read otherwise.
TEST_F(EditorTest, KeepsTheValuesACameraFileRangesInsideWhateverTabIsOpen) {
    struct Case {
        const char* name;
        int fps, fps_after;
        float buffer, buffer_after;
        int objects, objects_after;
    };
    // Frame rates stay within 0 to 1000 and buffer times within 0 to 3600. The object limit has a
    // lower edge of 1 and keeps even the largest 32-bit integer. NaN needs its own case because
    // every ordered comparison with it is false, so a plain below-or-above check would let it
    // through; it must become 0.
    const std::vector<Case> cases = {
        {"inside", 25, 25, 0.5f, 0.5f, 32, 32},
        {"the lowest edges", 0, 0, 0.0f, 0.0f, 1, 1},
        {"the highest edges", 1000, 1000, 3600.0f, 3600.0f, 2147483647, 2147483647},
        {"below", -5, 0, -1.0f, 0.0f, 0, 1},
        {"above", 2000, 1000, 1e9f, 3600.0f, 7, 7},
        {"not a number", 30, 30, std::nanf(""), 0.0f, -9, 1},
    };
    for (const bool file_mode : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (file_mode ? " in file mode" : ""));
            // The tab is opened before the values are set, which leaves the one Draw after them as
            // the only frame that can correct them.
            ShowTab(file_mode ? kCamTabTracking : kCamTabCamera, file_mode);
            cfg_.fps = c.fps;
            cfg_.bufferTime = c.buffer;
            cfg_.objectsLimit = c.objects;
            Draw(file_mode);
            EXPECT_EQ(cfg_.fps, c.fps_after);
            EXPECT_EQ(cfg_.bufferTime, c.buffer_after);
            EXPECT_EQ(cfg_.objectsLimit, c.objects_after);
        }
    }

    // Typed into its row, a buffer time below 0 is 0 in the same frame.
    ShowTab(kCamTabImage);
    // Activation needs a frame to take effect, hence the Draw before the check. The check stops
    // the test if the field did not become active, since the typed text would then go nowhere.
    gui_.Activate("##c_bt");
    Draw();
    ASSERT_TRUE(HeadlessImGui::IsActive("##c_bt"));
    HeadlessImGui::Type("-1");
    Draw();
    EXPECT_EQ(cfg_.bufferTime, 0.0f);
}

TEST_F(EditorTest, TrackingTabClampsHitCounters) {
    struct Case {
        const char* name;
        int suppress, suppress_after;
        int increment, increment_after;
        int interval, interval_after;
    };
    // The suppress threshold is held within 1 to 255, so 0 becomes 1 and 300 becomes 255.
    // Increment and decay may be 0 but not negative, and the decay interval is at least 1.
    const std::vector<Case> cases = {
        {"zeroes", 0, 1, 0, 0, 0, 1},
        {"too large and negative", 300, 255, -4, 0, -2, 1},
        {"in range", 96, 96, 8, 8, 25, 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cfg_.hitSuppressThreshold = c.suppress;
        cfg_.hitAccumIncrement = c.increment;
        // One column serves both increment and decay, as they share the same lower limit.
        cfg_.hitAccumDecay = c.increment;
        cfg_.hitAccumDecayInterval = c.interval;
        ShowTab(kCamTabTracking);
        EXPECT_EQ(cfg_.hitSuppressThreshold, c.suppress_after);
        EXPECT_EQ(cfg_.hitAccumIncrement, c.increment_after);
        EXPECT_EQ(cfg_.hitAccumDecay, c.increment_after);
        EXPECT_EQ(cfg_.hitAccumDecayInterval, c.interval_after);
    }
}

// Correcting while typing would spoil input: the first digit of 12 would turn into 3 before the
// second arrived. The values therefore stay raw until the field loses focus.
TEST_F(EditorTest, RecalibrationIsNormalisedOnlyWhenAFieldIsLeft) {
    cfg_.autoRecalibrationInitialRadiusPx = 12.0;
    cfg_.autoRecalibrationFinalRadiusPx = 15.0;
    cfg_.autoRecalibrationClusterMajority = 1.5;
    ShowTab(kCamTabRecalibration);
    EXPECT_EQ(cfg_.autoRecalibrationFinalRadiusPx, 15.0) << "drawing alone normalises nothing";

    gui_.Activate("##c_arc_min_candidates");
    Draw();
    ASSERT_TRUE(HeadlessImGui::IsActive("##c_arc_min_candidates"));
    HeadlessImGui::Type("1");
    // The second frame shows that the typed 1 also survives a frame in which nothing new is
    // entered.
    Draw();
    Draw();
    EXPECT_EQ(cfg_.autoRecalibrationMinCandidates, 1) << "typed, not yet left";
    EXPECT_EQ(cfg_.autoRecalibrationFinalRadiusPx, 15.0);

    // Leaving one field normalises the others too: the final radius drops from 15 to the initial
    // radius of 12, and the majority from 1.5 to 1.
    HeadlessImGui::ClickAway();
    Draw();
    EXPECT_FALSE(HeadlessImGui::IsActive("##c_arc_min_candidates"));
    EXPECT_EQ(cfg_.autoRecalibrationMinCandidates, 3);
    EXPECT_EQ(cfg_.autoRecalibrationFinalRadiusPx, 12.0);
    EXPECT_EQ(cfg_.autoRecalibrationClusterMajority, 1.0);
}

// Unlike the recalibration fields, these are clamped while still being edited: 100 becomes 90
// before the click away. An azimuth of 400 stops at 360 and is not wrapped round to 40.
TEST_F(EditorTest, CalibrationFieldsAreClampedAfterAChange) {
    ShowTab(kCamTabCalibration);
    gui_.Activate("##c_el");
    Draw();
    HeadlessImGui::Type("100");
    Draw();
    EXPECT_EQ(cfg_.elevationDeg, 90.0);
    HeadlessImGui::ClickAway();
    Draw();
    gui_.Activate("##c_az");
    Draw();
    HeadlessImGui::Type("400");
    Draw();
    EXPECT_EQ(cfg_.azimuthDeg, 360.0);
}

// A typed name takes two steps: it lands in the text buffer at once and is copied to the record
// when the field loses focus.
TEST_F(EditorTest, TextRowsReachTheRecordWhenLeft) {
    ShowTab(kCamTabCamera);
    gui_.Activate("##c_name");
    Draw();
    HeadlessImGui::Type("Roof");
    Draw();
    EXPECT_EQ(std::string(name_), "Roof");
    EXPECT_EQ(cfg_.name, "") << "not while typing";
    HeadlessImGui::ClickAway();
    Draw();
    EXPECT_EQ(cfg_.name, "Roof");
}

// The vectors compare order as well as content, so moving a tab fails the test. In each mode
// exactly one tab reports the flag as false: Camera for a camera, Detection for a file.
TEST_F(EditorTest, TabsAndTheAdvancedFlagFollowTheMode) {
    std::vector<int> camera_ids;
    for (const CameraConfigTab& tab : GetCameraConfigTabs(false)) camera_ids.push_back(tab.id);
    EXPECT_EQ(camera_ids, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
    std::vector<int> file_ids;
    for (const CameraConfigTab& tab : GetCameraConfigTabs(true)) file_ids.push_back(tab.id);
    EXPECT_EQ(file_ids, (std::vector<int>{1, 2, 3, 4}));

    for (const CameraConfigTab& tab : GetCameraConfigTabs(false)) {
        ShowTab(tab.id);
        EXPECT_EQ(advanced_, tab.id != kCamTabCamera) << tab.name;
    }
    for (const CameraConfigTab& tab : GetCameraConfigTabs(true)) {
        ShowTab(tab.id, true);
        EXPECT_EQ(advanced_, tab.id != kCamTabDetection) << tab.name;
    }
}

// The file-detection page gives the editor 19 F for its Detection tab, less
// than its twelve rows need; the last rows must stay reachable.
TEST_F(EditorTest, ATabTallerThanTheAreaScrollsAndOneThatFitsDoesNot) {
    struct Case {
        const char* name;
        float height_f;
        bool scrolls;
    };
    const std::vector<Case> cases = {
        {"room for every row", 40.0f, false},
        {"the file page's basic height", 19.0f, true},
    };
    // Heights are given in multiples of the font size, so the cases hold for another font: at 13
    // pixels, 19 F would be 247 pixels.
    const float font = ImGui::GetIO().Fonts->Fonts[0]->FontSize;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        height_ = c.height_f * font;
        ShowTab(kCamTabDetection, true);
        ImGuiWindow* content = HeadlessImGui::EditorContentWindow();
        ASSERT_NE(content, nullptr);
        EXPECT_EQ(content->ScrollbarY, c.scrolls);
        ImGuiIO& io = ImGui::GetIO();
        // Dear ImGui sends the wheel to the window under the mouse, so the pointer must lie inside
        // the content area. A negative wheel value scrolls down, which makes Scroll.y grow from 0.
        io.MousePos = ImVec2(content->Pos.x + 10.0f, content->Pos.y + 10.0f);
        io.MouseWheel = -1.0f;
        Draw(true);
        Draw(true);
        EXPECT_EQ(content->Scroll.y > 0.0f, c.scrolls);
    }
}

TEST_F(EditorTest, CameraTabFillsANewRecordFromTheFirstPluginItLists) {
    if (g_pluginMgr.cameras.Get("DOT") == nullptr)
        g_pluginMgr.LoadFile(TW_TEST_PLUGIN_DIR "/cam_dot.so");
    // Must be set before the tab is drawn, as that is when the record is filled. It describes a
    // camera without manual exposure and with a gain from 0 to 30.
    setenv("TW_CAM_DOT_CONTROLS",
           R"({"exposure":{"supported":true,"auto_supported":true,"manual_supported":false,)"
           R"("min":1,"max":200,"default":100},"gain":{"supported":true,"min":0,"max":30,)"
           R"("step":0.4,"default":7}})",
           1);
    cfg_.id = 77;  // a camera id no other test lists
    ShowTab(kCamTabCamera);
    unsetenv("TW_CAM_DOT_CONTROLS");
    EXPECT_EQ(cfg_.type, g_pluginMgr.cameras.entries.begin()->first);
    EXPECT_EQ(cfg_.device, "width=640;height=480");
    EXPECT_EQ(cfg_.width, 640);
    EXPECT_EQ(cfg_.fps, 25);
    EXPECT_EQ(cfg_.format, "GRAY");

    // Out-of-range values (say, from a file) are corrected as the rows draw.
    cfg_.exposureAuto = false;
    // Both values go to the default and not to the nearest limit: 500 becomes 100 although the
    // maximum is 200, and 99 becomes 7 although the maximum is 30.
    cfg_.exposureMs = 500.0;
    cfg_.gain = 99;
    Draw();
    EXPECT_TRUE(cfg_.exposureAuto) << "a camera without manual exposure stays automatic";
    EXPECT_EQ(cfg_.exposureMs, 100.0);
    EXPECT_EQ(cfg_.gain, 7);
}

// With no type asked for, OPENCV is preferred, then LIBAV, then whatever is registered. A type
// that is asked for but not registered gives null and no substitute.
TEST(EditorRules, EffectiveExporterAndChainLimit) {
    VideoExporterRegistry exporters;
    EXPECT_EQ(EffectiveVideoExporter(exporters, ""), nullptr);
    // The empty entry has no type text, so an empty type in the next expectation identifies this
    // entry as the fallback.
    exporters.Register("ZZZ", {});
    EXPECT_EQ(EffectiveVideoExporter(exporters, "")->type, "");
    VideoExporterRegistry::Entry libav;
    libav.type = "LIBAV";
    exporters.Register("LIBAV", libav);
    EXPECT_EQ(EffectiveVideoExporter(exporters, "")->type, "LIBAV");
    VideoExporterRegistry::Entry opencv;
    opencv.type = "OPENCV";
    exporters.Register("OPENCV", opencv);
    EXPECT_EQ(EffectiveVideoExporter(exporters, "")->type, "OPENCV");
    EXPECT_EQ(EffectiveVideoExporter(exporters, "LIBAV")->type, "LIBAV");
    EXPECT_EQ(EffectiveVideoExporter(exporters, "NONE"), nullptr);
}

}  // namespace
