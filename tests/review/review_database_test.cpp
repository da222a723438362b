// The review pages' database calls: a deletion that fails is reported and
// leaves the meteor listed, one whose meteor is already gone is none;
// without a database nothing is reported.
#include "ui/review/review_database.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/shell_globals.h"
#include "storage/database.h"
#include "tests/storage/sqlite_probe.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

namespace {

using tw::test::LogCapture;
using tw::test::TempFolder;

// The functions under test work on process-wide globals: db, db_last_error, cfg and
// filedet_storage. The fixture gives each test a fresh database file and puts the globals back
// afterwards, so no test depends on the one before it.
class ReviewDatabase : public ::testing::Test {
  protected:
    void SetUp() override {
        db = std::make_shared<DataBase>(folder.File("tw.db"));
        db_last_error.clear();
        // TearDown reads these by position, so the order here and there must stay the same.
        saved_places = {cfg.data, cfg.storage_layout, cfg.storage_subdir_format};
    }
    void TearDown() override {
        // Dropped before the folder member is destroyed, so that the fixture no longer holds the
        // database when its folder goes.
        db.reset();
        db_last_error.clear();
        cfg.data = saved_places[0];
        cfg.storage_layout = saved_places[1];
        cfg.storage_subdir_format = saved_places[2];
        std::lock_guard lock(storage_mtx);
        filedet_storage.clear();
    }
    // Returns the id of the new row. The default picture is only a path; no file is created for
    // it.
    std::int32_t SaveMeteor(const std::string& picture = "") {
        Simd::Motion::Meteor meteor;
        meteor.eventTime = 1723489387.0;
        meteor.picture = picture.empty() ? folder.File("event.png") : picture;
        // Held until the function returns. A std::mutex is not recursive, so a test must not call
        // this while it holds db_mtx itself.
        std::lock_guard<std::mutex> lock(db_mtx);
        return db->storage.insert(meteor);
    }

    TempFolder folder;
    std::vector<std::string> saved_places;
};

TEST_F(ReviewDatabase, AFailedDeletionIsReportedAndKeepsTheMeteor) {
    const std::int32_t kept = SaveMeteor();
    // Another program's rule on the file that refuses the deletion.
    SqliteProbe other(folder.File("tw.db"));
    ASSERT_NO_THROW(
        other.Exec("CREATE TRIGGER keep BEFORE DELETE ON meteor "
                   "BEGIN SELECT RAISE(ABORT, 'kept'); END;"));
    LogCapture log;
    EXPECT_FALSE(RemoveMeteorEvent(kept));
    // The same text is expected in db_last_error, for the page, and in the log.
    const std::string error = "DelMeteor: meteor " + std::to_string(kept) + " could not be deleted";
    EXPECT_EQ(db_last_error, error);
    EXPECT_TRUE(log.Contains(error)) << log.Text();
    EXPECT_TRUE(db->HasMeteor(kept));

    // With the trigger gone the same id can be deleted, which shows that the failed attempt left
    // the row whole and the connection usable.
    ASSERT_NO_THROW(other.Exec("DROP TRIGGER keep;"));
    EXPECT_TRUE(RemoveMeteorEvent(kept));
    EXPECT_EQ(db_last_error, "") << "a success clears the last error";
    EXPECT_FALSE(db->HasMeteor(kept));
}

// A meteor deleted on one page may still be listed on another; deleting it
// there again finds nothing to delete, which is no database error.
TEST_F(ReviewDatabase, DeletingAMeteorThatIsAlreadyGoneIsNoError) {
    const std::int32_t id = SaveMeteor();
    ASSERT_TRUE(RemoveMeteorEvent(id));
    // An error planted by hand: a deletion that finds nothing must clear it just as a real success
    // does.
    db_last_error = "GetMeteors: an earlier error";
    LogCapture log;
    EXPECT_TRUE(RemoveMeteorEvent(id)) << "its lists may drop it";
    // The answer is the same for an id that never existed, so a caller cannot tell the two apart
    // and simply drops the entry.
    EXPECT_TRUE(RemoveMeteorEvent(4242)) << "never saved in this database";
    EXPECT_EQ(db_last_error, "");
    EXPECT_FALSE(log.Contains("DelMeteor")) << log.Text();
}

// A row's paths may name any file; only those where the program saves events
// go with the meteor. The layout here puts every event into "night", a
// folder of its own outside the data folder.
TEST_F(ReviewDatabase, ADeletionRemovesFilesOnlyWhereEventsAreSaved) {
    cfg.data = folder.File("data");
    cfg.storage_layout = "custom";
    cfg.storage_subdir_format = folder.File("night");
    {
        std::lock_guard lock(storage_mtx);
        filedet_storage[-1] = {folder.File("videos/tw"), "", ""};
    }
    struct Case {
        const char* name;
        std::string picture;
        bool removed;
    };
    // Three places count as the program's own: the data folder, the folder the layout yields and
    // the output root of a file scan. "night2" begins with the same characters as "night", so a
    // plain comparison of text prefixes would wrongly delete its file; whole path components have
    // to match.
    const Case cases[] = {
        {"in the data folder", folder.File("data/cam0/20240812/e.png"), true},
        {"in the event's own folder", folder.File("night/e.png"), true},
        {"below a file scan's output root", folder.File("videos/tw/20240812/e.png"), true},
        {"elsewhere", folder.File("elsewhere/e.png"), false},
        {"beside the event's own folder", folder.File("night2/e.png"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::create_directories(std::filesystem::path(c.picture).parent_path());
        // The temporary stream is closed at the end of this statement, so the file is complete on
        // disk before the deletion looks for it.
        std::ofstream(c.picture) << "png";
        LogCapture log;
        // The result is true even when the file is kept: the row is gone, and leaving a foreign
        // file in place is logged but is not an error.
        EXPECT_TRUE(RemoveMeteorEvent(SaveMeteor(c.picture)));
        EXPECT_EQ(std::filesystem::exists(c.picture), !c.removed);
        EXPECT_EQ(log.Contains("DelMeteor kept " + c.picture), !c.removed) << log.Text();
        EXPECT_EQ(db_last_error, "");
    }
}

TEST_F(ReviewDatabase, ClassificationRowsRoundTripAndMissingIdsAreAbsent) {
    const std::int32_t id = SaveMeteor();
    MeteorExtra row;
    row.meteor_id = id;
    row.yolo_label = YoloLabelConfirmed;
    row.yolo_conf = 0.8f;
    StoreMeteorExtra(row);
    // The second id has no row. The result is a map holding only the ids that were found, so
    // callers must look an id up before using it.
    const auto extras = FetchMeteorExtras({id, id + 1});
    ASSERT_EQ(extras.size(), 1u);
    EXPECT_EQ(extras.at(id).yolo_label, YoloLabelConfirmed);
    EXPECT_TRUE(FetchMeteorExtras({}).empty());
}

// A day's list: oldest first, the next day's midnight left to the next day,
// no thumbnails, at most the limit.
TEST_F(ReviewDatabase, AWindowListsItsMeteorsInTimeOrderWithoutThumbnails) {
    const auto add = [](double time) {
        Simd::Motion::Meteor meteor;
        meteor.eventTime = time;
        // Filled in so that an empty thumbnail in the result shows it was left out of the read,
        // not that it was never there.
        meteor.thumbnail = {1, 2};
        std::lock_guard<std::mutex> lock(db_mtx);
        db->storage.insert(meteor);
    };
    // Inserted newest first, so the expected order can only come from the query. The window
    // includes its begin and excludes its end: 86400 is listed, while 86399 and 172800 are not.
    for (double time : {86400.0 * 2, 86400.0 + 50, 86400.0 + 10, 86400.0, 86399.0}) add(time);
    const TimeWindow day{86400, 2 * 86400};
    const auto meteors = FetchWindowMeteors(day, kHistoryDayLimit);
    std::vector<double> times;
    for (const auto& meteor : meteors) {
        times.push_back(meteor->eventTime);
        EXPECT_TRUE(meteor->thumbnail.empty());
    }
    EXPECT_EQ(times, (std::vector<double>{86400.0, 86410.0, 86450.0}));
    // Three meteors match, and a limit of 2 cuts the list short.
    EXPECT_EQ(FetchWindowMeteors(day, 2).size(), 2u);
}

TEST_F(ReviewDatabase, StatisticsSlicesEndOnThirtyDayBoundaries) {
    const std::int64_t s = kStatisticsSliceSeconds;
    // Boundaries are multiples of s counted from the epoch, not from the window's begin, so 10s +
    // 5 is followed by 11s and not by 11s + 5. Below zero the division must round down: from -s -
    // 10 the next boundary is -s, whereas rounding towards zero would jump straight to 0.
    const struct {
        const char* name;
        TimeWindow window;
        std::vector<std::pair<std::int64_t, std::int64_t>> slices;
    } cases[] = {
        {"across two boundaries",
         {10 * s + 5, 12 * s + 7},
         {{10 * s + 5, 11 * s}, {11 * s, 12 * s}, {12 * s, 12 * s + 7}}},
        {"one whole slice", {s, 2 * s}, {{s, 2 * s}}},
        {"before the epoch", {-s - 10, 5}, {{-s - 10, -s}, {-s, 0}, {0, 5}}},
        {"empty", {5, 5}, {}},
        {"end before begin", {9, 3}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::int64_t, std::int64_t>> got;
        for (const TimeWindow& slice : StatisticsSlices(c.window))
            got.emplace_back(slice.begin, slice.end);
        EXPECT_EQ(got, c.slices);
    }
}

// Read slice by slice, the statistics of a window are those of one read.
TEST_F(ReviewDatabase, StatisticsReadInSlicesMatchOneReadOfTheWindow) {
    const std::int64_t s = kStatisticsSliceSeconds;
    // The times sit close to both sides of the slice boundaries, and GEM occurs in two slices, so
    // a meteor lost or read twice at a boundary changes the result.
    const struct {
        double time;
        std::int32_t state;
        std::int32_t iau;
        const char* code;
    } meteors[] = {
        {s - 1.0, 1, 4, "GEM"},     {s + 0.0, 1, 4, "GEM"},    {s + 3600.5, 0, -1, "SPO"},
        {2 * s - 0.5, 1, 4, "GEM"}, {2 * s, 0, -1, "SPO"},     {2 * s + 90000, -1, -1, ""},
        {3 * s - 7, 1, 7, "PER"},   {3 * s + 10, 1, 7, "PER"},  // the last one outside
    };
    for (const auto& m : meteors) {
        Simd::Motion::Meteor meteor;
        meteor.eventTime = m.time;
        meteor.showerState = m.state;
        meteor.showerIauNo = m.iau;
        meteor.showerCode = m.code;
        meteor.beginRa = m.time / s;
        std::lock_guard<std::mutex> lock(db_mtx);
        db->storage.insert(meteor);
    }
    // The slices are s - 100 to s, s to 2s and 2s to 3s. The first is shorter than the others, as
    // the window begins off a boundary.
    const TimeWindow window{s - 100, 3 * s};
    ASSERT_EQ(StatisticsSlices(window).size(), 3u);

    std::vector<std::pair<std::int64_t, std::int64_t>> days;
    std::vector<std::pair<std::int64_t, std::int64_t>> hours;
    std::vector<RadiantTrackRecord> tracks;
    std::vector<MeteorShowerCount> groups;
    ASSERT_TRUE(FetchBucketCounts(window, false, days));
    ASSERT_TRUE(FetchBucketCounts(window, true, hours));
    ASSERT_TRUE(FetchRadiantTracks(window, tracks));
    ASSERT_TRUE(FetchShowerCounts(window, groups));

    // Taken only after the Fetch calls have returned, since the test queries db directly from here
    // on. One that locks db_mtx itself would hang if called below this line.
    std::lock_guard<std::mutex> lock(db_mtx);
    EXPECT_EQ(days, db->CountDailyMeteors(window.begin, window.end));
    EXPECT_EQ(hours, db->CountHourlyMeteors(window.begin, window.end));
    const auto whole_tracks = db->GetRadiantTracks(window.begin, window.end);
    // The sizes are asserted first so that the loop cannot run past the shorter list. Comparing
    // index by index also checks that the joined slices keep the order of the single read.
    ASSERT_EQ(tracks.size(), whole_tracks.size());
    for (std::size_t i = 0; i < tracks.size(); ++i)
        EXPECT_EQ(tracks[i].eventTime, whole_tracks[i].eventTime) << i;
    // Turns the records into tuples, which compare field by field and keep the order of the
    // groups.
    const auto as_rows = [](const std::vector<MeteorShowerCount>& list) {
        std::vector<std::tuple<std::int32_t, std::int32_t, std::string, std::uint64_t>> rows;
        for (const MeteorShowerCount& g : list)
            rows.emplace_back(g.showerState, g.showerIauNo, g.showerCode, g.count);
        return rows;
    };
    EXPECT_EQ(as_rows(groups), as_rows(db->CountMeteorShowers(window.begin, window.end)));
    // GEM has one meteor in the first slice and two in the second. The groups must be added up
    // across slices to give 3, and this group has to come first.
    EXPECT_EQ(as_rows(groups).front(), std::make_tuple(1, 4, std::string("GEM"), std::uint64_t{3}));
}

TEST_F(ReviewDatabase, WithoutADatabaseNothingIsDoneOrReported) {
    // TearDown resets db again, which does nothing on an empty pointer.
    db.reset();
    EXPECT_TRUE(RemoveMeteorEvent(7)) << "the page still drops the meteor";
    StoreMeteorExtra(MeteorExtra());
    EXPECT_TRUE(FetchMeteorExtras({7}).empty());
    EXPECT_TRUE(FetchWindowMeteors({0, 86400}, kHistoryDayLimit).empty());
    std::vector<MeteorShowerCount> groups;
    // This read returns false where the list reads return an empty list, so a page can tell a
    // missing answer from a window without meteors.
    EXPECT_FALSE(FetchShowerCounts({0, 86400}, groups));
    EXPECT_EQ(db_last_error, "");
}

}  // namespace
