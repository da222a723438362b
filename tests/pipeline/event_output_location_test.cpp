// Event folders: the layouts, the camera's storage entry, folder creation,
// the copy of the camera's configuration file into each new folder and the
// folders a stored event's files may lie in.
#include "pipeline/event_output/event_output_location.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "app/shell_globals.h"
#include "event_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/small_file_system.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace pipeline_test;
using tw::test::LogCapture;
using tw::test::TempFolder;

// Fills the process-wide tables that ResolveOutputPath and StorageEntries read. The one
// storage_mtx is taken for whichever table is passed, and an entry already stored under the id is
// overwritten. As the tests use it, an entry holds the folder override, the camera's name and the
// path of its configuration file, in that order; an empty string leaves that part unset.
void SetStorage(std::unordered_map<int, CamStorageCfg>& table, int id, CamStorageCfg entry) {
    std::lock_guard lock(storage_mtx);
    table[id] = std::move(entry);
}

// Replaces whatever the file held. The temporary stream is closed at the end of the statement, so
// the text can be read by the very next call.
void WriteText(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
}

TEST(ReplaceAll, ReplacesEveryOccurrenceOnce) {
    struct Case {
        const char* text;
        const char* from;
        const char* to;
        const char* expected;
    };
    // An empty search text has to return the input unchanged: std::string::find matches an empty
    // string at every position, so a plain search-and-replace loop would go on inserting without
    // end.
    const Case cases[] = {
        {"YYYY/YYYY", "YYYY", "2024", "2024/2024"},
        {"aaa", "a", "aa", "aaaaaa"},  // a replacement holding the searched text is not searched
        {"abc", "", "x", "abc"},
        {"abc", "d", "x", "abc"},
        {"", "a", "x", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(ReplaceAll(c.text, c.from, c.to), c.expected) << c.text;
}

TEST(ResolveOutputPath, LayoutsChooseTheEventFolder) {
    EventWorkplace place(false);
    const std::string data = place.Data();
    SetStorage(live_storage, 3, {"", "Roof East", ""});
    struct Case {
        const char* name;
        const char* layout;
        std::string format;
        std::string folder;
    };
    const std::string root = data + "/Roof East";
    const std::string absolute = place.folder.File("srv/meteors");
    // Letters of the template that are no date pattern stay as they are, so night_YYYYMMDD becomes
    // night_20240812. Layout names are compared exactly: "Flat" and "weekly" are not recognised
    // and fall back to the date folder, as does a custom layout without a template.
    const Case cases[] = {
        {"date folder", "yyyymmdd", "", root + "/20240812"},
        {"date tree", "yyyymmdd_tree", "", root + "/2024/202408/20240812"},
        {"custom tree", "custom", "YYYY/YYYYMM/YYYYMMDD", root + "/2024/202408/20240812"},
        {"custom prefix", "custom", "night_YYYYMMDD", root + "/night_20240812"},
        {"custom absolute", "custom", absolute + "/YYYY", absolute + "/2024"},
        {"custom without template", "custom", "", root + "/20240812"},
        {"flat", "flat", "", root},
        {"capital Flat", "Flat", "", root + "/20240812"},
        {"empty layout", "", "", root + "/20240812"},
        {"unknown layout", "weekly", "", root + "/20240812"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both settings are written on each pass because the rows share one config; a template
        // left over from an earlier row would otherwise reach the next one.
        place.config.storage_layout = c.layout;
        place.config.storage_subdir_format = c.format;
        const OutputPath out = ResolveOutputPath(3, kEventTime, place.config);
        EXPECT_EQ(out.event_dir, c.folder);
        EXPECT_TRUE(fs::is_directory(c.folder));
        // The root stays the camera's own even where an absolute template puts the event folder
        // outside it, so event_dir need not lie below output_root.
        EXPECT_EQ(out.output_root, root);
        EXPECT_EQ(out.camera_name, "Roof East");
        EXPECT_EQ(out.safe_camera_name, "Roof East");
        // The first character tells whether the layout is empty. An empty layout is reported as
        // yyyymmdd, while an unknown one such as "weekly" is reported as configured although its
        // folder is the date folder.
        EXPECT_EQ(out.layout, *c.layout ? c.layout : "yyyymmdd");
        EXPECT_EQ(out.subdir_format, c.format);
    }
}

TEST(ResolveOutputPath, TheDateIsTheLocalDate) {
    EventWorkplace place(false);
    // 2024-08-12 23:59:59 and 2024-08-13 00:00:00 in the pinned zone (UTC+2).
    const double before = 1723499999.9;
    // In UTC both instants fall on 12 August (21:59:59.9 and 22:00:00), so a date taken in UTC
    // would give 20240812 twice. The fraction matters too: rounding 1723499999.9 up to a whole
    // second would already move the first event to the 13th.
    const double after = 1723500000.0;
    EXPECT_EQ(fs::path(ResolveOutputPath(5, before, place.config).event_dir).filename(),
              "20240812");
    EXPECT_EQ(fs::path(ResolveOutputPath(5, after, place.config).event_dir).filename(), "20240813");
}

TEST(ResolveOutputPath, TheStorageEntryNamesTheCameraAndItsRoot) {
    EventWorkplace place(false);
    const std::string data = place.Data();
    const std::string elsewhere = place.folder.File("elsewhere");
    SetStorage(live_storage, 11, {"", "Live name", ""});
    SetStorage(filedet_storage, 11, {"", "File name", ""});
    // A relative override is joined to the data folder and takes the place of the camera's name
    // there: the root is data/out, not data/cam-2.
    SetStorage(filedet_storage, -2, {"out", "", ""});
    // The override is normalised as a path, so "/./x/../y" ends as "/y". In the safe name the
    // colon, slash and question mark each become an underscore while blanks stay; camera_name
    // keeps the original text.
    SetStorage(filedet_storage, -3, {elsewhere + "/./x/../y", "Scan: a/b?", ""});
    struct Case {
        int camera_id;
        std::string name;
        std::string safe_name;
        std::string root;
    };
    const Case cases[] = {
        {7, "cam7", "cam7", data + "/cam7"},                  // no entry
        {11, "File name", "File name", data + "/File name"},  // file detection wins
        {-2, "cam-2", "cam-2", data + "/out"},                // relative override
        {-3, "Scan: a/b?", "Scan_ a_b_", elsewhere + "/y"},   // absolute override
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.camera_id);
        const OutputPath out = ResolveOutputPath(c.camera_id, kEventTime, place.config);
        EXPECT_EQ(out.camera_name, c.name);
        EXPECT_EQ(out.safe_camera_name, c.safe_name);
        EXPECT_EQ(out.output_root, c.root);
        EXPECT_EQ(out.event_dir, c.root + "/20240812");
    }
}

TEST(ResolveOutputPath, CopiesTheCameraConfigurationOncePerFolder) {
    EventWorkplace place(false);
    const fs::path config_file = place.folder / "roof.config";
    WriteText(config_file, "first");
    SetStorage(live_storage, 21, {"", "Roof/East", config_file.string()});

    const OutputPath first = ResolveOutputPath(21, kEventTime, place.config);
    // The copy is named after the safe camera name, not after its source: roof.config of the
    // camera "Roof/East" arrives as Roof_East.config.
    const fs::path copy = fs::path(first.event_dir) / "Roof_East.config";
    EXPECT_EQ(ReadFile(copy.string()), "first");

    // Same folder again: the copy made for the first event stays.
    WriteText(config_file, "second");
    ResolveOutputPath(21, kEventTime + 60, place.config);
    EXPECT_EQ(ReadFile(copy.string()), "first");

    // The next day's folder gets the configuration as it is now.
    const OutputPath next_day = ResolveOutputPath(21, kEventTime + 86400, place.config);
    EXPECT_NE(next_day.event_dir, first.event_dir);
    EXPECT_EQ(ReadFile((fs::path(next_day.event_dir) / "Roof_East.config").string()), "second");

    // A missing configuration file is no failure.
    SetStorage(live_storage, 22, {"", "Gone", (place.folder / "gone.config").string()});
    const OutputPath gone = ResolveOutputPath(22, kEventTime, place.config);
    // The event still gets its folder; failing to copy the configuration must not cost the event
    // its output.
    EXPECT_FALSE(gone.event_dir.empty());
    EXPECT_FALSE(fs::exists(fs::path(gone.event_dir) / "Gone.config"));
}

TEST(ResolveOutputPath, OnlyARegularFileIsCopied) {
    EventWorkplace place(false);
    // Opening a FIFO for reading would wait for a writer for ever.
    const fs::path fifo = place.folder / "camera.fifo";
    // Asserted, because without the FIFO the path would merely be missing and the test would pass
    // without trying the case it is for.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    SetStorage(live_storage, 23, {"", "Piped", fifo.string()});
    const OutputPath out = ResolveOutputPath(23, kEventTime, place.config);
    EXPECT_FALSE(out.event_dir.empty());
    EXPECT_FALSE(fs::exists(fs::path(out.event_dir) / "Piped.config"));

    const fs::path folder = place.folder / "a folder";
    fs::create_directory(folder);
    SetStorage(live_storage, 24, {"", "Folder", folder.string()});
    const OutputPath beside = ResolveOutputPath(24, kEventTime, place.config);
    EXPECT_FALSE(fs::exists(fs::path(beside.event_dir) / "Folder.config"));
}

// A full disk lets a file be made but takes none of its bytes: the copy of
// the camera's file is either whole or not there, and the next event of the
// folder makes it once the disk has room again.
TEST(ResolveOutputPath, AFullDiskLeavesNoEmptyCopyAndALaterEventMakesIt) {
    EventWorkplace place(false);
    const fs::path small = place.folder / "small";
    tw::test::SmallFileSystem disk(small, "256k");
    if (!disk.Mounted()) GTEST_SKIP() << "no tmpfs can be mounted here (needs root)";
    // Only the data folder lies on the small disk. The configuration file stays outside it, so
    // filling the disk hinders the copy and not the reading of its source.
    place.config.data = (small / "data").string();
    const fs::path config_file = place.folder / "c1.config";
    const std::string content = "{\"camera\": {\"name\": \"c1\"}}\n";
    WriteText(config_file, content);
    SetStorage(live_storage, 26, {"", "c1", config_file.string()});
    // The event folder exists already (an earlier event of the night).
    const fs::path event_dir = small / "data" / "c1" / "20240812";
    fs::create_directories(event_dir);
    const fs::path copy = event_dir / "c1.config";

    ASSERT_TRUE(tw::test::FillFileSystem(small / "filler"));
    EXPECT_EQ(ResolveOutputPath(26, kEventTime, place.config).event_dir, event_dir.string());
    // The streamed message is evaluated only when the expectation fails, so file_size is not
    // called on a missing copy.
    EXPECT_FALSE(fs::exists(copy)) << "a copy of " << fs::file_size(copy) << " bytes was left";
    // No temporary file is left beside it either.
    EXPECT_EQ(std::distance(fs::directory_iterator(event_dir), fs::directory_iterator()), 0);

    fs::remove(small / "filler");
    // The folder existed before either call, so what triggers the copy is the lack of a usable one
    // in the folder, not the making of the folder.
    ResolveOutputPath(26, kEventTime + 60, place.config);
    EXPECT_EQ(ReadFile(copy.string()), content);

    // A copy found empty (left by an earlier version, say) is made again too.
    std::ofstream(copy, std::ios::trunc).close();
    // An existing copy is kept only if it holds something: zero bytes count as no copy, whereas
    // the non-empty one in the once-per-folder test stays even after its source has changed.
    ResolveOutputPath(26, kEventTime + 120, place.config);
    EXPECT_EQ(ReadFile(copy.string()), content);
}

TEST(ResolveOutputPath, AFolderThatCannotBeMadeThrows) {
    EventWorkplace place(false);
    // A regular file at the data path keeps any folder from being created below it. Unlike a
    // failed configuration copy, this reaches the caller as an exception, since the event would
    // have nowhere to go.
    WriteText(place.folder / "data", "a file where the data folder should be");
    EXPECT_THROW(ResolveOutputPath(25, kEventTime, place.config), fs::filesystem_error);
}

TEST(ResolveOutputPath, AnExistingObjectCountsAsTheFolder) {
    EventWorkplace place(false);
    // With the flat layout the event folder is the camera's root itself, so the file written below
    // stands exactly where the folder would be.
    place.config.storage_layout = "flat";
    fs::create_directories(place.Data());
    WriteText(place.Data() + "/cam26", "not a folder");
    LogCapture log;
    EXPECT_EQ(ResolveOutputPath(26, kEventTime, place.config).event_dir, place.Data() + "/cam26");
    EXPECT_FALSE(log.Contains("Fail to create dir"));
}

TEST(EventOutputFolders, AreTheDataFolderTheCameraRootsAndTheEventsOwnFolder) {
    EventWorkplace place(false);
    const std::string data = place.Data();
    const std::string scans = place.folder.File("videos/tw");
    const std::string night = place.folder.File("srv/night");
    SetStorage(live_storage, 3, {"", "Roof East", ""});
    SetStorage(filedet_storage, -1, {scans, "", ""});
    SetStorage(filedet_storage, -2, {"relative", "", ""});
    const std::unordered_map<int, CamStorageCfg> entries = StorageEntries();
    // The roots of all entries appear in each result below, so an entry left in the tables by
    // another test would spoil every row; the count stops the test here first.
    ASSERT_EQ(entries.size(), 3u);
    struct Case {
        const char* name;
        int camera_id;
        double event_time;
        const char* layout;
        std::string format;
        std::string own_folder;  // empty: none added
    };
    const Case cases[] = {
        {"a date folder of a live camera", 3, kEventTime, "", "", data + "/Roof East/20240812"},
        {"a date folder of a scanned file", -1, kEventTime, "", "", scans + "/20240812"},
        {"a camera without an entry", 9, kEventTime, "flat", "", data + "/cam9"},
        {"a custom absolute template", 3, kEventTime, "custom", night + "/YYYYMMDD",
         night + "/20240812"},
        {"a time without a local date", 3, 1e300, "custom", night + "/YYYYMMDD", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        place.config.storage_layout = c.layout;
        place.config.storage_subdir_format = c.format;
        std::vector<std::string> folders;
        // The time 1e300 lies far beyond any calendar date. The event's own folder is then left
        // out and the other folders are still returned, instead of an exception ending the lookup.
        ASSERT_NO_THROW(folders =
                            EventOutputFolders(c.camera_id, c.event_time, place.config, entries));
        // These four come back whichever camera is asked for, because the roots are taken from all
        // entries; camera 9, which has none, adds only its own data/cam9.
        std::vector<std::string> expected = {data, data + "/Roof East", scans, data + "/relative"};
        if (!c.own_folder.empty()) expected.push_back(c.own_folder);
        // Both lists are sorted because the order is not part of what is promised. Comparing them
        // whole also catches a folder listed twice.
        std::sort(folders.begin(), folders.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(folders, expected);
        // Unlike ResolveOutputPath, which makes the event folder, this lookup only works out
        // paths.
        EXPECT_FALSE(fs::exists(c.own_folder)) << "nothing is created";
    }

    place.config.data.clear();
    place.config.storage_layout = "flat";
    // The tables still hold the three entries set above, yet the empty map passed here yields cam7
    // alone: the roots come from the argument, not from the shared tables.
    EXPECT_EQ(EventOutputFolders(7, kEventTime, place.config, {}), std::vector<std::string>{"cam7"})
        << "no data folder adds no folder, not the working folder";
}

}  // namespace
