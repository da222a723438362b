// A station whose data disk is full starts all the same: the data folder (a
// small tmpfs, where the test may mount one, filled to the last byte) is
// locked, the database opens without its open mark and a missing index, the
// window's bar is told that the database cannot be written, the services
// start and a meteor of the moving-dot camera is saved as files on the
// events' own disk, its rows waiting. Once there is room again the rows are
// stored and the consumer's retry writes what opening left. And a station
// whose events' disk is full while its database has room says so as long as
// the meteors find no room.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>

#include "app/data_folder_lock.h"
#include "app/save_room_marks.h"
#include "app/shell_globals.h"
#include "app/shutdown.h"
#include "app/startup.h"
#include "camera/cam.h"
#include "storage/database.h"
#include "tests/app/env_scope.h"
#include "tests/app/shell_test_state.h"
#include "tests/storage/sqlite_probe.h"
#include "tests/support/log_capture.h"
#include "tests/support/small_file_system.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait_until.h"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;
using tw::test::WaitUntil;

// A meteor of the scripted detector at `when` (Unix seconds): the camera's
// window lets it go once its end is past.
std::string ScriptedMeteor(long long when) {
    const std::string time = std::to_string(when);
    const std::string frame = R"({"width":64,"height":48})";
    return R"({"begin_x":10,"begin_y":10,"end_x":40,"end_y":30,"time":)" + time +
           R"(,"duration":0.4,"speed":50,"length":36,"left":8,"top":8,"right":42,"bottom":32,)" +
           R"("fps":25,"track":[{"x":10,"y":10,"time":)" + time + R"(}],"frames":[)" + frame + "," +
           frame + "]}";
}

// The scripted detector's meteor on its second frame, long past, so that
// the camera's window lets it go at once.
std::string DetectorOptions() {
    return R"({"script":[[],[)" + ScriptedMeteor(std::time(nullptr) - 3600) + "]]}";
}

TEST(FullDataDisk, TheStationStartsAndSavesAsDuringARun) {
    tw::test::TempFolder base;
    tw::test::TempFolder events;  // the events' own disk
    const fs::path home = base / "home";
    tw::test::SmallFileSystem disk(home, "1m");
    if (!disk.Mounted()) GTEST_SKIP() << "no tmpfs can be mounted here (needs root)";
    const fs::path folder = home / "tw";
    const std::string file = (folder / "tw.db").string();

    // What an earlier run left: a camera, the events on another disk, and a
    // file from before the pages' indexes.
    fs::create_directories(folder);
    CamCfg sky;
    {
        DataBase earlier(file);
        sky.name = "Sky";
        sky.type = "DOT";
        sky.device = "frames=100000;fps=25";
        sky.daytimeDetect = true;
        sky.detector_type = "SCRIPTED";
        sky.detector_options = DetectorOptions();
        earlier.AddCamera(sky);
        Config stored;
        earlier.LoadConfig(stored);
        stored.data = events.PathString();
        earlier.UpdateCfg(stored);
    }
    SqliteProbe(file).Exec("DROP INDEX meteor_camera_time; DROP INDEX meteor_time_sky;");
    ASSERT_TRUE(tw::test::FillFileSystem(home / "filler"));

    tw::test::EnvScope env;
    env.Set("HOME", home.c_str());
    env.Set("TW_DIDUVU_SOLVER", nullptr);
    tw::test::ResetShellState();
    db_out_of_space.store(false);
    tw::test::LogCapture log;

    OpenDataFolder();
    EXPECT_EQ(tw::LockDataFolder(tw_dir_path).state, tw::DataFolderLock::State::kHeld);
    ASSERT_NO_THROW(initDB());
    EXPECT_FALSE(db->MarkedOpen());
    EXPECT_TRUE(db_out_of_space.load());
    EXPECT_EQ(log.Count("cannot be written (database or disk is full"), 1u) << log.Text();
    EXPECT_EQ(cfg.data, events.PathString());
    ASSERT_EQ(cfg.cameras.size(), 1u);

    cfg.plugin_dir = TW_TEST_PLUGIN_DIR;
    ASSERT_NO_THROW(StartServices());
    ASSERT_EQ(cameras.size(), 1u);
    // As during a run: the event is written on its own disk, its rows wait.
    EXPECT_TRUE(WaitUntil([&] { return log.Contains("waits for the database"); }, 30s))
        << log.Text();
    bool saved_as_files = false;
    for (const auto& entry : fs::recursive_directory_iterator(events.Path()))
        saved_as_files = saved_as_files || entry.path().extension() == ".png";
    EXPECT_TRUE(saved_as_files);
    EXPECT_TRUE(db_out_of_space.load());
    EXPECT_EQ(SqliteProbe(file).Value("SELECT count(*) FROM meteor"), "0");

    // The disk still full: the retry changes nothing; with room it writes,
    // and the waiting rows are stored.
    EXPECT_FALSE(RetryDatabaseWrite());
    fs::remove(home / "filler");
    EXPECT_TRUE(WaitUntil([&] { return log.Contains("Meteor Save !!"); }, 30s)) << log.Text();
    EXPECT_EQ(SqliteProbe(file).Value("SELECT count(*) FROM meteor"), "1");
    EXPECT_TRUE(RetryDatabaseWrite());
    EXPECT_FALSE(db_out_of_space.load());
    EXPECT_TRUE(db->MarkedOpen());
    EXPECT_EQ(SqliteProbe(file).Value("PRAGMA user_version"), "1");
    EXPECT_EQ(SqliteProbe(file).Value("SELECT count(*) FROM pragma_index_list('meteor')"), "2");
    EXPECT_EQ(log.Count("Writing the database works again after 1 failure(s)"), 1u) << log.Text();

    StopGuiCameraRuntime();
    JoinGuiConsumer();
    StopGuiEventService();
    tw::test::ResetShellState();
}

// A data folder whose events' disk is full while the database's has room:
// the bar says the disk is full and the camera's line that its meteors are
// not saved from the first refused picture on, also once the database's open
// mark is written, and both go with the next meteor saved once there is room.
TEST(FullDataDisk, TheBarSaysSoWhileMeteorsFindNoRoomUntilOneIsSavedAgain) {
    tw::test::TempFolder home;
    tw::test::TempFolder base;
    const fs::path events = base / "events";
    tw::test::SmallFileSystem disk(events, "1m");
    if (!disk.Mounted()) GTEST_SKIP() << "no tmpfs can be mounted here (needs root)";
    ASSERT_TRUE(tw::test::FillFileSystem(events / "filler"));

    tw::test::EnvScope env;
    env.Set("HOME", home.PathString().c_str());
    env.Set("TW_DIDUVU_SOLVER", nullptr);
    tw::test::ResetShellState();
    tw::test::LogCapture log;
    initDB();
    ASSERT_FALSE(db_out_of_space.load());
    // One meteor at once, on the full disk; one 12 s later, once it has room.
    const long long now = std::time(nullptr);
    CamCfg sky;
    sky.name = "Sky";
    sky.type = "DOT";
    sky.device = "frames=100000;fps=25";
    sky.daytimeDetect = true;
    sky.detector_type = "SCRIPTED";
    sky.detector_options = R"({"script":[[],[)" + ScriptedMeteor(now - 3600) + "],[" +
                           ScriptedMeteor(now + 12) + "]]}";
    cfg.data = events.string();
    cfg.plugin_dir = TW_TEST_PLUGIN_DIR;
    cfg.cameras = {sky};
    ASSERT_NO_THROW(StartServices());
    ASSERT_EQ(cameras.size(), 1u);
    const int id = cameras[0]->cam_cfg.id;

    ASSERT_TRUE(WaitUntil([&] { return log.Contains("Write meteor image failed"); }, 20s))
        << log.Text();
    // The save tells of the room it found once its files are given up, a
    // moment after the line that names the refused picture.
    EXPECT_TRUE(WaitUntil([] { return DataDiskFull(); }, 5s));
    EXPECT_EQ(save_room_marks.Of(id), MeteorSaving::kNotSaved);
    EXPECT_TRUE(RetryDatabaseWrite());
    EXPECT_TRUE(DataDiskFull()) << "the database has room, the meteors' disk has none";

    fs::remove(events / "filler");
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("Meteor Save !!"); }, 30s)) << log.Text();
    EXPECT_FALSE(DataDiskFull());
    EXPECT_EQ(save_room_marks.Of(id), MeteorSaving::kSaved);

    StopGuiCameraRuntime();
    JoinGuiConsumer();
    StopGuiEventService();
    tw::test::ResetShellState();
}

}  // namespace
