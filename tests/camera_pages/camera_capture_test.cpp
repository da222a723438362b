// One-shot capture through the moving-dot test camera loaded by the plug-in
// host, and the write test of a camera's output folder. The test camera
// appends every call it receives to a trace file, so the tests can tell that
// each context was stopped, closed and destroyed exactly when it should be.
#include "ui/cameras/editor/camera_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/configs_folder.h"
#include "app/shell_globals.h"
#include "plugin_host/plugin_manager.h"
#include "tests/support/temp_folder.h"
#include "tests/support/text_lines.h"

namespace {

using tw::test::ReadLines;
using tw::test::TempFolder;

// Compares whole lines, so calls traced with arguments, such as open, are not counted by their
// bare name.
int CountCalls(const std::vector<std::string>& lines, const std::string& call) {
    int count = 0;
    for (const std::string& line : lines) count += line == call ? 1 : 0;
    return count;
}

// Each test gets its own temporary folder and trace file, so the calls it reads come from its own
// captures.
class CaptureTest : public ::testing::Test {
  protected:
    // The plug-in manager is global and outlives this suite, so the camera is loaded only if
    // nothing has registered it yet.
    static void SetUpTestSuite() {
        if (g_pluginMgr.cameras.Get("DOT") == nullptr)
            g_pluginMgr.LoadFile(TW_TEST_PLUGIN_DIR "/cam_dot.so");
    }
    // A fatal failure in SetUp keeps gtest from running the test body, so the tests may
    // dereference the registry entry.
    void SetUp() override { ASSERT_NE(g_pluginMgr.cameras.Get("DOT"), nullptr); }

    // The device text carries both the camera's script and the path of the trace file, so a test
    // that clears it also gives up the trace.
    CamCfg DotCamera(const std::string& script) const {
        CamCfg camera;
        camera.name = "Dot";
        camera.type = "DOT";
        camera.device = script + ";trace=" + trace_;
        return camera;
    }

    // Must stay declared before trace_, whose initialiser calls it: members are initialised in
    // declaration order.
    TempFolder folder_;
    std::string trace_ = folder_.File("calls.txt");
};

TEST_F(CaptureTest, ReturnsFirstFrameAsRgbForGreyAndBgrCameras) {
    for (const char* pixfmt : {"gray", "bgr"}) {
        SCOPED_TRACE(pixfmt);
        GuiImage out;
        std::string message;
        ASSERT_TRUE(CaptureStreamFrame(
            DotCamera(std::string("width=640;height=480;frames=200;pixfmt=") + pixfmt), out,
            message));
        EXPECT_EQ(message, "ok 640x480");
        EXPECT_EQ(out.Width(), 640);
        EXPECT_EQ(out.Height(), 480);
        EXPECT_EQ(out.Format(), GuiImageFormat::Rgb24);
        // The first picture's dot is centred on (4, 4) over a field of 10.
        const uint8_t* dot = out.data + 4 * out.stride + 4 * 3;
        // The pointer is 4 rows of stride bytes plus 4 pixels of 3 bytes into the image. Using the
        // stride keeps this right even if rows are longer than 640 × 3 = 1920 bytes.
        EXPECT_EQ(dot[0], 250);
        EXPECT_EQ(out.data[0], 10);
    }
}

TEST_F(CaptureTest, ReportsEachFailureWithItsTextAndLeavesTheImageAlone) {
    struct Case {
        const char* name;
        std::string type;
        std::string device;
        std::string options;
        std::string expected;
    };
    // The cases also fix the order of the checks: with an empty device and an unknown type, the
    // device is what gets reported. Status 4 is the plug-in interface's general failure code.
    const std::vector<Case> cases = {
        {"empty device before the registry", "NOT_THERE", "", "{}", "device empty"},
        {"unknown type", "NOT_THERE", "frames=1", "{}", "camera plugin not found: NOT_THERE"},
        {"options not an object", "DOT", "frames=1", "[1]",
         "invalid camera options: plugin options must be a top-level JSON object"},
        {"open refused", "DOT", "open_fail=1", "{}", "open failed (status=4): open refused"},
        {"start refused", "DOT", "start_fail=1", "{}", "start failed (status=4): start refused"},
        {"yuyv frames", "DOT", "pixfmt=yuyv;frames=200", "{}", "unsupported frame format"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CamCfg camera = DotCamera(c.device);
        // DotCamera appends the trace path even to an empty script, so the device has to be
        // cleared again to be really empty.
        if (c.device.empty()) camera.device.clear();
        camera.type = c.type;
        camera.camera_plugin_options = c.options;
        // A small grey image with a known value stands in the output, so any write by a failed
        // capture would show as another width or first byte.
        GuiImage out = MakeSolidGuiImage(2, 2, GuiImageFormat::Gray8, 7, 0, 0);
        std::string message;
        EXPECT_FALSE(CaptureStreamFrame(camera, out, message));
        EXPECT_EQ(message, c.expected);
        EXPECT_EQ(out.Width(), 2);
        EXPECT_EQ(out.data[0], 7);
    }
}

// A stream that did not start must not be stopped, yet the camera was opened and its context
// created, so close and destroy still have to follow, in that order.
TEST_F(CaptureTest, StartFailureClosesAndDestroysWithoutStopping) {
    GuiImage out;
    std::string message;
    EXPECT_FALSE(CaptureStreamFrame(DotCamera("start_fail=1"), out, message));
    const std::vector<std::string> calls = ReadLines(trace_);
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].rfind("open ", 0), 0u);
    EXPECT_EQ(calls[1], "start");
    EXPECT_EQ(calls[2], "close");
    EXPECT_EQ(calls[3], "destroy");
}

TEST_F(CaptureTest, SilentCameraTimesOutAfterThreeSecondsAndIsStoppedClosedDestroyed) {
    GuiImage out;
    std::string message;
    // A steady clock keeps the measured wait independent of changes to the system time.
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(CaptureStreamFrame(DotCamera("frames=0"), out, message));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_EQ(message, "read timeout");
    EXPECT_NEAR(seconds, 3.0, 0.5);
    const std::vector<std::string> calls = ReadLines(trace_);
    EXPECT_EQ(CountCalls(calls, "start"), 1);
    EXPECT_EQ(CountCalls(calls, "stop"), 1);
    EXPECT_EQ(CountCalls(calls, "close"), 1);
    EXPECT_EQ(CountCalls(calls, "destroy"), 1);
    // Checked first because back() on an empty vector is undefined behaviour.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "destroy");
}

// The two sources are merged: fps is in both, and the record's 25 replaces the options' 10, while
// quality exists only in the options and passes through.
TEST_F(CaptureTest, RecordSettingsWinOverPluginOptionsInWhatOpenReceives) {
    CamCfg camera = DotCamera("frames=200");
    camera.fps = 25;
    camera.width = 64;
    camera.height = 48;
    camera.format = "GRAY";
    camera.camera_plugin_options = R"({"fps":10,"quality":"high"})";
    GuiImage out;
    std::string message;
    ASSERT_TRUE(CaptureStreamFrame(camera, out, message)) << message;
    const std::vector<std::string> calls = ReadLines(trace_);
    ASSERT_FALSE(calls.empty());
    ASSERT_EQ(calls[0].rfind("open 25 ", 0), 0u) << calls[0];
    // The prefix "open 25 " is 8 characters long, so the options' JSON begins at index 8. A frame
    // rate with another number of digits would shift it.
    const nlohmann::json options = nlohmann::json::parse(calls[0].substr(8));
    EXPECT_EQ(options["fps"], 25);
    EXPECT_EQ(options["quality"], "high");
    EXPECT_EQ(options["format"], "GRAY");
    EXPECT_EQ(options["exposure_auto"], true);
    EXPECT_EQ(options["width"], 64);
    // Compact, keys in byte order.
    EXPECT_EQ(calls[0].substr(8).find(' '), std::string::npos);
    EXPECT_LT(calls[0].find("\"exposure_auto\""), calls[0].find("\"format\""));
}

// A table whose create fails with a creation error, and the test camera's
// table without its stop slot.
int32_t RefuseCreate(CamPluginCtx**) {
    // No context is handed back, so the caller has just this status and the error text to report.
    return PLUGIN_STATUS_FAILURE;
}
// Takes no notice of its context, since the failed create made none. The returned literal lasts
// for the whole program, so the pointer stays valid after the call.
const char* CreateError(CamPluginCtx*) {
    return "no capture hardware";
}
// This and the stubs below fill the remaining slots, so that the table counts as complete and the
// capture gets as far as the failing create.
void NoDestroy(CamPluginCtx*) {}
int32_t NoOpen(CamPluginCtx*, const char*, int32_t, int32_t, int32_t, const char*) {
    return 0;
}
void NoClose(CamPluginCtx*) {}
int32_t NoStart(CamPluginCtx*, CamFrameCallback, void*) {
    return 0;
}
void NoStop(CamPluginCtx*) {}

TEST_F(CaptureTest, IncompleteTablesAndCreateFailuresAreReported) {
    CameraRegistry registry;
    // A copy of the entry in a registry local to this test: clearing its stop slot leaves the
    // shared test camera usable for the other tests.
    CameraRegistry::Entry incomplete = *g_pluginMgr.cameras.Get("DOT");
    incomplete.api.stop = nullptr;
    registry.Register("HALF", incomplete);
    CameraRegistry::Entry refusing;
    refusing.type = "REFUSE";
    refusing.api.struct_size = sizeof(CamPluginApiV1);
    refusing.api.create = RefuseCreate;
    refusing.api.destroy = NoDestroy;
    refusing.api.get_last_error = CreateError;
    refusing.api.open = NoOpen;
    refusing.api.close = NoClose;
    refusing.api.start = NoStart;
    refusing.api.stop = NoStop;
    registry.Register("REFUSE", refusing);

    CamCfg camera = DotCamera("frames=1");
    GuiImage out;
    std::string message;
    camera.type = "HALF";
    EXPECT_FALSE(CaptureStreamFrame(registry, camera, out, message));
    EXPECT_EQ(message, "camera plugin is incomplete: HALF");
    camera.type = "REFUSE";
    EXPECT_FALSE(CaptureStreamFrame(registry, camera, out, message));
    EXPECT_EQ(message, "plugin create failed (status=4): no capture hardware");
    // The incomplete table still has the test camera's working open, so an empty trace proves it
    // was turned down before the camera was opened.
    EXPECT_TRUE(ReadLines(trace_).empty());
}

TEST_F(CaptureTest, MaskReferenceCarriesTheCaptureErrorOrTheFrame) {
    GuiImage out;
    // Starts with old text to show that a successful capture clears the error.
    std::string error = "stale";
    CamCfg camera = DotCamera("frames=200;width=80;height=60");
    ASSERT_TRUE(CaptureMaskReference(camera, out, &error));
    EXPECT_EQ(error, "");
    EXPECT_EQ(out.Width(), 80);
    camera.device.clear();
    EXPECT_FALSE(CaptureMaskReference(camera, out, &error));
    EXPECT_EQ(error, "device empty");
    // The width is still that of the first capture: a failure keeps the picture already there.
    EXPECT_EQ(out.Width(), 80);
}

TEST_F(CaptureTest, StreamTestReplacesThePreviewOnlyOnSuccess) {
    {
        // Held just for this block, so the test does not own the mutex while TestStream works on
        // the same preview.
        std::lock_guard lock(live_mtx);
        g_last_preview = MakeSolidGuiImage(4, 4, GuiImageFormat::Rgb24, 1, 2, 3);
    }
    std::string message;
    EXPECT_FALSE(TestStream(DotCamera("open_fail=1"), message));
    EXPECT_EQ(message, "open failed (status=4): open refused");
    {
        std::lock_guard lock(live_mtx);
        // Still the 4-pixel picture stored above, so the refused open did not touch the preview.
        EXPECT_EQ(g_last_preview.Width(), 4);
    }
    EXPECT_TRUE(TestStream(DotCamera("frames=200;width=96;height=72"), message));
    EXPECT_EQ(message, "ok 96x72");
    std::lock_guard lock(live_mtx);
    EXPECT_EQ(g_last_preview.Width(), 96);
    EXPECT_EQ(g_last_preview.Format(), GuiImageFormat::Rgb24);
}

TEST(WriteTest, WritesAndRemovesTheProbeOrSaysWhyNot) {
    TempFolder folder;
    // The output root is derived from this global setting, so pointing it at the temporary folder
    // keeps the probe out of real data.
    cfg.data = folder.PathString();
    CamCfg camera;
    // The slash would be a path separator if used as it stands, so the name also tests that a
    // usable folder comes out of it.
    camera.name = "Roof/East";
    std::string message;
    ASSERT_TRUE(TestWrite(camera, message));
    EXPECT_EQ(message, "ok");
    const std::filesystem::path root = ResolveOutputRootForCam(camera);
    EXPECT_TRUE(std::filesystem::is_directory(root));
    EXPECT_FALSE(std::filesystem::exists(root / ".write_test"));

    // A probe that cannot be opened for writing (as root, permissions would
    // not stop it, so a folder takes its name).
    std::filesystem::create_directory(root / ".write_test");
    EXPECT_FALSE(TestWrite(camera, message));
    EXPECT_EQ(message, "open failed");

    // An output root below a plain file cannot be created.
    std::ofstream(folder.File("plain")) << "x";
    // Nothing can be created below a regular file, whatever the user's permissions, so this fails
    // at making the folder, before any probe is opened.
    cfg.data = folder.File("plain");
    EXPECT_FALSE(TestWrite(camera, message));
    EXPECT_EQ(message, "mkdir failed");
}

}  // namespace
