// The camera dialogs' plain steps: the desktop opener started without a
// shell (a fake xdg-open earlier on PATH records its arguments),
// configuration files loaded into and saved from the dialog, and the checks
// and choices of adding a camera.
#include "ui/cameras/camera_dialogs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/configs_folder.h"
#include "app/shell_globals.h"
#include "camera/cam_plugin.h"
#include "camera/camera_config_file.h"
#include "plugin_host/plugin_manager.h"
#include "tests/support/idle_camera.h"
#include "tests/support/temp_folder.h"
#include "tests/support/text_lines.h"
#include "tests/support/wait_until.h"

namespace {

using tw::test::ReadLines;
using tw::test::TempFolder;

// These tests work on the program's own globals, which outlive a single test, so SetUp points them
// at a fresh temporary folder before each one.
class DialogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tw_dir_path = folder_.PathString();
        cfg.data = folder_.File("data");
        // The configuration test loads a station named "Hill" into cfg, and without this reset
        // later tests would start with it.
        cfg.station = StationCfg();
    }
    TempFolder folder_;
};

// Puts a fake xdg-open first on PATH; it writes its argument count, each
// argument on a line, and after a short pause "done".
class FakeOpener {
  public:
    // The record's path is fixed before the script is written, because the script learns it only
    // through the environment that the opener's child process inherits.
    explicit FakeOpener(const TempFolder& folder) : out_(folder.File("opener.txt")) {
        const std::filesystem::path bin = folder / "bin";
        std::filesystem::create_directories(bin);
        const std::string script = (bin / "xdg-open").string();
        // The temporary stream closes at the end of this statement, so the script is complete and
        // no longer open for writing when it is run. Its first printf uses ">" and so drops the
        // record of the previous case, while the later lines append. The pause comes before
        // "done", so a caller that does not wait for the opener would read a record without that
        // last line.
        std::ofstream(script) << "#!/bin/sh\n"
                                 "printf '%s\\n' \"$#\" > \"$TW_FAKE_OPENER_OUT\"\n"
                                 "for a in \"$@\"; do printf '%s\\n' \"$a\" >> "
                                 "\"$TW_FAKE_OPENER_OUT\"; done\n"
                                 "sleep 0.2\n"
                                 "echo done >> \"$TW_FAKE_OPENER_OUT\"\n";
        chmod(script.c_str(), 0755);
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        // The old PATH stays behind the fake folder, because the script itself still has to find
        // sleep there.
        setenv("PATH", (bin.string() + ":" + old_path_).c_str(), 1);
        setenv("TW_FAKE_OPENER_OUT", out_.c_str(), 1);
    }
    ~FakeOpener() {
        setenv("PATH", old_path_.c_str(), 1);
        unsetenv("TW_FAKE_OPENER_OUT");
    }
    std::vector<std::string> Lines() const { return ReadLines(out_); }

  private:
    std::string out_;
    std::string old_path_;
};

TEST_F(DialogTest, OutputFolderGoesToTheOpenerAsOneAbsoluteArgument) {
    FakeOpener opener(folder_);
    struct Case {
        const char* name;
        std::string data;
        std::string camera;
    };
    // The second name holds a command separator, a substitution and quotes, which a shell would
    // act on. In the third case the root is empty and the name is "-rf", so a path left relative
    // could reach the opener looking like an option.
    const std::vector<Case> cases = {
        {"plain", folder_.File("data"), "Roof East"},
        {"shell characters stay literal", folder_.File("data"), "a;b $(touch x) 'q'"},
        {"relative root beginning with a dash", "", "-rf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cfg.data = c.data;
        CamCfg camera;
        camera.name = c.camera;
        // The function returned for the camera is called at once with a null argument, and its
        // result tells whether the opener ran.
        ASSERT_TRUE(OutputFolderOpener(camera)(nullptr));
        const std::vector<std::string> lines = opener.Lines();
        ASSERT_EQ(lines.size(), 3u) << "argument count, the argument, and done: it was waited for";
        EXPECT_EQ(lines[0], "1");
        EXPECT_EQ(lines[1], std::filesystem::absolute(ResolveOutputRootForCam(camera)).string());
        EXPECT_EQ(lines[1].front(), '/');
        EXPECT_EQ(lines[2], "done");
    }
    // Had a shell expanded "$(touch x)", the file would have appeared in the working directory,
    // which is where this relative name is looked up.
    EXPECT_FALSE(std::filesystem::exists("x"));
}

TEST_F(DialogTest, OpenerMissingFromPathIsReportedNotThrown) {
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    // Nothing creates this folder, so the search for xdg-open finds no program at all.
    setenv("PATH", folder_.File("empty").c_str(), 1);
    CamCfg camera;
    camera.name = "Roof";
    // A failed EXPECT lets the test go on, so PATH is put back below in either case.
    EXPECT_FALSE(OutputFolderOpener(camera)(nullptr));
    setenv("PATH", old_path.c_str(), 1);
}

TEST_F(DialogTest, ConfigurationFilesLoadIntoAndSaveFromTheDialog) {
    CameraDialogState state;
    PrepareAddDialog(state);
    EXPECT_EQ(state.cc_config_path, MakeConfigPath("camera"));
    state.cc.name = "Keep";

    // A failed load must leave the record being edited alone: the name "Keep" set above has to
    // survive, and only the message and the failure flag change.
    EXPECT_FALSE(LoadConfigIntoDialog(state, folder_.File("missing.config")));
    // Calling rfind with position 0 tests only the start of the text, so whatever detail follows
    // the prefix does not matter.
    EXPECT_EQ(state.cfg_io_msg.rfind("load failed: open failed", 0), 0u) << state.cfg_io_msg;
    EXPECT_TRUE(state.cfg_io_failed);
    EXPECT_EQ(state.cc.name, "Keep");

    CamCfg stored;
    stored.name = "Roof";
    stored.device = "rtsp://roof";
    stored.mask = "/masks/roof.png";
    StationCfg station;
    station.name = "Hill";
    station.latitude = -33.9f;
    station.longitude = 18.4f;
    std::string error;
    ASSERT_TRUE(SaveCameraConfigFile(stored, station, folder_.File("roof.config"), &error));

    // A running camera's daylight test takes the loaded station at once.
    const auto running = std::make_shared<tw::test::IdleCamera>(cfg.station);
    cameras = {running};
    // With this flag set, the load also takes over the station from the file, both into
    // cfg.station and into the cameras in the global list.
    state.apply_station_from_config = true;
    ASSERT_TRUE(LoadConfigIntoDialog(state, folder_.File("roof.config")));
    // The global list is emptied before the checks so that no later test sees this camera; the
    // local pointer keeps it alive for the lines below.
    cameras.clear();
    EXPECT_FLOAT_EQ(running->station_cfg.latitude, -33.9f);
    EXPECT_FLOAT_EQ(running->station_cfg.longitude, 18.4f);
    EXPECT_EQ(state.cfg_io_msg, "config loaded");
    EXPECT_EQ(state.cc.name, "Roof");
    // The dialog keeps the text fields in character buffers beside the record, and a load has to
    // fill both or the fields would show the old values.
    EXPECT_EQ(std::string(state.name_buf), "Roof");
    EXPECT_EQ(std::string(state.dev_buf), "rtsp://roof");
    EXPECT_EQ(std::string(state.mask_buf), "/masks/roof.png");
    EXPECT_EQ(state.cc_config_path, folder_.File("roof.config"));
    EXPECT_EQ(cfg.station.name, "Hill");
    // The load raises this flag; exchange checks it and lowers it in one step, so it is not left
    // set for a later test.
    EXPECT_TRUE(cam_cfg_reset_buffers.exchange(false));

    struct Case {
        std::string chosen;
        std::string written;
    };
    // The ending is added unless the name already has it in exactly this case: "a" becomes
    // "a.config", "b.config" stays, and "c.CONFIG" becomes "c.CONFIG.config".
    const std::vector<Case> cases = {
        {folder_.File("a"), folder_.File("a.config")},
        {folder_.File("b.config"), folder_.File("b.config")},
        {folder_.File("c.CONFIG"), folder_.File("c.CONFIG.config")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chosen);
        ASSERT_TRUE(SaveConfigFromDialog(state, c.chosen));
        EXPECT_EQ(state.cfg_io_msg, "saved to " + c.written);
        EXPECT_TRUE(std::filesystem::exists(c.written));
        // After a save the dialog's path follows the file really written, including an ending that
        // was added.
        EXPECT_EQ(state.cc_config_path, c.written);
    }
    EXPECT_FALSE(SaveConfigFromDialog(state, folder_.File("no/such/folder/d")));
    EXPECT_EQ(state.cfg_io_msg.rfind("save failed: ", 0), 0u);
    state.cc.name.clear();
    // An empty name is refused before anything is written, which is why "e.config" must not exist
    // afterwards.
    EXPECT_FALSE(SaveConfigFromDialog(state, folder_.File("e")));
    EXPECT_EQ(state.cfg_io_msg, "camera name empty");
    EXPECT_FALSE(std::filesystem::exists(folder_.File("e.config")));
}

TEST_F(DialogTest, AddedCameraRegistersItsOwnConfigurationPath) {
    CameraDialogState state;
    PrepareAddDialog(state);
    // The dialog still holds the placeholder path for "camera" here, so the path is derived from
    // the new camera's name instead.
    EXPECT_EQ(AddedCameraConfigPath(state, "Roof"), MakeConfigPath("Roof"))
        << "never the placeholder of another camera";
    state.cc.name = "Roof";
    ASSERT_TRUE(SaveConfigFromDialog(state, folder_.File("elsewhere")));
    // Once the user has saved to a file of their own choice, that path wins over the one derived
    // from the name.
    EXPECT_EQ(AddedCameraConfigPath(state, "Roof"), folder_.File("elsewhere.config"));
}

TEST_F(DialogTest, DuplicatesAndTheDefaultType) {
    CamCfg a;
    a.name = "Roof";
    a.device = "/dev/video0";
    struct Case {
        const char* name;
        std::string other_name;
        std::string other_device;
        bool duplicate;
    };
    // Either an equal name or an equal device is enough. Both are compared with regard to case, so
    // "roof" on "/dev/VIDEO0" may stand beside "Roof" on "/dev/video0".
    const std::vector<Case> cases = {
        {"same name", "Roof", "/dev/video1", true},
        {"same device", "Garden", "/dev/video0", true},
        {"case differs", "roof", "/dev/VIDEO0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CamCfg b;
        b.name = c.other_name;
        b.device = c.other_device;
        EXPECT_EQ(IsDuplicateCamera(a, b), c.duplicate);
    }

    // The plug-in manager is shared by the whole test program, so the plug-in is loaded only if no
    // earlier test has done it.
    if (g_pluginMgr.cameras.Get("DOT") == nullptr)
        g_pluginMgr.LoadFile(TW_TEST_PLUGIN_DIR "/cam_dot.so");
    // An empty type falls back to the first registered entry, while a given type comes back
    // unchanged.
    EXPECT_EQ(AddedCameraType(""), g_pluginMgr.cameras.entries.begin()->first);
    EXPECT_EQ(AddedCameraType("OTHER"), "OTHER");
}

TEST_F(DialogTest, SettingsDialogTakesTheLiveStoragePathOrTheNamesFile) {
    if (g_pluginMgr.cameras.Get("DOT") == nullptr)
        g_pluginMgr.LoadFile(TW_TEST_PLUGIN_DIR "/cam_dot.so");
    CamCfg config;
    config.id = 41;
    config.name = "Roof";
    config.device = "frames=1";
    config.type = "DOT";
    CamPlugin camera(config, nullptr, StationCfg(), *g_pluginMgr.cameras.Get("DOT"), nullptr);
    CameraDialogState state;
    state.test_stream_msg = "old";
    PrepareSettingsDialog(state, camera);
    // No live storage entry exists for id 41 yet, so the path comes from the camera's name; after
    // UpdateLiveStorage the registered path takes its place.
    EXPECT_EQ(state.cc_config_path, MakeConfigPath("Roof"));
    EXPECT_EQ(std::string(state.dev_buf), "frames=1");
    EXPECT_EQ(state.test_stream_msg, "");
    UpdateLiveStorage(config, "/cfg/roof.config");
    PrepareSettingsDialog(state, camera);
    EXPECT_EQ(state.cc_config_path, "/cfg/roof.config");
    // The live storage is global too, so the entry for id 41 is taken out again.
    RemoveLiveStorage(41);
}

TEST_F(DialogTest, APassedStreamTestOffersTheFoundSizeUntilTheRecordHasIt) {
    CameraDialogState state;
    state.found_size = {1280, 720};
    // A size is offered only while the last test passed and the record holds a different size.
    // Here the size 1280x720 is known but test_stream_ok is still false.
    EXPECT_FALSE(OfferedFrameSize(state)) << "only a passed test offers its size";
    state.test_stream_ok = true;
    ASSERT_TRUE(OfferedFrameSize(state));
    EXPECT_EQ(OfferedFrameSize(state)->width, 1280);
    UseFoundFrameSize(state);
    EXPECT_EQ(state.cc.width, 1280);
    EXPECT_EQ(state.cc.height, 720);
    EXPECT_FALSE(OfferedFrameSize(state)) << "the record has it now";
    // A new dialog forgets the last test's size.
    PrepareAddDialog(state);
    EXPECT_EQ(state.found_size.width, 0);
    EXPECT_FALSE(OfferedFrameSize(state));
}

// Waits (at most ten seconds) for the dialog's stream test to be collected.
bool CollectWithin(CameraDialogState& state) {
    bool collected = false;
    tw::test::WaitUntil([&] {
        // Collecting comes first, so a finished result is taken before the running state is looked
        // at. The second condition ends the wait for a test whose result was discarded, and the
        // function then returns false.
        collected = CollectStreamTest(state);
        return collected || !StreamTestRunning(state);
    });
    return collected;
}

TEST_F(DialogTest, TheStreamTestRunsAwayFromTheWindowAndClearsThePreviousResult) {
    if (g_pluginMgr.cameras.Get("DOT") == nullptr)
        g_pluginMgr.LoadFile(TW_TEST_PLUGIN_DIR "/cam_dot.so");
    CameraDialogState state;
    PrepareAddDialog(state);
    state.cc.type = "DOT";
    // An opening that takes a while, as a network source's does.
    state.cc.device = "frames=100000;fps=25;width=96;height=64;open_wait_ms=3000";
    state.test_stream_msg = "read timeout";
    state.test_stream_ok = false;

    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(StartStreamTest(state));
    // The opening takes three seconds, so a start that returns within one second cannot have
    // waited for it.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
    EXPECT_TRUE(state.test_stream_msg.empty()) << "the last result is gone at once";
    EXPECT_TRUE(StreamTestRunning(state));
    EXPECT_FALSE(StartStreamTest(state)) << "one test at a time";
    ASSERT_TRUE(CollectWithin(state));
    EXPECT_TRUE(state.test_stream_ok);
    EXPECT_EQ(state.test_stream_msg, "ok 96x64");
    EXPECT_EQ(state.found_size.width, 96);
    EXPECT_FALSE(StreamTestRunning(state));

    // A test started before the dialog was opened again says nothing there.
    ASSERT_TRUE(StartStreamTest(state));
    PrepareAddDialog(state);
    // Opening the dialog again disowns the test in flight: it runs to its end, but its result is
    // dropped and the message stays empty.
    EXPECT_FALSE(CollectWithin(state));
    EXPECT_FALSE(StreamTestRunning(state));
    EXPECT_TRUE(state.test_stream_msg.empty());
}

// The shutdown asks a running stream test to end: an opening that waits for
// its source is interrupted, and so is the wait for a first picture that
// does not come (3 s otherwise).
TEST_F(DialogTest, AStoppedStreamTestEndsAtOnceWhereverItWaits) {
    if (g_pluginMgr.cameras.Get("DOT") == nullptr)
        g_pluginMgr.LoadFile(TW_TEST_PLUGIN_DIR "/cam_dot.so");
    struct Case {
        const char* name;
        const char* device;
    };
    const Case cases[] = {
        {"an opening that would wait a minute", "frames=100000;open_wait_ms=60000"},
        {"a source that sends no picture", "frames=0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CameraDialogState state;
        PrepareAddDialog(state);
        state.cc.type = "DOT";
        state.cc.device = c.device;
        ASSERT_TRUE(StartStreamTest(state));
        // Well into the opening or the wait for a picture.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto began = std::chrono::steady_clock::now();
        StopStreamTest(state);
        WaitForStreamTest(state);
        // Two seconds is below both waits, the minute of the opening and the three seconds for a
        // first picture, so only a real interruption passes.
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
        // Waiting only lets the test end; its result still has to be collected, and it arrives as
        // a failed test with the message "stopped".
        ASSERT_TRUE(CollectStreamTest(state));
        EXPECT_FALSE(state.test_stream_ok);
        EXPECT_EQ(state.test_stream_msg, "stopped");
    }
}

TEST(PreviewSize, WideFramesKeepTheirAspectTallOnesFillTheArea) {
    // At a width of 800 a 1280x720 frame needs 800 * 720 / 1280 = 450, which fits into 600. With
    // only 300 available the height is cut to 300, and a frame width of 0 gives 0 instead of a
    // division by zero.
    EXPECT_FLOAT_EQ(PreviewHeight(800, 600, 1280, 720), 450.0f);
    EXPECT_FLOAT_EQ(PreviewHeight(800, 300, 1280, 720), 300.0f);
    EXPECT_FLOAT_EQ(PreviewHeight(800, 600, 0, 720), 0.0f);
}

}  // namespace
