// Adding, changing and deleting cameras from the dialogs with the moving-dot
// test camera, a database in a temporary folder and the program's globals:
// refusals change nothing and say why, the new camera opens its source away
// from the window's thread, a camera whose source is off is added all the
// same and starts when the source comes, a cancelled add leaves no row, an
// added camera registers its own configuration path, a deleted one leaves
// its file, and a failed save on the settings page restores the fields.
#include "ui/cameras/camera_roster.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/configs_folder.h"
#include "app/settings/settings_page.h"
#include "app/shell_globals.h"
#include "camera/cam.h"
#include "camera/camera_config_file.h"
#include "camera/wall_clock.h"
#include "plugin_host/plugin_manager.h"
#include "storage/database.h"
#include "tests/support/scripted_detector.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait_until.h"

namespace {

using tw::test::TempFolder;
using tw::test::WaitUntil;

class RosterTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (g_pluginMgr.cameras.Get("DOT") == nullptr)
            g_pluginMgr.LoadFile(TW_TEST_PLUGIN_DIR "/cam_dot.so");
        if (g_pluginMgr.detectors.Get("SCRIPTED") == nullptr)
            g_pluginMgr.LoadFile(TW_TEST_PLUGIN_DIR "/det_scripted.so");
    }
    void SetUp() override {
        ASSERT_NE(g_pluginMgr.cameras.Get("DOT"), nullptr);
        tw_dir_path = folder_.PathString();
        cfg.data = folder_.File("data");
        cfg.cameras.clear();
        cameras.clear();
        g_cur_cam.reset();
        db = std::make_shared<DataBase>(folder_.File("tw.db"));
    }
    void TearDown() override {
        for (const auto& camera : cameras) camera->Stop(false);
        g_cur_cam.reset();
        cameras.clear();
        cfg.cameras.clear();
        db.reset();
    }

    static std::size_t CameraRows() {
        std::lock_guard lock(db_mtx);
        return db->storage.get_all<CamCfg>().size();
    }

    // Polls an add that is at `progress` while it connects, at most `limit`;
    // what it came to.
    static AddProgress PollWhileConnecting(
        CameraDialogState& state, AddProgress progress,
        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        WaitUntil(
            [&] {
                if (progress == AddProgress::kConnecting) progress = PollAddCamera(state);
                return progress != AddProgress::kConnecting;
            },
            limit);
        return progress;
    }

    // Begins the add, waits for the first opening and finishes it.
    static AddProgress AddAndWait(CameraDialogState& state) {
        return PollWhileConnecting(state, BeginAddCamera(state));
    }

    CameraDialogState Dialog(const std::string& name, const std::string& device) {
        CameraDialogState state;
        PrepareAddDialog(state);
        state.cc.name = name;
        state.cc.device = device;
        return state;
    }

    TempFolder folder_;
};

TEST_F(RosterTest, AddedCameraIsStartedStoredRegisteredAndSelected) {
    CameraDialogState state = Dialog("Roof", "frames=100000;fps=25");
    ASSERT_EQ(AddAndWait(state), AddProgress::kAdded);
    EXPECT_EQ(state.cc.type, g_pluginMgr.cameras.entries.begin()->first);
    ASSERT_EQ(cameras.size(), 1u);
    EXPECT_EQ(g_cur_cam, cameras.front());
    EXPECT_GE(state.cc.id, 0);
    EXPECT_EQ(CameraRows(), 1u);
    ASSERT_EQ(cfg.cameras.size(), 1u);
    EXPECT_EQ(cfg.cameras.front().name, "Roof");
    std::lock_guard lock(storage_mtx);
    ASSERT_EQ(live_storage.count(state.cc.id), 1u);
    EXPECT_EQ(live_storage[state.cc.id].configPath, MakeConfigPath("Roof"))
        << "its own file, not the placeholder of another name";
}

TEST_F(RosterTest, RefusedAddsChangeNothingAndSayWhy) {
    CameraDialogState first = Dialog("Roof", "frames=100000");
    ASSERT_EQ(AddAndWait(first), AddProgress::kAdded);
    struct Case {
        const char* name;
        std::string camera;
        std::string device;
        std::string type;
        const char* what;
        const char* detail;
    };
    const std::vector<Case> cases = {
        {"same name", "Roof", "frames=5", "", "A camera with this name or device exists already",
         ""},
        {"same device", "Garden", "frames=100000", "",
         "A camera with this name or device exists already", ""},
        {"empty name", "", "frames=5", "", "The camera needs a name", ""},
        {"empty device", "Garden", "", "", "The camera needs a device", ""},
        {"unknown type", "Garden", "frames=5", "NOT_THERE", "No camera plug-in for this type",
         "NOT_THERE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CameraDialogState state = Dialog(c.camera, c.device);
        state.cc.type = c.type;
        EXPECT_EQ(BeginAddCamera(state), AddProgress::kRefused);
        EXPECT_EQ(state.add_problem.what, c.what);
        EXPECT_EQ(state.add_problem.detail, c.detail);
        EXPECT_EQ(PollAddCamera(state), AddProgress::kNone) << "nothing in flight";
        EXPECT_EQ(cameras.size(), 1u);
        EXPECT_EQ(cfg.cameras.size(), 1u);
        EXPECT_EQ(CameraRows(), 1u);
        EXPECT_EQ(g_cur_cam, cameras.front());
    }
}

TEST_F(RosterTest, TheSourceIsOpenedAwayFromTheWindowAndACancelLeavesNothing) {
    // An opening that would wait a minute for its source.
    CameraDialogState state = Dialog("Roof", "frames=100000;open_wait_ms=60000");
    const auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(BeginAddCamera(state), AddProgress::kConnecting);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
    EXPECT_EQ(PollAddCamera(state), AddProgress::kConnecting);
    EXPECT_EQ(CameraRows(), 1u) << "the row is there while it connects";
    EXPECT_TRUE(cameras.empty()) << "registered only once the opening has ended";
    // The dialogs share one state: a second add waits for the first.
    state.cc.name = "Garden";
    state.cc.device = "frames=5";
    EXPECT_EQ(BeginAddCamera(state), AddProgress::kRefused);
    EXPECT_EQ(state.add_problem.what, "Another camera is still being added");

    CancelAddCamera(state);
    EXPECT_EQ(PollWhileConnecting(state, AddProgress::kConnecting, std::chrono::seconds(5)),
              AddProgress::kCancelled);
    EXPECT_EQ(CameraRows(), 0u);
    EXPECT_TRUE(cameras.empty());
    EXPECT_TRUE(cfg.cameras.empty());
    EXPECT_EQ(PollAddCamera(state), AddProgress::kNone);
}

// The program may stop while an added camera still connects, before any
// frame has finished the add: the shutdown's wait ends the opening itself. A
// camera the user gave up leaves no row behind, one the user was still
// waiting for keeps its row and its own file (with the frame size chosen),
// so that the next start has it.
TEST_F(RosterTest, TheShutdownEndsAnAddInFlightAndKeepsOnlyTheRowOfOneNotCancelled) {
    struct Case {
        const char* name;
        bool cancelled;
        std::size_t rows;
    };
    const Case cases[] = {{"cancelled by the user", true, 0u}, {"still awaited", false, 1u}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An opening that would wait a minute for its source.
        CameraDialogState state = Dialog(c.name, "frames=100000;open_wait_ms=60000");
        state.cc.width = 320;
        state.cc.height = 240;
        ASSERT_EQ(BeginAddCamera(state), AddProgress::kConnecting);
        if (c.cancelled) CancelAddCamera(state);
        const auto began = std::chrono::steady_clock::now();
        WaitForAddCamera(state);
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
        EXPECT_EQ(PollAddCamera(state), AddProgress::kNone);
        EXPECT_EQ(CameraRows(), c.rows);
        EXPECT_TRUE(cameras.empty());
        EXPECT_TRUE(cfg.cameras.empty());
        CamCfg file;
        EXPECT_EQ(LoadCameraConfigFile(MakeConfigPath(c.name), file, nullptr, false, nullptr),
                  !c.cancelled);
        EXPECT_EQ(file.width, c.cancelled ? 0 : 320);
        EXPECT_EQ(file.height, c.cancelled ? 0 : 240);
        std::lock_guard lock(db_mtx);
        for (const CamCfg& row : db->storage.get_all<CamCfg>()) db->storage.remove<CamCfg>(row.id);
    }
}

TEST_F(RosterTest, ACameraWhoseSourceIsOffIsAddedAndStartsWhenTheSourceComes) {
    const std::string power = folder_.File("switched-on");
    CameraDialogState state = Dialog("Roof", "frames=100000;fps=25;appear=" + power);
    ASSERT_EQ(AddAndWait(state), AddProgress::kWaiting);
    EXPECT_EQ(state.add_problem.what, "The source could not be opened");
    EXPECT_EQ(state.add_problem.detail, "no source yet");
    ASSERT_EQ(cameras.size(), 1u);
    EXPECT_EQ(g_cur_cam, cameras.front());
    EXPECT_EQ(CameraRows(), 1u);
    ASSERT_EQ(cfg.cameras.size(), 1u);
    const std::shared_ptr<Cam> camera = cameras.front();
    EXPECT_EQ(camera->Status(MonotonicSeconds()).state, CameraState::kReconnecting);

    // Pictures arriving is what counts: by day the camera shows them held
    // back by daylight instead of active.
    std::ofstream(power) << "on\n";
    WaitUntil([&] { return camera->Status(MonotonicSeconds()).arriving; });
    const CameraStatus started = camera->Status(MonotonicSeconds());
    EXPECT_TRUE(started.arriving);
    EXPECT_TRUE(started.state == CameraState::kActive || started.state == CameraState::kDaylight)
        << static_cast<int>(started.state);
}

TEST_F(RosterTest, APluginThatCannotCaptureIsRefused) {
    // A camera type whose table lacks start: nothing to wait for.
    const CameraRegistry::Entry* dot = g_pluginMgr.cameras.Get("DOT");
    ASSERT_NE(dot, nullptr);
    CameraRegistry::Entry incomplete = *dot;
    incomplete.type = "DOT_NO_START";
    incomplete.api.start = nullptr;
    g_pluginMgr.cameras.entries["DOT_NO_START"] = incomplete;
    CameraDialogState state = Dialog("Roof", "frames=5");
    state.cc.type = "DOT_NO_START";
    EXPECT_EQ(AddAndWait(state), AddProgress::kRefused);
    g_pluginMgr.cameras.entries.erase("DOT_NO_START");
    EXPECT_EQ(state.add_problem.what, "The camera plug-in cannot capture");
    EXPECT_EQ(state.add_problem.detail, "DOT_NO_START");
    EXPECT_EQ(state.cc.id, -1);
    EXPECT_EQ(CameraRows(), 0u);
    EXPECT_TRUE(cameras.empty());
}

TEST_F(RosterTest, DeletedCameraLeavesItsConfigurationFile) {
    CameraDialogState state = Dialog("Roof", "frames=100000");
    ASSERT_EQ(AddAndWait(state), AddProgress::kAdded);
    // A file in the place of its own that holds no camera is not the deleted
    // camera's to move aside (its own file is: camera_settings_restart_test).
    std::ofstream(MakeConfigPath("Roof")) << "{}";
    ASSERT_TRUE(DeleteCamera(g_cur_cam));
    EXPECT_EQ(g_cur_cam, nullptr);
    EXPECT_TRUE(cameras.empty());
    EXPECT_TRUE(cfg.cameras.empty());
    EXPECT_EQ(CameraRows(), 0u);
    EXPECT_TRUE(std::filesystem::exists(MakeConfigPath("Roof")));
    std::lock_guard lock(storage_mtx);
    EXPECT_EQ(live_storage.count(state.cc.id), 0u);
}

// The last meteor of a camera being deleted, still held by its detector,
// is not deleted with it: the camera's stop hands it on to be saved.
TEST_F(RosterTest, ADeletedCameraHandsOnTheMeteorItsDetectorStillHolds) {
    ASSERT_NE(g_pluginMgr.detectors.Get("SCRIPTED"), nullptr);
    std::shared_ptr<Simd::Motion::Meteor> stale;
    while (meteorQueue.try_dequeue(stale)) {
    }
    const std::string record = folder_.File("detector.jsonl");
    CameraDialogState state = Dialog("Roof", "frames=100000;fps=25");
    state.cc.daytimeDetect = true;
    state.cc.detector_type = "SCRIPTED";
    state.cc.detector_options = tw::test::HoldingDetectorOptions(record, WallClockSeconds() - 3.0);
    ASSERT_EQ(AddAndWait(state), AddProgress::kAdded);
    ASSERT_TRUE(WaitUntil([&] { return tw::test::ScriptedFramesSeen(record) >= 3; }));
    ASSERT_TRUE(DeleteCamera(g_cur_cam));
    std::shared_ptr<Simd::Motion::Meteor> meteor;
    ASSERT_TRUE(meteorQueue.try_dequeue(meteor));
    EXPECT_EQ(meteor->camid, state.cc.id);
    EXPECT_EQ(meteor->endX, 40);
    EXPECT_FALSE(meteorQueue.try_dequeue(meteor));
}

TEST_F(RosterTest, FailedSettingsSaveRestoresTheFields) {
    CameraDialogState state = Dialog("Roof", "frames=100000");
    ASSERT_EQ(AddAndWait(state), AddProgress::kAdded);
    SettingsPageState page;
    page.sel = 0;
    SyncSettingsSelection(page);
    page.editing.name = "Renamed";
    page.editing.device = "start_fail=1";
    std::snprintf(page.name_buf, sizeof(page.name_buf), "Renamed");
    EXPECT_FALSE(SaveSelectedCamera(page));
    EXPECT_EQ(cfg.cameras.front().name, "Roof");
    EXPECT_EQ(std::string(page.name_buf), "Roof");
    EXPECT_EQ(std::string(page.dev_buf), "frames=100000");
    EXPECT_FALSE(db_last_error.empty());
}

}  // namespace
