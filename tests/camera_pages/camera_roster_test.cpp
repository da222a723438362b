// Adding, changing and deleting cameras from the dialogs with the moving-dot
// test camera, a database in a temporary folder and the program's globals:
// refusals change nothing, a camera that does not start leaves no row, an
// added camera registers its own configuration path, a deleted one leaves
// its file, and a failed save on the settings page restores the fields.
#include "ui/cameras/camera_roster.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/configs_folder.h"
#include "app/settings/settings_page.h"
#include "app/shell_globals.h"
#include "camera/cam.h"
#include "plugin_host/plugin_manager.h"
#include "storage/database.h"
#include "tests/support/temp_folder.h"

namespace {

using tw::test::TempFolder;

class RosterTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (g_pluginMgr.cameras.Get("DOT") == nullptr)
            g_pluginMgr.LoadFile(TW_TEST_PLUGIN_DIR "/cam_dot.so");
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
    ASSERT_TRUE(AddCameraFromDialog(state));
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

TEST_F(RosterTest, RefusedAddsChangeNothing) {
    CameraDialogState first = Dialog("Roof", "frames=100000");
    ASSERT_TRUE(AddCameraFromDialog(first));
    struct Case {
        const char* name;
        std::string camera;
        std::string device;
    };
    const std::vector<Case> cases = {
        {"same name", "Roof", "frames=5"},
        {"same device", "Garden", "frames=100000"},
        {"empty name", "", "frames=5"},
        {"empty device", "Garden", ""},
        {"does not start", "Garden", "start_fail=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CameraDialogState state = Dialog(c.camera, c.device);
        EXPECT_FALSE(AddCameraFromDialog(state));
        EXPECT_EQ(cameras.size(), 1u);
        EXPECT_EQ(cfg.cameras.size(), 1u);
        EXPECT_EQ(CameraRows(), 1u);
        EXPECT_EQ(g_cur_cam, cameras.front());
    }
    CameraDialogState unknown = Dialog("Garden", "frames=5");
    unknown.cc.type = "NOT_THERE";
    EXPECT_FALSE(AddCameraFromDialog(unknown));
    EXPECT_EQ(CameraRows(), 1u);
}

TEST_F(RosterTest, DeletedCameraLeavesItsConfigurationFile) {
    CameraDialogState state = Dialog("Roof", "frames=100000");
    ASSERT_TRUE(AddCameraFromDialog(state));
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

TEST_F(RosterTest, FailedSettingsSaveRestoresTheFields) {
    CameraDialogState state = Dialog("Roof", "frames=100000");
    ASSERT_TRUE(AddCameraFromDialog(state));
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
