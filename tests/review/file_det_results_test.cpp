// The file-detection page's result list: finished meteors, table rows and
// keys, the list edits, run preparation and the classification polling.
#include "ui/review/file_det_results.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using Meteor = Simd::Motion::Meteor;
using MeteorPtr = std::shared_ptr<Meteor>;
using tw::test::TempFolder;

// Sets only the id; every other field keeps its default. The tests use -1 for a meteor that is
// still being saved and has no database id yet.
MeteorPtr WithId(int id) {
    auto m = std::make_shared<Meteor>();
    m->id = id;
    return m;
}

// Three files: a.avi with meteors 1 and 2, b.avi with none, c.avi with 3,
// all published in the Latest list.
struct PageUnderTest {
    PageUnderTest() {
        // Ids 1 and 2 share a file, b.avi is empty and 3 stands alone, so a wrong file index, a
        // skipped empty file and a wrong meteor count each give a different result in the tests
        // below.
        page.files = {{"/v/a.avi", "a.avi", {WithId(1), WithId(2)}},
                      {"/v/b.avi", "b.avi", {}},
                      {"/v/c.avi", "c.avi", {WithId(3)}}};
        // The list takes copies of the shared pointers, so it holds the same Meteor objects as
        // page.files. Code that matches by pointer and code that matches by id both find them, and
        // the order is 1, 2, 3.
        for (const auto& entry : page.files)
            latest.insert(latest.end(), entry.meteors.begin(), entry.meteors.end());
        // The map key and meteor_id are kept equal. Tests count keys in this map to see whether
        // the extras went together with their meteor.
        for (int id : {1, 2, 3}) state.extras[id].meteor_id = id;
    }
    // Reads the list without taking live_mtx, which is fine only because these tests call the
    // functions under test from a single thread.
    std::vector<std::int32_t> LatestIds() {
        std::vector<std::int32_t> ids;
        for (const auto& m : latest) ids.push_back(m->id);
        return ids;
    }

    FileDetPageData page;
    MeteorListUIState state;
    MeteorList latest;
    // Passed unlocked to the functions under test. A std::mutex may not be locked twice by one
    // thread, so a test must not hold it across such a call.
    std::mutex live_mtx;
};

TEST(FileDetResults, TableShowsOnlyMeteorsTheConsumerHasPublished) {
    PageUnderTest t;
    const MeteorPtr saving = WithId(-1);
    // The meteor goes into b.avi's list but not into latest. That is the only thing that marks it
    // as unfinished here, and b.avi must still come back as an entry of its own, with no meteors.
    t.page.files[1].meteors.push_back(saving);
    const auto finished = FinishedResults(t.page.files, t.latest);
    ASSERT_EQ(finished.size(), 3u);
    EXPECT_TRUE(finished[1].meteors.empty()) << "a meteor still being saved is not shown";
    EXPECT_EQ(finished[0].meteors.size(), 2u);

    const auto rows = BuildFileDetNavRows(finished);
    // a.avi gives rows 0 and 1, b.avi its single row 2 and c.avi row 3, so 2 + 1 + 1 = 4. The row
    // member counts through the whole table and does not start again at each file.
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].meteor->id, 1);
    EXPECT_EQ(rows[2].file, 1);
    EXPECT_FALSE(rows[2].meteor) << "a file without results is one grey row";
    EXPECT_EQ(rows[3].row, 3);
}

// The table is drawn from rows built at the start of a frame, while a run
// started in that frame has already replaced the list: a row must name its
// own file, never the new list's file at its index (nor read past its end).
TEST(FileDetResults, RowsKeepTheNamesOfTheListTheyWereBuiltFrom) {
    PageUnderTest t;
    // The list that FinishedResults returns is a temporary, gone at the end of this statement. The
    // rows must therefore own what they show: a name that only referred to the list would dangle
    // when it is read below.
    const auto rows = BuildFileDetNavRows(FinishedResults(t.page.files, t.latest));
    std::vector<std::string> queue = {"/w/new.avi"};
    PrepareFileDetection(t.page, t.state, t.latest, t.live_mtx, queue, FileDetRequest{});
    // The list has shrunk from three files to one, so the old rows' file indices 1 and 2 now lie
    // past its end, and index 0 names new.avi.
    ASSERT_EQ(t.page.files.size(), 1u);

    std::vector<std::string> names;
    for (const FileDetNavRow& row : rows) names.push_back(row.name);
    EXPECT_EQ(names, (std::vector<std::string>{"a.avi", "a.avi", "b.avi", "c.avi"}));
}

TEST(FileDetResults, UpAndDownStartFromTheCurrentSelectedOrFileRow) {
    PageUnderTest t;
    // The rows are 0 and 1 for a.avi's meteors, 2 for the empty b.avi and 3 for c.avi's meteor.
    // The targets in the cases are indices into these.
    const auto rows = BuildFileDetNavRows(t.page.files);
    const Meteor* second = t.page.files[0].meteors[1].get();
    struct Case {
        const char* name;
        int current;
        const Meteor* selected;
        int file;
        int move;
        int target;
    };
    // A current row counts first, then the selected meteor, then the selected file, and -1 or null
    // means there is none. The second meteor is on row 1, so Down gives 2; file 2 begins on row 3,
    // so Up gives 2. A target of -1 means no move, as for 0 - 1 or 3 + 1, which leave the table.
    const Case cases[] = {
        {"Up with nothing selected: the last row", -1, nullptr, -1, -1, 3},
        {"Down with nothing selected: the first row", -1, nullptr, -1, 1, 0},
        {"Up on the first row: nothing", 0, nullptr, -1, -1, -1},
        {"Down on the last row: nothing", 3, nullptr, -1, 1, -1},
        {"from the selected meteor", -1, second, 0, 1, 2},
        {"from the selected file's first row", -1, nullptr, 2, -1, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FileDetKeyTarget(rows, c.current, c.selected, c.file, c.move), c.target)
            << c.name;
}

TEST(FileDetResults, RemovingAFileBeforeTheSelectedOneKeepsThatSelected) {
    PageUnderTest t;
    t.page.sel_file_idx = 2;
    t.state.selected = t.page.files[2].meteors[0];
    // Removing index 1 moves c.avi from 2 to 1, and the selected index has to follow it. Left at 2
    // it would point past the end of the two remaining files.
    RemoveFileFromList(t.page, t.state, t.latest, t.live_mtx, 1);
    ASSERT_EQ(t.page.files.size(), 2u);
    EXPECT_EQ(t.page.files[1].name, "c.avi");
    EXPECT_EQ(t.page.sel_file_idx, 1);
    EXPECT_TRUE(t.state.selected) << "its meteor is still listed";

    // a.avi goes next, and with it ids 1 and 2 and their extras. The selected index drops once
    // more, from 1 to 0, still on c.avi.
    RemoveFileFromList(t.page, t.state, t.latest, t.live_mtx, 0);
    EXPECT_EQ(t.LatestIds(), std::vector<std::int32_t>{3});
    EXPECT_EQ(t.state.extras.count(1), 0u);
    EXPECT_EQ(t.page.sel_file_idx, 0);

    // Set only now because this third removal is the first to hit the selected file itself. That
    // one must clear the index, the meteor and the playback together.
    t.state.playing = true;
    RemoveFileFromList(t.page, t.state, t.latest, t.live_mtx, 0);
    EXPECT_EQ(t.page.sel_file_idx, -1);
    EXPECT_FALSE(t.state.selected);
    EXPECT_FALSE(t.state.playing) << "removing the selected file stops its playback";
}

// Latest shows what the page scans: a removed file's meteors leave it, and
// only they. A meteor a camera saved stays, and a meteor of the file that is
// still being saved (not published, its id not to be read) is left alone.
TEST(FileDetResults, RemovingAFileTakesOnlyItsMeteorsOutOfLatest) {
    PageUnderTest t;
    const MeteorPtr camera_meteor = WithId(7);
    // The list is now 1, 7, 2, 3. With the camera's meteor between the two of a.avi, removing them
    // as one contiguous range would take 7 along or leave 2 behind.
    t.latest.insert(t.latest.begin() + 1, camera_meteor);
    t.state.extras[7].meteor_id = 7;
    // This one is in the file's list only, with no entry in latest or in extras, so the removal
    // has to cope with a meteor it finds in neither.
    t.page.files[0].meteors.push_back(WithId(-1));

    RemoveFileFromList(t.page, t.state, t.latest, t.live_mtx, 0);
    EXPECT_EQ(t.LatestIds(), (std::vector<std::int32_t>{7, 3}));
    EXPECT_EQ(t.state.extras.count(1) + t.state.extras.count(2), 0u);
    EXPECT_EQ(t.state.extras.count(3) + t.state.extras.count(7), 2u);

    // Index 0 is b.avi by now. A file without meteors must leave the list without changing Latest.
    RemoveFileFromList(t.page, t.state, t.latest, t.live_mtx, 0);
    EXPECT_EQ(t.LatestIds(), (std::vector<std::int32_t>{7, 3})) << "b.avi had no meteor";
    ASSERT_EQ(t.page.files.size(), 1u);
    EXPECT_EQ(t.page.files[0].name, "c.avi");
}

// Clear All Results keeps the files, Clear File List drops them and the
// queue; both empty Latest (the events stay saved, History has them).
TEST(FileDetResults, ClearingTheResultsOrTheFileListEmptiesLatest) {
    struct Case {
        const char* name;
        bool whole_list;
    };
    for (const Case& c : {Case{"Clear All Results", false}, Case{"Clear File List", true}}) {
        SCOPED_TRACE(c.name);
        PageUnderTest t;
        // Meteor 7 belongs to none of the page's files. Clearing must empty the list as a whole,
        // since going through the files' meteors would leave this one behind.
        t.latest.push_back(WithId(7));  // a camera's, saved after the run
        t.page.sel_file_idx = 1;
        t.state.selected = t.latest[0];
        t.state.current_row = 0;
        // Only ClearFileList is given the queue. After ClearAllResults the entry must still be
        // there, which is what the comparison of paths.empty() with whole_list checks.
        std::vector<std::string> paths = {"/v"};
        if (c.whole_list)
            ClearFileList(t.page, t.state, t.latest, t.live_mtx, paths);
        else
            ClearAllResults(t.page, t.state, t.latest, t.live_mtx);
        EXPECT_TRUE(t.latest.empty());
        EXPECT_TRUE(t.state.extras.empty());
        EXPECT_FALSE(t.state.selected);
        EXPECT_EQ(t.state.current_row, -1);
        EXPECT_EQ(t.page.files.size(), c.whole_list ? 0u : 3u);
        if (!c.whole_list) {
            EXPECT_TRUE(t.page.files[0].meteors.empty());
        }
        EXPECT_EQ(paths.empty(), c.whole_list);
        // The selected index 1 stays valid when only the results go, as b.avi is still listed.
        // With the list gone it has to become -1.
        EXPECT_EQ(t.page.sel_file_idx, c.whole_list ? -1 : 1);
    }
}

TEST(FileDetResults, DeletingADetectionLeavesTheListsOnlyWhenTheEventWasDeleted) {
    for (const bool deleted : {true, false}) {
        PageUnderTest t;
        // A copy of the shared pointer, not a reference into the vector: DeleteDetection erases
        // that element, and the copy keeps the meteor alive for the whole call.
        const MeteorPtr meteor = t.page.files[0].meteors[1];
        t.state.selected = meteor;
        t.state.current_row = 1;
        // The callback reports whether the event was deleted, and answers true only for id 2, so
        // passing on a wrong id would look like a failed deletion. When it answers false, the
        // lists, the selection, the current row and the extras must all stay as they were.
        DeleteDetection(t.page, t.state, t.latest, t.live_mtx, 0, meteor,
                        [deleted](std::int32_t id) { return deleted && id == 2; });
        EXPECT_EQ(t.page.files[0].meteors.size(), deleted ? 1u : 2u);
        EXPECT_EQ(t.LatestIds().size(), deleted ? 2u : 3u);
        EXPECT_EQ(static_cast<bool>(t.state.selected), !deleted);
        EXPECT_EQ(t.state.current_row, deleted ? -1 : 1);
        EXPECT_EQ(t.state.extras.count(2), deleted ? 0u : 1u);
    }
}

TEST(FileDetResults, StartingARunFillsTheListFromTheQueueAndEmptiesLatest) {
    TempFolder folder;
    // b.mp4 is created before a.avi, yet the run lists a.avi first: the order comes from the
    // folder walk, which takes .avi before .mp4, and not from the order of creation.
    for (const char* name : {"b.mp4", "a.avi", "tw/old_event.mp4", "notes.txt"}) {
        fs::create_directories((folder / name).parent_path());
        std::ofstream(folder / name) << "x";
    }
    PageUnderTest t;
    std::vector<std::string> paths = {folder.PathString()};
    FileDetRequest settings;
    settings.use_file_time = false;
    settings.start = 1700000000;
    // The settings pass through into the returned request, here the start time, while its files,
    // input folder and on_found are filled in from the queue and the page.
    const FileDetRequest request =
        PrepareFileDetection(t.page, t.state, t.latest, t.live_mtx, paths, settings);

    EXPECT_TRUE(paths.empty()) << "the queue is consumed";
    EXPECT_TRUE(t.latest.empty()) << "Latest shows the meteors of the videos this run scans";
    EXPECT_EQ(request.input_folder, folder.PathString());
    EXPECT_EQ(request.files, (std::vector<std::string>{folder.File("a.avi"), folder.File("b.mp4")}))
        << "the earlier events in tw/ are not scanned again";
    EXPECT_EQ(request.start, 1700000000);
    ASSERT_EQ(t.page.files.size(), 2u);
    EXPECT_EQ(t.page.files[1].name, "b.mp4");

    // The first argument is the file's index in the request, so 1 is b.mp4. Its meteors are
    // appended in the order of the calls, 8 and then 10. Index 5 is beyond the two files and its
    // meteor is dropped. The callback writes into t.page, which must outlive it.
    request.on_found(1, WithId(8));
    request.on_found(1, WithId(10));
    request.on_found(5, WithId(9));
    ASSERT_EQ(t.page.files[1].meteors.size(), 2u) << "as they are found";
    EXPECT_EQ(t.page.files[1].meteors[1]->id, 10);

    std::vector<std::string> empty_folder = {(folder / "tw").string()};
    // The queued folder is tw itself, and without this file nothing is left in it to scan. The
    // request then has no files, and the page's two earlier entries are replaced by an empty list
    // all the same.
    fs::remove(folder / "tw/old_event.mp4");
    const FileDetRequest none =
        PrepareFileDetection(t.page, t.state, t.latest, t.live_mtx, empty_folder, settings);
    EXPECT_TRUE(none.files.empty());
    EXPECT_TRUE(t.page.files.empty());
}

// Add Folder and Add Files scan the same extensions, byte for byte; what is
// left out is named in the run's summary, with the reason.
TEST(FileDetResults, FilesLeftOutForTheirExtensionAreNamedInTheSummary) {
    TempFolder folder;
    for (const char* name : {"a.avi", "smoke_copy.MP4", "sub/b.mp4", "tw/old_event.json"}) {
        fs::create_directories((folder / name).parent_path());
        std::ofstream(folder / name) << "x";
    }
    struct Case {
        const char* name;
        std::vector<std::string> queue;
        std::vector<std::string> scanned;
        std::vector<std::string> not_scanned;
        std::string line;
    };
    // Scanned files are full paths, while those left out are bare names, ready for the summary. In
    // the folder case old_event.json is not named, because tw is not entered. Chosen files keep
    // the order they were chosen in, so x.mp4 stays before clip.wmv.
    const Case cases[] = {
        {"a folder",
         {folder.PathString()},
         {folder.File("a.avi"), folder.File("sub/b.mp4")},
         {"smoke_copy.MP4"},
         "1 file not scanned: smoke_copy.MP4 (only .avi, .mp4 and .wmv are scanned)"},
        {"chosen files",
         {"/v/x.mp4", "/v/y.MP4", "/w/z.Avi", "/v/clip.wmv"},
         {"/v/x.mp4", "/v/clip.wmv"},
         {"y.MP4", "z.Avi"},
         "2 files not scanned: y.MP4, z.Avi (only .avi, .mp4 and .wmv are scanned)"},
        {"nothing left out", {"/v/x.avi"}, {"/v/x.avi"}, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PageUnderTest t;
        // A copy, since PrepareFileDetection empties the queue it is given and the cases are
        // const.
        std::vector<std::string> queue = c.queue;
        FileDetRequest request =
            PrepareFileDetection(t.page, t.state, t.latest, t.live_mtx, queue, FileDetRequest{});
        EXPECT_EQ(request.files, c.scanned);
        EXPECT_EQ(request.not_scanned, c.not_scanned);
        EXPECT_EQ(t.page.files.size(), c.scanned.size()) << "only scanned files are listed";

        // The summary exists only after this pair of calls: the first notes the request and the
        // start time, the second, told that the run is over, builds it. The names left out must
        // come through unchanged.
        WatchFileDetRun(t.page, request, t.live_mtx, 10.0);
        ASSERT_TRUE(EndFileDetRunWatch(t.page, false, false, t.live_mtx, 11.0));
        EXPECT_EQ(t.page.summary->not_scanned, c.not_scanned);
        EXPECT_EQ(NotScannedLine(t.page.summary->not_scanned), c.line);
    }
}

TEST(FileDetResults, ALongListOfFilesLeftOutNamesTheFirstTen) {
    std::vector<std::string> names;
    // Twelve names, n0 to n11. Ten are written out and the rest become a count, 12 - 10 = 2, while
    // the number at the start of the line stays the full 12.
    for (int i = 0; i < 12; ++i) names.push_back("n" + std::to_string(i) + ".MP4");
    EXPECT_EQ(NotScannedLine(names),
              "12 files not scanned: n0.MP4, n1.MP4, n2.MP4, n3.MP4, n4.MP4, n5.MP4, n6.MP4, "
              "n7.MP4, n8.MP4, n9.MP4 and 2 more (only .avi, .mp4 and .wmv are scanned)");
}

TEST(FileDetResults, TheFilesAStoppedRunDidNotComeToAreNamedLikeThoseLeftOut) {
    struct Case {
        std::vector<std::string> names;
        std::string line;
    };
    // One name takes "file" and "it", several take "files" and "them", and an empty list gives an
    // empty line, so there is nothing to show.
    const Case cases[] = {
        {{}, ""},
        {{"c.mp4"}, "1 file not scanned: c.mp4 (the detection was stopped before it)"},
        {{"c.mp4", "d.avi"},
         "2 files not scanned: c.mp4, d.avi (the detection was stopped before them)"},
    };
    for (const Case& c : cases) EXPECT_EQ(NotReachedLine(c.names), c.line);
}

TEST(FileDetResults, RedetectionDeletesTheFilesEarlierEventsAndKeepsTheList) {
    PageUnderTest t;
    t.page.sel_file_idx = 0;
    t.page.input_folder = "/v";
    std::vector<std::int32_t> deleted;
    // Only the selected file is prepared, a.avi at index 0. The delete callback gets ids 1 and 2
    // in list order, and as it reports success both leave Latest. The other files and the
    // selection stay.
    const FileDetRequest request = PrepareRedetection(
        t.page, t.state, t.latest, t.live_mtx,
        [&deleted](std::int32_t id) {
            deleted.push_back(id);
            return true;
        },
        FileDetRequest{});
    EXPECT_EQ(deleted, (std::vector<std::int32_t>{1, 2}));
    EXPECT_EQ(t.LatestIds(), std::vector<std::int32_t>{3});
    EXPECT_EQ(request.files, std::vector<std::string>{"/v/a.avi"});
    EXPECT_EQ(request.input_folder, "/v");
    EXPECT_EQ(t.page.files.size(), 3u);
    EXPECT_EQ(t.page.sel_file_idx, 0);
    // The request holds a single file, so the run reports it as index 0. The new meteor must be
    // the only one in a.avi's list, which shows that the earlier two were taken out.
    request.on_found(0, WithId(7));
    ASSERT_EQ(t.page.files[0].meteors.size(), 1u);
    EXPECT_EQ(t.page.files[0].meteors.at(0)->id, 7);
}

// Builds the extras map from pairs of id and label. An id that is not in the map counts as
// unclassified for the poller.
std::unordered_map<std::int32_t, MeteorExtra> Labels(
    std::initializer_list<std::pair<int, int>> labels) {
    std::unordered_map<std::int32_t, MeteorExtra> extras;
    for (const auto& [id, label] : labels) {
        extras[id].meteor_id = id;
        extras[id].yolo_label = label;
    }
    return extras;
}

// The run comes to its files one after another; a cancel ends it before the
// next one, which the summary then names instead of counting.
TEST(FileDetResults, AnEndedRunSaysWhatItFoundHowLongItTookAndWhereItWrote) {
    PageUnderTest t;
    TempFolder custom;
    struct Case {
        const char* name;
        std::string input_folder;
        bool custom_out;
        std::vector<std::string> files;
        std::size_t reached;
        bool cancelled;
        std::size_t events;
        std::vector<std::string> folders;
        std::vector<std::string> not_reached;
    };
    // Events are counted from the page's lists: a.avi has 2, b.avi none and /v/c.avi 1. /w/c.avi
    // has the same name as a listed file but another path, so the first case has 2 events and no
    // /w/tw. Stopped during the second of a, c, b, the run counts 2 + 1 = 3 events and names b.avi
    // as not reached.
    const Case cases[] = {
        {"files: beside each file that gave events",
         "",
         false,
         {"/v/a.avi", "/v/b.avi", "/w/c.avi"},
         3,
         false,
         2,
         {"/v/tw"},
         {}},
        {"a folder: inside it",
         "/v",
         false,
         {"/v/a.avi", "/v/b.avi", "/v/c.avi"},
         3,
         false,
         3,
         {"/v/tw"},
         {}},
        {"a custom folder",
         "/v",
         true,
         {"/v/a.avi", "/v/c.avi"},
         2,
         false,
         3,
         {custom.PathString()},
         {}},
        {"a re-detection counts its file only", "", false, {"/v/c.avi"}, 1, true, 1, {"/v/tw"}, {}},
        {"nothing found: no folder to open", "/v", false, {"/v/b.avi"}, 1, false, 0, {}, {}},
        {"stopped during the second of three",
         "/v",
         false,
         {"/v/a.avi", "/v/c.avi", "/v/b.avi"},
         2,
         true,
         3,
         {"/v/tw"},
         {"b.avi"}},
        {"stopped before the first",
         "",
         false,
         {"/v/b.avi", "/w/x.avi"},
         0,
         true,
         0,
         {},
         {"b.avi", "x.avi"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileDetRequest request;
        request.input_folder = c.input_folder;
        request.custom_out = c.custom_out;
        // Set in every case, but only the one with custom_out may report this folder.
        request.outdir = custom.PathString();
        request.files = c.files;
        // Installs on_reached in the request, so it must come before the run starts. It also drops
        // the summary of the case before, as all the cases share one page.
        WatchFileDetRun(t.page, request, t.live_mtx, 100.0);
        ASSERT_TRUE(request.on_reached);
        // Plays the part of the run, which reports each file's index as it comes to it. The number
        // of files in the summary comes from these calls and not from the length of the list.
        for (std::size_t i = 0; i < c.reached; ++i)
            request.on_reached(static_cast<std::int32_t>(i));
        EXPECT_FALSE(EndFileDetRunWatch(t.page, true, false, t.live_mtx, 130.0))
            << "nothing to say while the run goes on";
        EXPECT_FALSE(t.page.summary);
        // The time runs from the start of the watch, 161.5 - 100.0 = 61.5. The call at 130.0, made
        // while the run was going on, must not have ended or restarted it.
        EXPECT_TRUE(EndFileDetRunWatch(t.page, false, c.cancelled, t.live_mtx, 161.5));
        ASSERT_TRUE(t.page.summary);
        EXPECT_EQ(t.page.summary->files, c.reached);
        EXPECT_EQ(t.page.summary->events, c.events);
        EXPECT_DOUBLE_EQ(t.page.summary->seconds, 61.5);
        EXPECT_EQ(t.page.summary->cancelled, c.cancelled);
        EXPECT_EQ(t.page.summary->folders, c.folders);
        EXPECT_EQ(t.page.summary->not_reached, c.not_reached);
        EXPECT_FALSE(EndFileDetRunWatch(t.page, false, false, t.live_mtx, 170.0)) << "once";
    }
    std::vector<std::string> queue;
    ClearFileList(t.page, t.state, t.latest, t.live_mtx, queue);
    EXPECT_FALSE(t.page.summary) << "the list it spoke of is gone";
}

TEST(FileDetResults, PollingQueriesAChangeAtOnceThenUnclassifiedResultsEveryHalfSecond) {
    FileExtrasPoller poller;
    auto extras = Labels({});

    // New results: an immediate query of every saved one.
    auto plan = poller.Prepare(false, {1, 2}, 3, extras, 10.0);
    EXPECT_TRUE(plan.query);
    EXPECT_FALSE(plan.timed);
    EXPECT_EQ(plan.ids, (std::vector<std::int32_t>{1, 2}));
    // Stands for the answer to the query: Finish gets the extras as they are afterwards and
    // compares them with what was known. Each Prepare is paired with a Finish.
    extras = Labels({{1, 1}});
    poller.Finish(plan, 3, extras, 10.0);
    EXPECT_DOUBLE_EQ(poller.NextTime(), 10.5);

    // Not yet half a second later: nothing.
    plan = poller.Prepare(false, {1, 2}, 3, extras, 10.2);
    EXPECT_FALSE(plan.query);
    poller.Finish(plan, 3, extras, 10.2);

    // Half a second later: only the unclassified one, spending budget.
    plan = poller.Prepare(false, {1, 2}, 3, extras, 10.5);
    EXPECT_TRUE(plan.timed);
    EXPECT_EQ(plan.ids, std::vector<std::int32_t>{2});
    EXPECT_EQ(poller.Budget(), FileExtrasPoller::kBudget - 1);
    // Label 0 is a classification too. What counts is that the id has an entry, not that its label
    // is other than zero.
    extras = Labels({{1, 1}, {2, 0}});
    poller.Finish(plan, 3, extras, 10.5);
    EXPECT_EQ(poller.Budget(), 0) << "everything classified: polling stops";

    // 20.0 is long past the next due time, so it is the spent budget of 0 that holds the query
    // back, not the clock.
    plan = poller.Prepare(false, {1, 2}, 3, extras, 20.0);
    EXPECT_FALSE(plan.query);
    poller.Finish(plan, 3, extras, 20.0);
    plan = poller.Prepare(true, {1, 2}, 3, extras, 20.1);
    EXPECT_TRUE(plan.query) << "the end of a re-classification queries everything";
    EXPECT_EQ(plan.ids.size(), 2u);
}

TEST(FileDetResults, PollingGivesUpAfterItsBudgetUnlessItMakesProgress) {
    FileExtrasPoller poller;
    const auto none = Labels({});
    double now = 0.0;
    auto plan = poller.Prepare(false, {1}, 1, none, now);
    poller.Finish(plan, 1, none, now);
    int queries = 0;
    // The steps of 0.5 are exact in binary, so each one lands on the due time with no rounding
    // error. The query at 0.0 was not a timed one and is not counted. The number of rounds must
    // stay above kBudget, or the loop would end before the limit does.
    for (int i = 0; i < 1000; ++i) {
        now += 0.5;
        plan = poller.Prepare(false, {1}, 1, none, now);
        queries += plan.query ? 1 : 0;
        poller.Finish(plan, 1, none, now);
    }
    EXPECT_EQ(queries, FileExtrasPoller::kBudget);

    // A poll that finds a new classification grants a fresh budget.
    FileExtrasPoller refilled;
    plan = refilled.Prepare(false, {1, 2}, 2, none, 0.0);
    refilled.Finish(plan, 2, none, 0.0);
    // This timed query takes one from the budget, and the label that arrives for id 1 then sets it
    // back to the full kBudget. It does not go to 0, as id 2 is still unclassified.
    plan = refilled.Prepare(false, {1, 2}, 2, none, 0.5);
    const auto one = Labels({{1, 0}});
    refilled.Finish(plan, 2, one, 0.5);
    EXPECT_EQ(refilled.Budget(), FileExtrasPoller::kBudget);
}

}  // namespace
