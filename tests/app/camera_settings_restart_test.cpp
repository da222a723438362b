// What the camera dialogs save, the next start has: the program's start-up
// runs twice over one data folder (its database and its configs folder), with
// the moving-dot camera, and a camera saved in between comes back with its
// frame size, frame rate and stream format (which the camera table has no
// column for and its own configuration file carries) and with its row's
// values. A camera renamed or deleted leaves no file that the next start
// would take for a camera of its own.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/camera_config_change.h"
#include "app/configs_folder.h"
#include "app/settings/settings_page.h"
#include "app/shell_globals.h"
#include "app/shutdown.h"
#include "app/startup.h"
#include "camera/cam.h"
#include "camera/camera_config_file.h"
#include "common/read_binary_file.h"
#include "storage/database.h"
#include "tests/app/env_scope.h"
#include "tests/app/shell_test_state.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait_until.h"
#include "ui/calibration/page_env.h"
#include "ui/cameras/camera_roster.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One run of the program's services over the data folder of `home`, from
// the database's opening to the shutdown.
class ProgramRun {
  public:
    explicit ProgramRun(const tw::test::TempFolder& home) {
        env_.Set("HOME", home.PathString().c_str());
        env_.Set("TW_DIDUVU_SOLVER", nullptr);
        Reset();
        initDB();
    }
    ~ProgramRun() {
        if (started_) {
            StopGuiCameraRuntime();
            JoinGuiConsumer();
        }
        Reset();
    }
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    // The services and the cameras, started and running, the first one
    // selected (as the Cameras page selects it).
    void Start() {
        cfg.plugin_dir = TW_TEST_PLUGIN_DIR;
        StartServices();
        started_ = true;
        ASSERT_TRUE(WaitForCameraBootstrap());
        if (!cameras.empty()) g_cur_cam = cameras.front();
    }

    // The configured camera of that name, in cfg's list and running.
    static const CamCfg* Configured(const std::string& name) {
        for (const CamCfg& camera : cfg.cameras)
            if (camera.name == name) return &camera;
        return nullptr;
    }
    static std::shared_ptr<Cam> Running(const std::string& name) {
        for (const auto& camera : cameras)
            if (camera && camera->cam_cfg.name == name) return camera;
        return nullptr;
    }

  private:
    static void Reset() {
        tw::test::ResetShellState();
        g_cur_cam.reset();
        std::lock_guard lock(storage_mtx);
        live_storage.clear();
    }

    tw::test::EnvScope env_;
    bool started_ = false;
};

CamCfg DotCamera(const std::string& name) {
    CamCfg camera;
    camera.name = name;
    camera.type = "DOT";
    camera.device = "frames=100000;fps=25;name=" + name;
    return camera;
}

// A camera the database holds before the first start, as a camera added by
// an earlier version that wrote no file.
void StoreCamera(CamCfg& camera) {
    std::lock_guard lock(db_mtx);
    db->AddCamera(camera);
}

struct FileOnlyValues {
    int width;
    int height;
    int fps;
    std::string format;
};

void ExpectValues(const CamCfg& camera, const FileOnlyValues& expected) {
    EXPECT_EQ(camera.width, expected.width);
    EXPECT_EQ(camera.height, expected.height);
    EXPECT_EQ(camera.fps, expected.fps);
    EXPECT_EQ(camera.format, expected.format);
}

// The settings dialog of the selected camera, opened, given `edited` and
// closed with OK.
bool SaveInSettingsDialog(CamCfg& edited, const CamCfg& current) {
    CameraDialogState state;
    PrepareSettingsDialog(state, *g_cur_cam);
    state.cc = edited;
    std::string error;
    const bool saved = ApplySettingsDialog(state, current, &error);
    EXPECT_TRUE(saved) << error;
    return saved;
}

// The settings dialog (its OK), the settings page (Save Camera) and a
// calibration page's row write each save the camera; the next start has
// what was saved, in cfg's list and in the running camera.
TEST(CameraSettingsAcrossARestart, WhatASaveKeepsTheNextStartHas) {
    struct Case {
        const char* name;
        // Saves `edited` over the running camera `current`; true when saved.
        std::function<bool(CamCfg& edited, const CamCfg& current)> save;
        FileOnlyValues values;
    };
    const std::vector<Case> cases = {
        {"settings dialog, a found frame size", SaveInSettingsDialog, {1280, 720, 25, "GREY"}},
        {"settings dialog, rate and format only", SaveInSettingsDialog, {0, 0, 12, "YUYV"}},
        {"settings page",
         [](CamCfg& edited, const CamCfg&) {
             SettingsPageState page;
             page.sel = 0;
             SyncSettingsSelection(page);
             page.editing = edited;
             return SaveSelectedCamera(page);
         },
         {640, 480, 50, ""}},
        {"calibration page",
         [](CamCfg& edited, const CamCfg&) {
             const CalibrationPageEnv env = CurrentPageEnv();
             EXPECT_TRUE(env.store_camera);
             env.store_camera(edited);
             return true;
         },
         {800, 600, 5, "RGB3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tw::test::TempFolder home;
        {
            ProgramRun first(home);
            CamCfg roof = DotCamera("Roof");
            StoreCamera(roof);
            cfg.cameras = {roof};
            ASSERT_NO_FATAL_FAILURE(first.Start());
            ASSERT_NE(g_cur_cam, nullptr);
            const CamCfg current = g_cur_cam->cam_cfg;
            CamCfg edited = current;
            edited.width = c.values.width;
            edited.height = c.values.height;
            edited.fps = c.values.fps;
            edited.format = c.values.format;
            edited.exposureMs = 40.0;  // a column
            ASSERT_TRUE(c.save(edited, current));
        }
        tw::test::LogCapture log;
        ProgramRun second(home);
        ASSERT_NO_FATAL_FAILURE(second.Start());
        const CamCfg* configured = ProgramRun::Configured("Roof");
        ASSERT_NE(configured, nullptr);
        ExpectValues(*configured, c.values);
        EXPECT_EQ(configured->exposureMs, 40.0);
        const std::shared_ptr<Cam> running = ProgramRun::Running("Roof");
        ASSERT_NE(running, nullptr);
        ExpectValues(running->cam_cfg, c.values);
        EXPECT_EQ(cfg.cameras.size(), 1u) << "the camera's file added no camera";
        EXPECT_EQ(log.Count("Camera 'Roof' already in database; frame size, frame rate and format "
                            "from " +
                            MakeConfigPath("Roof")),
                  1u)
            << log.Text();
        std::lock_guard lock(storage_mtx);
        const auto entry = live_storage.find(configured->id);
        ASSERT_NE(entry, live_storage.end());
        EXPECT_EQ(entry->second.configPath, MakeConfigPath("Roof"));
    }
}

// A camera added in the dialog with a chosen mode keeps it across a restart
// and another one; renamed, it comes back once under its new name; deleted,
// it does not come back, and its file is kept aside.
TEST(CameraSettingsAcrossARestart, AnAddedCameraKeepsItsModeAndARenameOrDeleteLeavesNoGhost) {
    tw::test::TempFolder home;
    const FileOnlyValues mode{320, 240, 20, "GREY"};
    {
        ProgramRun run(home);
        ASSERT_NO_FATAL_FAILURE(run.Start());
        CameraDialogState state;
        PrepareAddDialog(state);
        state.cc = DotCamera("Yard");
        state.cc.width = mode.width;
        state.cc.height = mode.height;
        state.cc.fps = mode.fps;
        state.cc.format = mode.format;
        AddProgress progress = BeginAddCamera(state);
        ASSERT_TRUE(tw::test::WaitUntil(
            [&] {
                if (progress == AddProgress::kConnecting) progress = PollAddCamera(state);
                return progress != AddProgress::kConnecting;
            },
            10s));
        ASSERT_EQ(progress, AddProgress::kAdded) << state.add_problem.what;
    }
    for (int restart = 0; restart < 2; ++restart) {
        SCOPED_TRACE(restart);
        ProgramRun run(home);
        ASSERT_NO_FATAL_FAILURE(run.Start());
        const CamCfg* yard = ProgramRun::Configured("Yard");
        ASSERT_NE(yard, nullptr);
        ExpectValues(*yard, mode);
    }

    {
        ProgramRun run(home);
        ASSERT_NO_FATAL_FAILURE(run.Start());
        const CamCfg current = g_cur_cam->cam_cfg;
        CamCfg renamed = current;
        renamed.name = "Garden";
        renamed.device = "frames=100000;fps=25;name=Garden";  // another camera in its place
        std::string error;
        ASSERT_TRUE(ApplyCameraConfigChange(renamed, current, nullptr, &error)) << error;
        EXPECT_FALSE(fs::exists(MakeConfigPath("Yard")));
        EXPECT_TRUE(fs::exists(fs::path(GetConfigsDir()) / "retired" / "Yard.config"));
    }
    {
        ProgramRun run(home);
        ASSERT_NO_FATAL_FAILURE(run.Start());
        ASSERT_EQ(cfg.cameras.size(), 1u) << "the former name came back as a camera";
        EXPECT_EQ(cfg.cameras[0].name, "Garden");
        ExpectValues(cfg.cameras[0], mode);
        ASSERT_TRUE(DeleteCamera(ProgramRun::Running("Garden")));
    }
    ProgramRun run(home);
    ASSERT_NO_FATAL_FAILURE(run.Start());
    EXPECT_TRUE(cfg.cameras.empty()) << "the deleted camera came back";
    EXPECT_TRUE(cameras.empty());
    const fs::path retired = fs::path(GetConfigsDir()) / "retired";
    CamCfg kept;
    ASSERT_TRUE(
        LoadCameraConfigFile((retired / "Garden.config").string(), kept, nullptr, false, nullptr));
    ExpectValues(kept, mode);
}

// A camera the database knows takes its columns from its row, whatever its
// file says, and the rest from its own file, else from a file naming its
// device; without a file it can read, the row's values and the defaults, in
// one line, and a file it cannot read stays as it is (also when the start
// stores a fallback camera type, which the camera's own file takes otherwise).
TEST(CameraSettingsAcrossARestart, TheRowGivesTheColumnsAndAMissingOrBrokenFileTheDefaults) {
    struct Case {
        const char* name;
        const char* file_name;  // in the configs folder; nullptr: no file
        const char* file;
        FileOnlyValues values;
        bool broken;
    };
    const std::vector<Case> cases = {
        {"its own file",
         "Roof.config",
         R"({"camera": {"name": "Roof", "exposure_ms": 99.0, "fps": 10, "format": "GREY",
             "resolution": {"width": 160, "height": 120}}})",
         {160, 120, 10, "GREY"},
         false},
        {"a file naming its device",
         "old.config",
         R"({"camera": {"name": "Old", "device": "frames=100000;fps=25;name=Roof", "fps": 15,
             "resolution": {"width": 96, "height": 64}}})",
         {96, 64, 15, ""},
         false},
        {"no file", nullptr, nullptr, {0, 0, 30, ""}, false},
        {"a broken file",
         "Roof.config",
         "{\"camera\": {\"name\": \"Roof\", ",
         {0, 0, 30, ""},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tw::test::TempFolder home;
        {
            ProgramRun run(home);
            CamCfg roof = DotCamera("Roof");
            roof.type = "NOPE";  // no such plug-in: the start stores a fallback type
            roof.exposureMs = 25.0;
            StoreCamera(roof);
        }
        const fs::path configs = home / "tw" / "configs";
        fs::create_directories(configs);
        if (c.file_name) std::ofstream(configs / c.file_name) << c.file;

        tw::test::LogCapture log;
        ProgramRun run(home);
        ASSERT_NO_FATAL_FAILURE(run.Start());
        ASSERT_EQ(cfg.cameras.size(), 1u);
        const CamCfg& roof = cfg.cameras[0];
        ExpectValues(roof, c.values);
        EXPECT_EQ(roof.exposureMs, 25.0) << "a column comes from the row";
        EXPECT_EQ(log.Count("Camera 'Roof' has no readable config file in the configs folder; its "
                            "frame size, frame rate and format take their defaults"),
                  c.file_name && !c.broken ? 0u : 1u)
            << log.Text();
        const fs::path own = configs / "Roof.config";
        if (c.broken) {
            const std::vector<std::uint8_t> kept = tw::ReadBinaryFile(own);
            EXPECT_EQ(std::string(kept.begin(), kept.end()), c.file)
                << "a file it could not read is left as it was";
            continue;
        }
        CamCfg written;
        ASSERT_TRUE(LoadCameraConfigFile(own.string(), written, nullptr, false, nullptr));
        EXPECT_EQ(written.type, "DOT");
        ExpectValues(written, c.values);
        EXPECT_EQ(written.exposureMs, 25.0);
    }
}

}  // namespace
