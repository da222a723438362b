// The configs folder, the start-up import of its files, output folders and
// the live-storage table.
#include "app/configs_folder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <unordered_map>

#include "app/shell_globals.h"
#include "camera/cam_storage_cfg.h"
#include "camera/camera_config_file.h"
#include "camera_test_support.h"

namespace {

namespace fs = std::filesystem;
using tw::camera_test::LogCapture;
using tw::camera_test::TempFolder;

// Points the data folder at a temporary folder for one test.
class DataFolder {
  public:
    DataFolder() { tw_dir_path = folder_.PathString(); }
    // Clears the global instead of putting an earlier value back, so after a nested DataFolder is
    // gone the outer test has to set tw_dir_path again. The body runs before folder_ is destroyed.
    ~DataFolder() { tw_dir_path.clear(); }
    // Only builds the path. The configs folder itself appears when GetConfigsDir is called, so
    // tests call that before they write into it.
    std::string Configs(const std::string& name) const { return folder_.File("configs/" + name); }
    const std::string& path() const { return folder_.PathString(); }

  private:
    TempFolder folder_;
};

// The name goes into the record, independent of the file name in the path. A failed ASSERT_TRUE
// returns from this helper only; the calling test is marked failed but runs on.
void SaveNamed(const std::string& path, const std::string& name) {
    CamCfg camera;
    camera.name = name;
    ASSERT_TRUE(SaveCameraConfigFile(camera, StationCfg(), path, nullptr)) << path;
}

TEST(ConfigsFolder, LivesInTheDataFolderAndIsCreated) {
    DataFolder data;
    EXPECT_EQ(GetConfigsDir(), data.path() + "/configs");
    EXPECT_TRUE(fs::is_directory(data.path() + "/configs"));
    // A slash in a camera name turns into an underscore, so the name stays one file and cannot
    // select a subfolder. An empty name falls back to "camera".
    EXPECT_EQ(MakeConfigPath("Roof/East"), data.path() + "/configs/Roof_East.config");
    EXPECT_EQ(MakeConfigPath(""), data.path() + "/configs/camera.config");
}

TEST(ConfigsFolder, WithoutADataFolderIsRelative) {
    TempFolder folder;
    const fs::path previous = fs::current_path();
    fs::current_path(folder.Path());
    tw_dir_path.clear();
    // The result is relative to the working directory, so the folder check must run before the
    // directory is switched back. Both results are kept in locals and judged afterwards, because
    // the working directory belongs to the whole process.
    const std::string configs = GetConfigsDir();
    const bool created = fs::is_directory("tw/configs");
    fs::current_path(previous);
    EXPECT_EQ(configs, "tw/configs");
    EXPECT_TRUE(created);
}

TEST(LoadCameraConfigsFromDir, ReadsEveryConfigFileAndSkipsTheRest) {
    DataFolder data;
    GetConfigsDir();
    SaveNamed(data.Configs("east.config"), "East");
    // Only the last extension counts, so a further dot in the name does no harm. The next three
    // names are skipped: the match is case-sensitive, ".bak" is another extension, and a bare
    // ".config" is not taken as a config file.
    SaveNamed(data.Configs("a.b.config"), "AB");
    SaveNamed(data.Configs("upper.CONFIG"), "Upper");
    SaveNamed(data.Configs("east.config.bak"), "Backup");
    SaveNamed(data.Configs(".config"), "Hidden");
    fs::create_directory(data.Configs("x.config"));
    SaveNamed(data.path() + "/west-target.json", "West");
    // A link to a regular file is followed whatever the target's extension, and the record reports
    // the link's path, not the target's. The dangling link below is skipped without a warning.
    fs::create_symlink(data.path() + "/west-target.json", data.Configs("west.config"));
    fs::create_symlink(data.path() + "/missing.json", data.Configs("broken.config"));
    SaveNamed(data.Configs("nameless.config"), "");
    std::ofstream(data.Configs("garbage.config")) << "{ not json";

    LogCapture log;
    // The map starts with a stale entry to show that the import empties it first: three paths
    // remain, not four.
    std::unordered_map<std::string, std::string> paths{{"stale", "entry"}};
    const std::vector<LoadedCameraConfig> cameras = LoadCameraConfigsFromDir(paths);

    // Each record comes with the file it was read from.
    std::map<std::string, std::string> files;
    for (const LoadedCameraConfig& file : cameras) files[file.camera.name] = file.path;
    EXPECT_EQ(files, (std::map<std::string, std::string>{{"East", data.Configs("east.config")},
                                                         {"AB", data.Configs("a.b.config")},
                                                         {"West", data.Configs("west.config")},
                                                         {"", data.Configs("nameless.config")}}));
    // The nameless camera is returned as a record but gets no entry in the name-to-path map, hence
    // four records and three paths.
    EXPECT_EQ(cameras.size(), 4u);
    EXPECT_EQ(paths.size(), 3u);
    EXPECT_EQ(paths["East"], data.Configs("east.config"));
    EXPECT_EQ(paths["West"], data.Configs("west.config"));
    EXPECT_EQ(
        log.Count("warning Load camera config failed " + data.Configs("garbage.config") + ": "), 1);
    // Counted again without a path: the unreadable JSON is the sole failure, so the directory, the
    // dangling link and the other skipped entries log nothing.
    EXPECT_EQ(log.Count("Load camera config failed"), 1);
}

TEST(LoadCameraConfigsFromDir, RemovesTheTemporaryFilesOfUnfinishedSaves) {
    DataFolder data;
    GetConfigsDir();
    SaveNamed(data.Configs("east.config"), "East");
    // A leftover is recognised by ".config.tmp." followed by two numbers with a dot between them.
    // A word, a single number or another extension in front leaves the file in place.
    const struct {
        const char* name;
        bool removed;
    } files[] = {
        {"east.config.tmp.4242.0", true}, {"Roof East.config.tmp.1.17", true},
        {"east.config.tmp.note", false},  {"east.config.tmp.12", false},
        {"east.json.tmp.4242.0", false},
    };
    // Cut-off JSON would cause a load warning if it were parsed, so the empty log at the end shows
    // that neither the removed nor the kept files were read as cameras.
    for (const auto& file : files) std::ofstream(data.Configs(file.name)) << "{\"camera\": {";

    LogCapture log;
    std::unordered_map<std::string, std::string> paths;
    const std::vector<LoadedCameraConfig> cameras = LoadCameraConfigsFromDir(paths);
    ASSERT_EQ(cameras.size(), 1u);
    EXPECT_EQ(cameras[0].camera.name, "East");
    for (const auto& file : files)
        EXPECT_EQ(fs::exists(data.Configs(file.name)), !file.removed) << file.name;
    EXPECT_FALSE(log.Contains("Load camera config failed")) << log.Text();
}

TEST(LoadCameraConfigsFromDir, LaterFileOfTheSameNameWinsThePath) {
    DataFolder data;
    GetConfigsDir();
    SaveNamed(data.Configs("one.config"), "Same");
    SaveNamed(data.Configs("two.config"), "Same");
    std::unordered_map<std::string, std::string> paths;
    const std::vector<LoadedCameraConfig> cameras = LoadCameraConfigsFromDir(paths);
    ASSERT_EQ(cameras.size(), 2u);
    ASSERT_EQ(paths.size(), 1u);
    // The listing order decides; whichever file came second holds the name.
    std::string listed_last;
    // directory_iterator promises no particular order, so the expected winner comes from listing
    // the unchanged folder again, not from comparing the file names.
    for (const auto& entry : fs::directory_iterator(GetConfigsDir()))
        listed_last = entry.path().string();
    EXPECT_EQ(paths["Same"], listed_last);
}

TEST(LoadCameraConfigsFromDir, AFolderThatCannotBeListedGivesNothing) {
    DataFolder data;
    GetConfigsDir();
    SaveNamed(data.Configs("east.config"), "East");
    std::unordered_map<std::string, std::string> paths;

    // A configs path that is a file: nothing to import.
    {
        // Takes over tw_dir_path for this block and leaves it empty at the end, which is why the
        // path is set back to the first folder below.
        DataFolder other;
        std::ofstream(other.path() + "/configs") << "not a folder";
        EXPECT_TRUE(LoadCameraConfigsFromDir(paths).empty());
    }

    // A folder this process may not read: a warning instead of an exception.
    tw_dir_path = data.path();
    // Others may pass through the parent, so the refusal comes from the configs folder alone.
    fs::permissions(data.path(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
    fs::permissions(data.path() + "/configs", fs::perms::none);
    LogCapture log;
    std::vector<LoadedCameraConfig> cameras;
    // Root ignores permission bits, so the listing is refused only under another effective user.
    // Without root the switch fails and the test is skipped.
    const bool dropped = ::seteuid(65534) == 0;
    if (dropped) {
        // An EXPECT, not an ASSERT: an early return here would leave the process running as the
        // other user for the tests that follow.
        EXPECT_NO_THROW(cameras = LoadCameraConfigsFromDir(paths));
        EXPECT_EQ(::seteuid(0), 0);
    }
    // Rights come back before GTEST_SKIP, which returns from the test at once.
    fs::permissions(data.path() + "/configs", fs::perms::owner_all);
    if (!dropped) GTEST_SKIP() << "needs to run as root to act as another user";
    EXPECT_TRUE(cameras.empty());
    EXPECT_EQ(log.Count("warning Camera configs listing failed"), 1);
}

TEST(ResolveOutputRootForCam, JoinsTheSanitisedNameToTheDataPath) {
    CamCfg camera;
    camera.name = "Cam:1";
    // The path is normalised: "." and doubled slashes vanish, and "out/.." cancels out in the
    // third case. With empty data the name stands alone, without a leading slash.
    cfg.data = "/srv/sky/./events/";
    EXPECT_EQ(ResolveOutputRootForCam(camera), "/srv/sky/events/Cam_1");
    cfg.data = "";
    EXPECT_EQ(ResolveOutputRootForCam(camera), "Cam_1");
    cfg.data = "relative//out/../events";
    EXPECT_EQ(ResolveOutputRootForCam(camera), "relative/events/Cam_1");
    cfg.data.clear();
}

TEST(LiveStorage, EntriesAreReplacedWholeAndRemoved) {
    CamCfg camera;
    camera.id = 7;
    camera.name = "North";
    {
        // The lock ends with its block, before UpdateLiveStorage is called; std::mutex is not
        // recursive, so a second lock on this thread would not be allowed.
        std::lock_guard<std::mutex> lock(storage_mtx);
        live_storage[7] = CamStorageCfg{"/custom/root", "Old", "/old.config"};
    }
    UpdateLiveStorage(camera, "/configs/North.config");
    {
        std::lock_guard<std::mutex> lock(storage_mtx);
        ASSERT_EQ(live_storage.count(7), 1u);
        // The old custom root is gone: an update builds a new entry and does not merge into the
        // existing one.
        EXPECT_EQ(live_storage[7].outputRoot, "");
        EXPECT_EQ(live_storage[7].name, "North");
        EXPECT_EQ(live_storage[7].configPath, "/configs/North.config");
    }
    camera.id = -1;
    UpdateLiveStorage(camera, "");
    RemoveLiveStorage(7);
    // Removing an id that has no entry is harmless. The entry for id -1 stays, as a negative id is
    // stored like any other.
    RemoveLiveStorage(99);
    std::lock_guard<std::mutex> lock(storage_mtx);
    EXPECT_EQ(live_storage.count(7), 0u);
    EXPECT_EQ(live_storage.count(-1), 1u);
    live_storage.clear();
}

}  // namespace
