// Start-up and shutdown of the application's services without a window:
// the data folder and database, plug-in choices with the stand-in plug-ins
// of build/test_plugins, the camera objects and the two shell threads, and
// the shutdown steps.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "app/database_error.h"
#include "app/display_scale.h"
#include "app/gui_window.h"
#include "app/main_window.h"
#include "app/pages.h"
#include "app/shell_globals.h"
#include "app/shutdown.h"
#include "app/startup.h"
#include "app/unsaved_settings_guard.h"
#include "camera/cam.h"
#include "camera/cam_plugin.h"
#include "camera/wall_clock.h"
#include "compat/storage_orm/error.h"
#include "plugin_host/plugin_manager.h"
#include "recalibration/event_recalibration_repository.h"
#include "recalibration/event_recalibration_service.h"
#include "storage/database.h"
#include "tests/app/env_scope.h"
#include "tests/app/shell_test_state.h"
#include "tests/recalibration/repository_fixture.h"
#include "tests/support/dot_camera.h"
#include "tests/support/log_capture.h"
#include "tests/support/station_now.h"
#include "tests/support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

using tw::test::ResetShellState;

// HOME points at an empty temporary folder, so the first initDB has to create everything itself.
// The second one, after a reset of the globals, opens the database that the first one left there.
TEST(InitDb, MakesTheDataFolderDatabaseAndOutputFolder) {
    tw::test::TempFolder home;
    tw::test::EnvScope env;
    env.Set("HOME", home.PathString().c_str());
    ResetShellState();
    // Switched on beforehand, so that the check for false below shows initDB clearing it and not a
    // value that was false all along.
    cfg.memmon_enabled = true;

    initDB();
    EXPECT_EQ(tw_dir_path, (home / "tw").string());
    EXPECT_TRUE(fs::is_regular_file(home / "tw" / "tw.db"));
    EXPECT_TRUE(fs::is_directory(home / "tw" / "data"));
    EXPECT_EQ(cfg.data, (home / "tw" / "data").string());
    EXPECT_FALSE(cfg.memmon_enabled);  // off at every start

    // A stored output folder that no longer exists falls back to "data".
    cfg.data = (home / "gone").string();
    {
        // The inner scope gives the lock back before ResetShellState destroys the database object.
        std::lock_guard lock(db_mtx);
        db->UpdateCfg(cfg);
    }
    // Drops the open database and the cfg in memory, so the path checked next comes from what
    // initDB reads and corrects, not from the assignment above.
    ResetShellState();
    initDB();
    EXPECT_EQ(cfg.data, (home / "tw" / "data").string());
    ResetShellState();
}

// The same relative path is tried twice, first without the folder and then with it, so the missing
// folder is what makes the difference between the exception and a working database.
TEST(InitDb, WithoutHomeUsesARelativeFolderItDoesNotCreate) {
    tw::test::TempFolder work;
    tw::test::EnvScope env;
    env.Set("HOME", nullptr);
    // The working directory belongs to the whole process. It is remembered here and put back at
    // the end, before the temporary folder goes away, so that later tests do not run in a deleted
    // folder.
    const fs::path before = fs::current_path();
    fs::current_path(work.Path());
    ResetShellState();
    // No "tw" folder: the database cannot be opened, which main reports.
    EXPECT_ANY_THROW(initDB());
    // The folder's name is set before the database is opened, so it survives the exception.
    EXPECT_EQ(tw_dir_path, "tw");
    EXPECT_FALSE(fs::exists(work / "tw"));

    fs::create_directory(work / "tw");
    ResetShellState();
    EXPECT_NO_THROW(initDB());
    EXPECT_TRUE(fs::is_regular_file(work / "tw" / "tw.db"));
    fs::current_path(before);
    ResetShellState();
}

// Takes a whole session through its fallbacks: a camera type nobody provides, a second entry of
// the same name, and no solver, video exporter or classifier. The log is captured across start and
// shutdown, and its counts are checked after both threads have ended.
TEST(InitTw, StartsWithStandInPluginsAndShutsDownInOrder) {
    tw::test::TempFolder home;
    tw::test::EnvScope env;
    env.Set("HOME", home.PathString().c_str());
    // A value inherited from the environment must not take part, because the reason expected below
    // is that of a missing default solver.
    env.Set("TW_DIDUVU_SOLVER", nullptr);
    ResetShellState();
    initDB();

    CamCfg roof;
    roof.name = "Roof";
    roof.type = "NOPE";  // not loaded: falls back to the first camera type
    // 5 frames at 50 per second are over in 0.1 s, so the camera has little to do before the
    // shutdown.
    roof.device = "frames=5;fps=50";
    roof.autoRecalibrationEnabled = true;
    {
        std::lock_guard lock(db_mtx);
        db->AddCamera(roof);
    }
    cfg.cameras.push_back(roof);
    CamCfg twin = roof;  // same name: one camera object only
    // The twin is never stored in the database, so it must not carry the id of the stored row. The
    // name is what makes it a duplicate.
    twin.id = -1;
    cfg.cameras.push_back(twin);
    cfg.plugin_dir = TW_TEST_PLUGIN_DIR;

    // Meteor frames that a crashed file detection left behind.
    const fs::path kept_frames = home / "tw" / "tmp";
    fs::create_directories(kept_frames);
    // The temporary stream is closed at the end of this statement, so the file is complete on disk
    // before StartServices clears the folder.
    std::ofstream(kept_frames / "kept-frames-Q1w2E3") << "left by a crash";

    tw::test::LogCapture log;
    StartServices();  // initTW without its logger, which would replace the capture
    EXPECT_TRUE(app_running.load());
    // is_empty throws for a path that does not exist, so this also shows that the folder itself
    // stays and that its content alone is removed.
    EXPECT_TRUE(fs::is_empty(kept_frames));
    EXPECT_EQ(log.Count("Removed 1 file(s) of kept meteor frames left in"), 1u);
    ASSERT_EQ(cameras.size(), 1u);
    EXPECT_EQ(cameras[0]->cam_cfg.type, "DOT");
    // The fallback reaches the configuration in memory as well as the camera object. The stored
    // row is checked at the end of the test.
    EXPECT_EQ(cfg.cameras[0].type, "DOT");
    EXPECT_FALSE(classifier_ready);
    EXPECT_FALSE(diduvu_solver_ready);
    {
        // The camera and consumer threads are running by now, so the live data is read under its
        // mutex, and the lock is released before the shutdown begins.
        std::lock_guard lock(storage_mtx);
        ASSERT_EQ(live_storage.count(roof.id), 1u);
        EXPECT_EQ(live_storage.at(roof.id).name, "Roof");
    }

    // The producers stop before the consumer is joined. In the reverse order a meteor found in
    // between would stay in the queue with nobody left to take it.
    StopGuiCameraRuntime();
    // A meteor queued while the shutdown stops its producers (a page task
    // finishing, say) is still taken by the consumer's last pass.
    meteorQueue.enqueue(std::make_shared<Simd::Motion::Meteor>());
    JoinGuiConsumer();
    // size_approx is an estimate while other threads use the queue. It can be compared with 0 here
    // because the consumer has been joined.
    EXPECT_EQ(meteorQueue.size_approx(), 0u);
    EXPECT_FALSE(app_running.load());
    EXPECT_EQ(cam_boot_thd, nullptr);
    EXPECT_EQ(proc_thd, nullptr);

    EXPECT_EQ(log.Count("YOLO unavailable for this session: no model candidates found"), 1u);
    EXPECT_EQ(log.Count("No video exporter plugin loaded; meteor video export disabled"), 1u);
    EXPECT_EQ(log.Count("No calibration solver plugin loaded; Calibration UI disabled"), 1u);
    // The twin asks for NOPE as well, yet the fallback is reported once, in step with the single
    // camera object.
    EXPECT_EQ(log.Count("Camera 'Roof' type 'NOPE' not available, falling back to 'DOT'"), 1u);
    // Both configured entries ask for automatic recalibration: one line each.
    EXPECT_EQ(log.Count("event_recalibration_startup camera_id="), 2u);
    EXPECT_EQ(log.Count("reason=default_solver_missing"), 2u);
    // The classifier was never looked up without a model file.
    EXPECT_EQ(log.Count("No classifier plugin loaded"), 0u);

    // The fallback type was stored.
    {
        std::lock_guard lock(db_mtx);
        // Loaded into a fresh Config, so the type comes from the database and not from cfg, which
        // already holds DOT.
        Config stored;
        db->LoadConfig(stored);
        ASSERT_FALSE(stored.cameras.empty());
        EXPECT_EQ(stored.cameras[0].type, "DOT");
    }
    ResetShellState();
}

// A camera whose calibration cannot be loaded starts without one, and why is
// left where the window shows database errors.
TEST(InitTw, ACalibrationThatCannotBeLoadedLeavesItsReason) {
    tw::test::TempFolder home;
    tw::test::EnvScope env;
    env.Set("HOME", home.PathString().c_str());
    env.Set("TW_DIDUVU_SOLVER", nullptr);
    ResetShellState();
    initDB();
    CamCfg roof;
    roof.name = "Roof";
    roof.type = "DOT";
    roof.device = "frames=5;fps=50";
    {
        std::lock_guard lock(db_mtx);
        db->AddCamera(roof);
    }
    // Set after AddCamera, so the entry in cfg points at the missing calibration while the row
    // stored above was written without it.
    roof.activeCalibrationId = 4242;  // a calibration the database does not hold
    cfg.cameras.push_back(roof);
    cfg.plugin_dir = TW_TEST_PLUGIN_DIR;

    tw::test::LogCapture log;
    StartServices();
    // rfind with position 0 matches at the very start or not at all: the text has to begin with
    // the operation, while the reason after it is left open.
    EXPECT_EQ(db_last_error.rfind("LoadCalibrationSnapshot: ", 0), 0u) << db_last_error;
    EXPECT_EQ(log.Count("LoadCalibrationSnapshot: "), 1u);
    EXPECT_EQ(g_calibrationStore.Get(roof.id), nullptr);
    ASSERT_EQ(cameras.size(), 1u) << "the camera starts all the same";
    StopGuiCameraRuntime();
    JoinGuiConsumer();
    ResetShellState();
}

// With a solver that fits at a fixed scale the recalibration service starts
// over every configured camera, is ticked by the event consumer and stops at
// its place in the shutdown.
TEST(InitTw, StartsTheRecalibrationServiceAndStopsIt) {
    tw::test::TempFolder home;
    // A plug-in folder of its own, because the shared test folder holds no solver. The camera
    // plug-in and the solver copied below are all that StartServices can find in it.
    tw::test::TempFolder plugins;
    tw::test::EnvScope env;
    env.Set("HOME", home.PathString().c_str());
    env.Set("TW_DIDUVU_SOLVER", nullptr);
    ResetShellState();
    initDB();
    // initDB alone creates the repository. It is needed before the services start, to store the
    // calibration of "Yard".
    ASSERT_NE(g_eventRecalibrationRepository, nullptr);
    for (const std::string& file :
         {std::string(TW_TEST_PLUGIN_DIR) + "/cam_dot.so", std::string(TW_STANDIN_SOLVER_PATH)}) {
        fs::copy_file(file, plugins / fs::path(file).filename());
    }

    // "Roof" has no calibration; "Yard" has a manual one.
    std::vector<CamCfg> configured;
    for (const char* name : {"Roof", "Yard"}) {
        CamCfg camera;
        camera.name = name;
        camera.type = "DOT";
        camera.device = "frames=5;fps=50";
        camera.autoRecalibrationEnabled = true;
        {
            std::lock_guard lock(db_mtx);
            // The database assigns the id during this call, so the camera is copied into the list
            // afterwards. The ids of both cameras are used as keys from here on.
            db->AddCamera(camera);
        }
        configured.push_back(camera);
    }
    CalibrationSnapshot root;
    std::string error;
    // Stored before StartServices, which has to find it in the database and load it. root receives
    // the saved snapshot, and its calibration_id is compared with the one in the live store below.
    ASSERT_TRUE(g_eventRecalibrationRepository->SaveManualRoot(
        configured[1], recal_test::CalibrationRow(configured[1].id, recal_test::RootSolution()),
        recal_test::Snapshot(configured[1].id, recal_test::RootSolution()), {}, {}, &root, &error))
        << error;
    cfg.cameras = configured;
    cfg.plugin_dir = plugins.PathString();

    tw::test::LogCapture log;
    StartServices();
    ASSERT_NE(g_eventRecalibrationService, nullptr);
    const int roof = configured[0].id;
    const int yard = configured[1].id;
    EXPECT_EQ(g_eventRecalibrationService->GetStatus(roof).state, "Disabled");
    // The exact state is left open. What counts is that a camera with a base calibration is not
    // turned away, as "Roof" is for having none.
    EXPECT_NE(g_eventRecalibrationService->GetStatus(yard).state, "Disabled");
    ASSERT_NE(g_calibrationStore.Get(yard), nullptr);
    EXPECT_EQ(g_calibrationStore.Get(yard)->calibration_id, root.calibration_id);
    EXPECT_EQ(log.Count("event_recalibration_startup camera_id=" + std::to_string(roof) +
                        " state=Disabled reason=no_base_calibration"),
              1u);
    // A camera that takes part gets no start-up warning.
    EXPECT_EQ(
        log.Count("event_recalibration_startup camera_id=" + std::to_string(yard) + " state="), 0u);

    StopGuiCameraRuntime();
    JoinGuiConsumer();
    // Comes after the consumer has been joined: that thread ticks the service, so no tick can
    // reach it while it stops.
    StopGuiEventService();
    // Stopping does not destroy the service, so its status can still be read until ResetShellState
    // releases the object.
    EXPECT_EQ(g_eventRecalibrationService->GetStatus(yard).state, "Stopped");
    // Two lines for two configured cameras, although "Roof" was disabled from the start.
    EXPECT_EQ(log.Count("reason=service_stopped"), 2u);
    ResetShellState();
    // ResetShellState does not touch the calibration store. Without this line a later test whose
    // camera gets the same id would find the calibration of "Yard".
    g_calibrationStore.Remove(yard);
}

// RunDatabaseCall turns exceptions into a false result and a text in db_last_error. The stale text
// set first shows that a success wipes what an earlier failure left.
TEST(DatabaseCall, ClearsTheErrorOnSuccessAndReportsAFailureAfterTheLock) {
    tw::test::LogCapture log;
    db_last_error = "stale";
    EXPECT_TRUE(RunDatabaseCall("UpdateCfg/Station", [] {}));
    EXPECT_EQ(db_last_error, "");

    bool held_inside = false;
    EXPECT_FALSE(RunDatabaseCall("UpdateCamera", [&] {
        // The call runs under db_mtx: another thread cannot take it.
        held_inside = !std::async(std::launch::async, [] {
                           if (!db_mtx.try_lock()) return false;
                           db_mtx.unlock();
                           return true;
                       }).get();
        throw std::runtime_error("disk I/O error");
    }));
    EXPECT_TRUE(held_inside);
    EXPECT_EQ(db_last_error, "UpdateCamera: disk I/O error");
    EXPECT_TRUE(log.Contains("UpdateCamera: disk I/O error"));
    // An int has no what() to quote, so the report falls back to a fixed text. The exception still
    // must not leave RunDatabaseCall.
    EXPECT_FALSE(RunDatabaseCall("GetMeteors", [] { throw 42; }));
    EXPECT_EQ(db_last_error, "GetMeteors: unknown error");
    db_last_error.clear();
}

// A page polls its questions: a damaged table fails the same operation on
// every refresh, which the log must not repeat, while the window still shows
// the error each time.
TEST(DatabaseCall, AnOperationThatKeepsFailingIsLoggedOnceAndItsEndOnce) {
    tw::test::LogCapture log;
    for (int refresh = 0; refresh < 50; ++refresh) {
        // Cleared in every round, so that the text checked below was written by this very failure,
        // including the 49 that add nothing to the log.
        db_last_error.clear();
        EXPECT_FALSE(RunDatabaseCall(
            "CountMeteors", [] { throw std::runtime_error("database disk image is malformed"); }));
        EXPECT_EQ(db_last_error, "CountMeteors: database disk image is malformed");
    }
    EXPECT_EQ(log.Count("CountMeteors: database disk image is malformed"), 1u) << log.Text();
    // The first success ends the run of 50 failures and logs it. The second has no run to end, so
    // the log stays at two lines, one for the start of the trouble and one for its end.
    EXPECT_TRUE(RunDatabaseCall("CountMeteors", [] {}));
    EXPECT_TRUE(RunDatabaseCall("CountMeteors", [] {}));
    EXPECT_EQ(log.Count("info CountMeteors works again after 50 failure(s)"), 1u) << log.Text();
    EXPECT_EQ(log.Lines().size(), 2u);
}

// A write refused for want of space marks the database as not writable
// until a write succeeds again; other errors do not.
TEST(DatabaseCall, AFullDiskMarksTheDatabaseNotWritable) {
    // The mark is shared by the whole process, so the test starts from a known value and clears it
    // again at the end.
    db_out_of_space.store(false);
    EXPECT_FALSE(RunDatabaseCall("GetMeteors", [] { throw std::runtime_error("disk I/O error"); }));
    EXPECT_FALSE(db_out_of_space.load());
    EXPECT_FALSE(RunDatabaseCall("InsertMeteor", [] {
        // Carries SQLITE_FULL as an error code in SQLite's own category, unlike the plain
        // runtime_error above, which has a text and no code.
        throw std::system_error(std::error_code(SQLITE_FULL, tw::orm::sqlite_category()),
                                "database or disk is full");
    }));
    EXPECT_TRUE(db_out_of_space.load());
    EXPECT_TRUE(RunDatabaseCall("GetMeteors", [] {}));
    EXPECT_TRUE(db_out_of_space.load()) << "a read says nothing of the disk";
    db_out_of_space.store(false);
    db_last_error.clear();
}

// Three guards cover the three ways out: an explicit shutdown, a guard that was never armed, and
// one that is armed and simply goes out of scope.
TEST(Shutdown, StepsRunOnceInOrderAndAFailureDoesNotStopTheRest) {
    std::vector<std::string> ran;
    {
        GuiRuntimeGuard guard;
        guard.stop_camera_runtime = [&] { ran.push_back("cameras"); };
        guard.join_consumer = [&] {
            ran.push_back("consumer");
            throw std::runtime_error("join failed");
        };
        guard.stop_event_service = [&] { ran.push_back("service"); };
        guard.cleanup = [&] { ran.push_back("cleanup"); };
        guard.armed = true;
        // Two calls and then the destructor make three chances to run the steps, and the list
        // below must still hold each name once.
        guard.Shutdown();
        guard.Shutdown();
    }  // the destructor does not run them again
    // "consumer" is in the list because that step records itself before it throws. "service" and
    // "cleanup" after it show that the exception was contained.
    EXPECT_EQ(ran, (std::vector<std::string>{"cameras", "consumer", "service", "cleanup"}));

    ran.clear();
    {
        GuiRuntimeGuard unarmed;
        unarmed.cleanup = [&] { ran.push_back("cleanup"); };
    }
    EXPECT_TRUE(ran.empty());
    {
        // The steps before cleanup are left unset here, and the destructor has to get past them.
        GuiRuntimeGuard armed;
        armed.cleanup = [&] { ran.push_back("cleanup"); };
        armed.armed = true;
    }
    EXPECT_EQ(ran, (std::vector<std::string>{"cleanup"}));
}

// Cancelling everything first lets the tasks wind down side by side, so the shutdown waits about
// as long as the slowest one and not for the sum of all.
TEST(Shutdown, PageTasksAreAllCancelledBeforeAnyIsWaitedFor) {
    std::vector<std::string> order;
    tw::test::LogCapture log;
    RegisterPageBackgroundTask(
        "file detection", [&] { order.push_back("cancel detection"); },
        [&] { order.push_back("wait detection"); });
    RegisterPageBackgroundTask(
        "batch", [&] { throw std::runtime_error("broken flag"); },
        [&] { order.push_back("wait batch"); });
    RegisterPageBackgroundTask(
        "plate solving", [&] { order.push_back("cancel solving"); },
        [&] { order.push_back("wait solving"); });
    StopPageBackgroundTasks();
    // The cancel step of "batch" throws and so leaves no entry, but its wait step still runs: a
    // task that could not be told to stop must be waited for all the same.
    EXPECT_EQ(order, (std::vector<std::string>{"cancel detection", "cancel solving",
                                               "wait detection", "wait batch", "wait solving"}));
    EXPECT_TRUE(log.Contains("Cancelling page task 'batch' failed: broken flag"));
}

TEST(DisplayScale, MonitorChangesApplyOnlyInAutomaticMode) {
    struct Case {
        const char* name;
        float font_scale;
        float x, y;
        float pending;
    };
    // A font_scale of 0 or below means automatic. Then the larger of the two axes counts, 2.0 out
    // of 1.25 and 2.0, and 9.0 is cut to 4.0. With a manual 1.5 nothing becomes pending.
    const Case cases[] = {
        {"automatic takes the larger scale", 0.0f, 1.25f, 2.0f, 2.0f},
        {"automatic clamps", -1.0f, 9.0f, 1.0f, 4.0f},
        {"a manual scale ignores the monitor", 1.5f, 2.0f, 2.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cfg.font_scale = c.font_scale;
        // 0 stands for no change pending. Without the reset, the 4.0 of the second case would
        // still be there in the third, which expects no change.
        pending_display_scale = 0.0f;
        glfw_window_content_scale_callback(nullptr, c.x, c.y);
        EXPECT_EQ(pending_display_scale, c.pending);
    }
    cfg.font_scale = 0.0f;
    pending_display_scale = 0.0f;
}

TEST(Navigation, ButtonsFollowTheSolver) {
    auto labels = [](bool solver) {
        std::vector<std::string> out;
        for (const NavEntry& entry : BuildNavEntries(solver)) out.push_back(entry.label);
        return out;
    };
    EXPECT_EQ(labels(false), (std::vector<std::string>{"Live", "Latest", "Stats", "History",
                                                       "File Detect", "Settings", "About"}));
    EXPECT_EQ(labels(true),
              (std::vector<std::string>{"Live", "Latest", "Stats", "History", "File Detect",
                                        "Calibration", "Settings", "About"}));
    // Stats and History come before the place where Calibration is inserted, so the positions 2
    // and 3 hold with and without a solver.
    const std::vector<NavEntry> entries = BuildNavEntries(false);
    EXPECT_TRUE(entries.back().about);
    EXPECT_EQ(entries[2].stage, kStageStats);
    EXPECT_EQ(entries[3].stage, kStageHistory);
}

TEST(Navigation, LeavingUnsavedSettingsAsksFirst) {
    struct Case {
        const char* name;
        int current, clicked;
        bool unsaved;
        int stage;
        bool ask;
    };
    // A question needs all three: the settings page is open, another page is clicked, and there
    // are unsaved changes. Until it is answered the stage stays where it was. The last two rows
    // set unsaved as well, to show that it does not matter elsewhere.
    const Case cases[] = {
        {"away from unsaved settings", kStageSettings, kStageLatest, true, kStageSettings, true},
        {"away from saved settings", kStageSettings, kStageLatest, false, kStageLatest, false},
        {"to the settings", kStageLive, kStageSettings, true, kStageSettings, false},
        {"between other pages", kStageLive, kStageStats, true, kStageStats, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const NavigationOutcome outcome = Navigate(c.current, c.clicked, c.unsaved);
        EXPECT_EQ(outcome.stage, c.stage);
        EXPECT_EQ(outcome.ask, c.ask);
    }
}

// Without a solver the navigation has no Calibration button, so a stage still set to that page is
// shown as Live. Other stages pass through unchanged.
TEST(Navigation, CalibrationFallsBackToLiveWithoutASolver) {
    EXPECT_EQ(EffectiveStage(kStageCalibration, false), kStageLive);
    EXPECT_EQ(EffectiveStage(kStageCalibration, true), kStageCalibration);
    EXPECT_EQ(EffectiveStage(kStageSettings, false), kStageSettings);
}

TEST(Navigation, ClockAndCameraCount) {
    tw::test::EnvScope env;
    env.Set("TZ", "UTC");
    // Makes the C library take over the changed TZ, which a local time conversion need not do by
    // itself. The same call follows the second change below.
    tzset();
    // 1723489387 is 68587 seconds past midnight UTC: 19 hours are 68400, and the remaining 187
    // seconds are 3 minutes and 7 seconds.
    EXPECT_EQ(FormatClock(1723489387), "19:03:07");
    // The year of the largest time_t does not fit the int in std::tm, so the conversion fails and
    // dashes of the same width take the place of the time.
    EXPECT_EQ(FormatClock(std::numeric_limits<std::time_t>::max()), "--:--:--");
    EXPECT_EQ(FormatClock(1723489387, false), "19:03");
    EXPECT_EQ(FormatClock(std::numeric_limits<std::time_t>::max(), false), "--:--");
    env.Set("TZ", nullptr);
    tzset();
    EXPECT_EQ(CountRunningCameras({}, 0.0), 0);
    // An empty slot in the list is passed over, not dereferenced.
    EXPECT_EQ(CountRunningCameras({nullptr}, 0.0), 0);
}

// A camera that daylight holds back still watches the sky: it counts.
TEST(Navigation, TheCameraCountLeavesOutEndedPausedAndOfflineCameras) {
    // Declared first and so destroyed last: dot points into this manager's registry, and the
    // cameras made from it must be gone before it.
    PluginManager plugins;
    plugins.LoadFile(TW_TEST_PLUGIN_DIR "/cam_dot.so");
    const CameraRegistry::Entry* dot = plugins.cameras.Get("DOT");
    ASSERT_NE(dot, nullptr);
    const auto make = [dot](const std::string& name, const std::string& device) {
        return tw::test::MakeDotCamera(*dot, device, name);
    };
    // 100000 frames keep a camera from reaching its end while the others settle, whereas the 10
    // frames at 50 per second of "Ended" are over in 0.2 s.
    const auto running = make("Running", "frames=100000");
    const auto paused = make("Paused", "frames=100000");
    const auto ended = make("Ended", "frames=10;fps=50");
    const auto offline = make("Offline", "open_fail=1");
    const auto by_day = tw::test::MakeDotCamera(*dot, "frames=100000", "By day", false,
                                                tw::test::StationAtMiddayNow());
    for (const auto& camera : {running, paused, ended, offline, by_day}) {
        camera->PrepareStart();
        camera->Start();
    }
    paused->detecting.store(false);
    // The cameras reach their states in their own time after Start, so the count is taken once all
    // five have been seen in the state they stand for.
    ASSERT_TRUE(tw::test::WaitForState(*running, CameraState::kActive));
    ASSERT_TRUE(tw::test::WaitForState(*paused, CameraState::kPaused));
    ASSERT_TRUE(tw::test::WaitForState(*ended, CameraState::kEnded));
    ASSERT_TRUE(tw::test::WaitForState(*offline, CameraState::kOffline));
    ASSERT_TRUE(tw::test::WaitForState(*by_day, CameraState::kDaylight));
    const std::vector<std::shared_ptr<Cam>> list = {running, paused, ended, offline, by_day};
    // 2 out of 5: "Running" and "By day".
    EXPECT_EQ(CountRunningCameras(list, MonotonicSeconds()), 2);
    for (const auto& camera : list) camera->Stop(false);
}

}  // namespace
