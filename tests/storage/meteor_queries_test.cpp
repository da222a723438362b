// Meteor lists, counts, statistics and deletion.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "sqlite_probe.h"
#include "storage/database.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

using tw::test::LogCapture;
using tw::test::TempFolder;

using Meteor = DataBase::Meteor;
namespace fs = std::filesystem;

namespace {

// Creates or overwrites the file. The folder must exist already: a stream that fails to open does
// not throw, so the file would just be absent later.
void WriteFile(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Folders for DelMeteor that are the same for every row.
DataBase::EventFolders In(const fs::path& folder) {
    // The lambda keeps its own copy of `folder`, so it stays valid after the argument passed to In
    // is gone.
    return [folder](const Meteor&) { return std::vector<std::string>{folder.string()}; };
}

// Makes `folder` the working folder while it lives.
class WorkingFolder {
  public:
    // The previous folder is read in the initializer, before the body changes it. It must still
    // exist when the object is destroyed, because an exception leaving the destructor would end
    // the program.
    explicit WorkingFolder(const fs::path& folder) : previous_(fs::current_path()) {
        fs::current_path(folder);
    }
    ~WorkingFolder() { fs::current_path(previous_); }
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;

  private:
    fs::path previous_;
};

class MeteorQueries : public ::testing::Test {
  protected:
    // Inserts straight through the storage and returns the new row's id. The defaults describe a
    // meteor not evaluated for showers: state -1, no code, number -1.
    int AddMeteor(double eventTime, int camid = 0, int showerState = -1,
                  const std::string& showerCode = "", int showerIauNo = -1) {
        Meteor meteor;
        meteor.eventTime = eventTime;
        meteor.camid = camid;
        meteor.showerState = showerState;
        meteor.showerCode = showerCode;
        meteor.showerIauNo = showerIauNo;
        return db.storage.insert(meteor);
    }

    int AddMeteorWithFiles(const std::string& picture, const std::string& video) {
        Meteor meteor;
        meteor.picture = picture;
        meteor.video = video;
        return db.storage.insert(meteor);
    }

    // Reduces a list to its event times, so that a single comparison covers both which rows came
    // back and in what order.
    std::vector<double> Times(const std::vector<std::shared_ptr<Meteor>>& meteors) {
        std::vector<double> times;
        for (const auto& meteor : meteors) times.push_back(meteor->eventTime);
        return times;
    }

    // Declared before `db`, so it is created first and destroyed last: the database is closed
    // before its folder goes away.
    TempFolder dir;
    DataBase db{dir.File("tw.db")};
};

}  // namespace

// The list and the plain counts take from <= time <= to, while tracks, showers and buckets take
// from <= time < to. Of the five meteors the first group sees 1000, 1500 and 2000, the second just
// 1000 and 1500.
TEST_F(MeteorQueries, OnlyTheListAndPlainCountsIncludeTheWindowEnd) {
    AddMeteor(1000, 1, 0, "SPO");  // exactly at `from`
    AddMeteor(1500, 1, 0, "SPO");
    AddMeteor(2000, 1, 0, "SPO");  // exactly at `to`
    AddMeteor(999.5, 1, 0, "SPO");
    AddMeteor(2000.5, 1, 0, "SPO");

    EXPECT_EQ(Times(db.GetMeteors(1000, 2000, 1, 100)), (std::vector<double>{1000, 1500, 2000}));
    EXPECT_EQ(db.CountMeteors(1000, 2000), 3);
    EXPECT_EQ(db.CountMeteorsByCam(1000, 2000, 1), 3);
    EXPECT_EQ(db.CountMeteorsByCam(1000, 2000, 2), 0);

    EXPECT_EQ(db.GetRadiantTracks(1000, 2000).size(), 2u);
    const auto showers = db.CountMeteorShowers(1000, 2000);
    ASSERT_EQ(showers.size(), 1u);
    EXPECT_EQ(showers[0].count, 2u);
    // 1000 and 1500 both fall into the day and the hour that start at 0. So would 2000, so a count
    // of 3 here would mean that the end had been included.
    EXPECT_EQ(db.CountDailyMeteors(1000, 2000), (std::vector<DataBase::BucketCount>{{0, 2}}));
    EXPECT_EQ(db.CountHourlyMeteors(1000, 2000), (std::vector<DataBase::BucketCount>{{0, 2}}));
}

// Results are empty containers, with no zero-filled buckets or groups for a period without
// meteors.
TEST_F(MeteorQueries, EmptyWindowGivesEmptyResults) {
    AddMeteor(5000);
    EXPECT_TRUE(db.GetMeteors(0, 100, 1, 10).empty());
    EXPECT_TRUE(db.GetRadiantTracks(0, 100).empty());
    EXPECT_TRUE(db.CountMeteorShowers(0, 100).empty());
    EXPECT_TRUE(db.CountDailyMeteors(0, 100).empty());
    EXPECT_TRUE(db.CountHourlyMeteors(0, 100).empty());
    EXPECT_EQ(db.CountMeteors(0, 100), 0);
    EXPECT_EQ(db.CountMeteorsByCam(0, 100, 0), 0);
}

TEST_F(MeteorQueries, BucketsAreWholeUtcDaysAndHours) {
    // 86399.5 belongs to day 0 and hour 82800. 86400 and 89999.5 share day 86400 and hour 86400,
    // while 90000 starts the next hour of the same day. 259201 falls into the day and hour
    // starting at 259200. A bucket is named by its first second, and buckets without meteors are
    // left out.
    for (double t : {86399.5, 86400.0, 86400.0 + 3599.5, 86400.0 + 3600.0, 3 * 86400.0 + 1})
        AddMeteor(t);
    EXPECT_EQ(db.CountDailyMeteors(0, 400000),
              (std::vector<DataBase::BucketCount>{{0, 1}, {86400, 3}, {3 * 86400, 1}}));
    EXPECT_EQ(
        db.CountHourlyMeteors(0, 400000),
        (std::vector<DataBase::BucketCount>{{82800, 1}, {86400, 2}, {90000, 1}, {3 * 86400, 1}}));
    // Times before 1970 fold onto the positive buckets of their magnitude.
    AddMeteor(-3600.5);
    // The division drops the sign: -86400.5 lands in bucket 86400 and -3600.5 in bucket 0. The
    // window ends at 1, which keeps the five positive times above out of the result.
    AddMeteor(-86400.5);
    EXPECT_EQ(db.CountDailyMeteors(-100000, 1),
              (std::vector<DataBase::BucketCount>{{0, 1}, {86400, 1}}));
}

TEST_F(MeteorQueries, ShowerGroupsCountEveryMeteorOnceInCountThenCodeOrder) {
    for (int i = 0; i < 5; ++i) AddMeteor(100 + i, 0, 1, "GEM", 4);
    for (int i = 0; i < 5; ++i) AddMeteor(200 + i, 0, 0, "SPO");
    for (int i = 0; i < 3; ++i) AddMeteor(300 + i);            // not evaluated
    for (int i = 0; i < 2; ++i) AddMeteor(400 + i, 0, 1, "");  // a shower member without a code
    // A state other than 0 or 1 counts as unknown even with a code, so "XYZ" gets no group of its
    // own.
    for (int i = 0; i < 2; ++i) AddMeteor(500 + i, 0, 2, "XYZ");
    AddMeteor(600, 0, 1, "ZZZ", 9);

    const auto groups = db.CountMeteorShowers(0, 1000);
    // The 18 meteors end up in four groups of 7, 5, 5 and 1. "Unknown" gathers the 3 not
    // evaluated, the 2 without a code and the 2 in state 2. GEM and SPO tie at 5 and are put in
    // order by code.
    ASSERT_EQ(groups.size(), 4u);
    EXPECT_EQ(groups[0].showerCode, "Unknown");
    // The mixed group reports -1 for state and number, although its members have the states -1, 1
    // and 2.
    EXPECT_EQ(groups[0].showerState, -1);
    EXPECT_EQ(groups[0].showerIauNo, -1);
    EXPECT_EQ(groups[0].count, 7u);
    EXPECT_EQ(groups[1].showerCode, "GEM");
    EXPECT_EQ(groups[1].showerState, 1);
    EXPECT_EQ(groups[1].showerIauNo, 4);
    EXPECT_EQ(groups[1].count, 5u);
    EXPECT_EQ(groups[2].showerCode, "SPO");
    EXPECT_EQ(groups[2].showerState, 0);
    EXPECT_EQ(groups[2].count, 5u);
    EXPECT_EQ(groups[3].showerCode, "ZZZ");
    EXPECT_EQ(groups[3].count, 1u);
}

TEST_F(MeteorQueries, RadiantTracksCarryTheTrackColumnsInTimeOrder) {
    Meteor meteor;
    meteor.eventTime = 20;
    meteor.beginRa = 0.1;
    meteor.endDec = -0.4;
    meteor.showerState = 1;
    meteor.showerIauNo = 7;
    meteor.showerCode = "PER";
    meteor.showerRadiantRa = 0.8;
    meteor.showerRadiantDec = 1.0;
    db.storage.insert(meteor);
    // Added after the meteor at time 20, so the order of insertion is the reverse of the order
    // expected below.
    AddMeteor(10);

    const auto tracks = db.GetRadiantTracks(0, 100);
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[0].eventTime, 10);
    EXPECT_EQ(tracks[1].eventTime, 20);
    EXPECT_EQ(tracks[1].beginRa, 0.1);
    EXPECT_EQ(tracks[1].endDec, -0.4);
    EXPECT_EQ(tracks[1].showerIauNo, 7);
    EXPECT_EQ(tracks[1].showerCode, "PER");
    EXPECT_EQ(tracks[1].showerRadiantRa, 0.8);
    EXPECT_EQ(tracks[1].showerRadiantDec, 1.0);
}

TEST_F(MeteorQueries, PagesAreNumberedFromOne) {
    // Inserted from the latest to the earliest, so ids run against the times and sorting by id
    // would fail the checks.
    for (int i = 25; i >= 1; --i) AddMeteor(i);
    // Page 0 is treated as page 1 and does not produce a negative offset.
    EXPECT_EQ(Times(db.GetMeteors(0, 100, 0, 3)), Times(db.GetMeteors(0, 100, 1, 3)));
    EXPECT_EQ(Times(db.GetMeteors(0, 100, 1, 3)), (std::vector<double>{1, 2, 3}));
    // Page 2 of ten skips (2 - 1) * 10 = 10 rows and begins with time 11. Page 3 has the remaining
    // five, 21 to 25.
    EXPECT_EQ(db.GetMeteors(0, 100, 2, 10).front()->eventTime, 11);
    EXPECT_EQ(db.GetMeteors(0, 100, 3, 10).size(), 5u);
    // A negative LIMIT means no limit in SQLite, so a page size of -1 returns the whole window.
    EXPECT_EQ(db.GetMeteors(0, 100, 1, -1).size(), 25u);
    // The offset is computed in 64 bits: a far page is simply empty.
    EXPECT_TRUE(db.GetMeteors(0, 100, INT_MAX, INT_MAX).empty());
}

TEST_F(MeteorQueries, MaxIdsAreMinusOneForEmptyTablesAndFailuresLoggedOnceWhileTheyRepeat) {
    EXPECT_EQ(db.MaxMeteorId(), -1);
    EXPECT_EQ(db.MaxMeteorExtraId(), -1);
    SqliteProbe(dir.File("tw.db"))
        .Exec(
            "INSERT INTO meteor(id) VALUES(3), (9); INSERT INTO meteorExtra(meteor_id) VALUES(4)");
    // The highest id, not the number of rows, which is 2.
    EXPECT_EQ(db.MaxMeteorId(), 9);
    EXPECT_EQ(db.MaxMeteorExtraId(), 4);

    SqliteProbe(dir.File("tw.db")).Exec("DROP TABLE meteor; DROP TABLE meteorExtra");
    LogCapture log;
    // A failed query gives the same -1 as an empty table, so the log is what tells the two apart.
    EXPECT_EQ(db.MaxMeteorId(), -1);
    EXPECT_EQ(db.MaxMeteorExtraId(), -1);
    // One entry per method. Fatal, because the next check reads the first entry.
    ASSERT_EQ(log.Lines().size(), 2u);
    EXPECT_EQ(log.Lines()[0].rfind("error MaxMeteorId failed: no such table: meteor", 0), 0u)
        << log.Lines()[0];

    // The event consumer asks on every pass until it has an id: the failure
    // is not logged again while it repeats, and its end is.
    for (int pass = 0; pass < 50; ++pass) {
        EXPECT_EQ(db.MaxMeteorId(), -1);
        EXPECT_EQ(db.MaxMeteorExtraId(), -1);
    }
    EXPECT_EQ(log.Count("failed: no such table"), 2u);
    // Creates the two tables again, empty. The -1 that follows is therefore the answer of a query
    // that worked, and this first success ends the run of failures.
    db.storage.sync_schema();
    EXPECT_EQ(db.MaxMeteorId(), -1);
    EXPECT_EQ(db.MaxMeteorExtraId(), -1);
    // The first failure plus the 50 of the loop make 51. Each method keeps a count of its own, so
    // both report the same number.
    EXPECT_EQ(log.Count("info MaxMeteorId works again after 51 failure(s)"), 1u) << log.Text();
    EXPECT_EQ(log.Count("info MaxMeteorExtraId works again after 51 failure(s)"), 1u);
}

TEST_F(MeteorQueries, MeteorExtrasAreOneRowPerMeteor) {
    MeteorExtra extra;
    extra.meteor_id = 5;
    extra.yolo_label = 0;
    EXPECT_TRUE(db.UpsertMeteorExtra(extra));
    extra.yolo_label = 1;
    extra.yolo_conf = 0.75f;
    extra.rect_right = 30;
    EXPECT_TRUE(db.UpsertMeteorExtra(extra));
    // The same object under another meteor_id adds a row, while the second call above replaced the
    // row of meteor 5. That makes two rows after three calls.
    extra.meteor_id = 6;
    EXPECT_TRUE(db.UpsertMeteorExtra(extra));
    EXPECT_EQ(db.CountMeteorExtras(), 2);

    // The repeated 5 gives one entry, and 7, which has no row, is left out of the result without
    // an error.
    const auto extras = db.GetMeteorExtras({5, 7, 5});
    ASSERT_EQ(extras.size(), 1u);
    EXPECT_EQ(extras.at(5).yolo_label, 1);
    // 0.75 has an exact binary form, so it survives storage and the comparison needs no tolerance.
    EXPECT_EQ(extras.at(5).yolo_conf, 0.75f);
    EXPECT_EQ(extras.at(5).rect_right, 30);
    EXPECT_TRUE(db.GetMeteorExtras({}).empty());

    // With the table gone the call reports the failure by its return value and one log entry, and
    // does not throw.
    SqliteProbe(dir.File("tw.db")).Exec("DROP TABLE meteorExtra");
    LogCapture log;
    EXPECT_FALSE(db.UpsertMeteorExtra(extra));
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].rfind(
                  "error UpsertMeteorExtra replace failed: no such table: meteorExtra", 0),
              0u);
}

TEST_F(MeteorQueries, DeletingAMeteorRemovesItsFilesAndRows) {
    const fs::path folder = dir.Path();
    const std::string stem = (folder / "20240812_010203_1_7").string();
    // The names share the picture's stem; DelMeteor derives them from the stored picture path, as
    // the row itself names just the picture and the clip.
    for (const char* suffix : {".png", ".mp4", "-roi.png", ".roi.png", ".json", ".net.png"})
        WriteFile(stem + suffix, "x");
    WriteFile(folder / "clip.avi", "v");
    const int with_video = AddMeteorWithFiles(stem + ".png", (folder / "clip.avi").string());
    MeteorExtra extra;
    extra.meteor_id = with_video;
    db.UpsertMeteorExtra(extra);

    EXPECT_TRUE(db.HasMeteor(with_video));
    EXPECT_TRUE(db.DelMeteor(with_video, In(folder)));
    EXPECT_FALSE(db.HasMeteor(with_video));
    EXPECT_FALSE(fs::exists(folder / "clip.avi"));
    for (const char* suffix : {".png", "-roi.png", ".roi.png", ".json", ".net.png"})
        EXPECT_FALSE(fs::exists(stem + suffix)) << suffix;
    EXPECT_TRUE(fs::exists(stem + ".mp4"));  // the stored clip was removed instead
    EXPECT_FALSE(db.storage.get_optional<Meteor>(with_video));
    // The row in meteorExtra goes together with the meteor it belongs to.
    EXPECT_EQ(db.CountMeteorExtras(), 0);

    // A stored clip that is gone: the clip beside the image goes instead.
    const int missing_video = AddMeteorWithFiles(stem + ".png", (folder / "gone.avi").string());
    // The picture and its companions were removed by the first deletion. Files that no longer
    // exist do not make this one fail.
    EXPECT_TRUE(db.DelMeteor(missing_video, In(folder)));
    EXPECT_FALSE(fs::exists(stem + ".mp4"));

    // An id without a row is the case that returns false.
    EXPECT_FALSE(db.DelMeteor(12345, In(folder)));
}

TEST_F(MeteorQueries, DeletingNeverRemovesFoldersOrNamesWithoutAStem) {
    const fs::path folder = dir.Path() / "work";
    fs::create_directories(folder / "clipdir");
    // The names an empty picture path would lead to if the suffixes were appended to nothing. They
    // lie in the working folder, where such relative names would be looked up.
    for (const char* name : {".png", ".mp4", "-roi.png", ".roi.png", ".json"})
        WriteFile(folder / name, "x");
    const fs::path previous = fs::current_path();
    fs::current_path(folder);
    const int no_picture = AddMeteorWithFiles("", "");
    // The folder is empty, so a plain std::filesystem::remove would succeed on it. It survives
    // only if the deletion looks at what kind of file the path names.
    const int folder_video = AddMeteorWithFiles("", (folder / "clipdir").string());
    const bool deleted_plain = db.DelMeteor(no_picture, In(folder));
    const bool deleted_folder = db.DelMeteor(folder_video, In(folder));
    // The results are kept in variables and checked after the working folder is back, so a failing
    // check cannot leave the other tests in this one.
    fs::current_path(previous);

    EXPECT_TRUE(deleted_plain);
    EXPECT_TRUE(deleted_folder);
    for (const char* name : {".png", ".mp4", "-roi.png", ".roi.png", ".json"})
        EXPECT_TRUE(fs::exists(folder / name)) << name;
    EXPECT_TRUE(fs::is_directory(folder / "clipdir"));
    EXPECT_EQ(db.CountMeteors(-1, 1), 0);
}

// Each case has a folder of its own holding "data" (the event folder given to
// DelMeteor unless the case names another), "outside" with files of someone
// else, "data/link" leading to "outside" and "datalink" leading to "data".
// Stored paths are relative to the case folder, which is also the working
// folder during the deletion; `absolute` stores them with the folder in front.
TEST_F(MeteorQueries, DeletingRemovesOnlyFilesInsideTheEventFolders) {
    // The table sets members by name, which C++ accepts only in the order of declaration. A case
    // leaves out what it doesn't need: without `refused` no warning is expected, and without
    // `folders` the event folder is "data".
    struct Case {
        const char* name = "";
        std::string picture = "";
        std::string video = "";
        std::vector<std::string> removed = {};
        std::vector<std::string> kept = {};
        std::string refused = "";  // the stored path a warning names, when one is kept
        bool absolute = true;
        std::vector<std::string> folders = {"data"};
    };
    // What goes with data/e.png when no clip is stored: the clip beside the picture is part of the
    // event then.
    const std::vector<std::string> event = {"data/e.png", "data/e.mp4", "data/e-roi.png",
                                            "data/e.roi.png", "data/e.json"};
    const Case cases[] = {
        {.name = "an event in the data folder", .picture = "data/e.png", .removed = event},
        {.name = "a picture outside",
         .picture = "outside/e.png",
         .kept = {"outside/e.png", "outside/e.json"},
         .refused = "outside/e.png"},
        {.name = "a clip outside",
         .picture = "data/e.png",
         .video = "outside/clip.avi",
         .removed = {"data/e.png", "data/e.json"},
         .kept = {"outside/clip.avi"},
         .refused = "outside/clip.avi"},
        {.name = "a folder linked out of the data folder",
         .picture = "data/link/e.png",
         .kept = {"outside/e.png", "outside/e.json"},
         .refused = "data/link/e.png"},
        {.name = "a path climbing out by name",
         .picture = "data/../outside/e.png",
         .kept = {"outside/e.png"},
         .refused = "data/../outside/e.png"},
        {.name = "a sibling whose name starts like the folder",
         .picture = "data2/e.png",
         .kept = {"data2/e.png"},
         .refused = "data2/e.png"},
        {.name = "a relative path inside",
         .picture = "data/e.png",
         .removed = event,
         .absolute = false},
        {.name = "a relative path outside",
         .picture = "outside/e.png",
         .kept = {"outside/e.png"},
         .refused = "outside/e.png",
         .absolute = false},
        {.name = "a picture reached through a link to the data folder",
         .picture = "datalink/e.png",
         .removed = {"data/e.png", "data/e.json"}},
        {.name = "a data folder that is a link",
         .picture = "data/e.png",
         .removed = {"data/e.png", "data/e.json"},
         .folders = {"datalink"}},
        {.name = "no folders given",
         .picture = "data/e.png",
         .kept = {"data/e.png"},
         .refused = "data/e.png",
         .folders = {}},
        {.name = "an empty folder name",
         .picture = "data/e.png",
         .kept = {"data/e.png"},
         .refused = "data/e.png",
         .folders = {""}},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A numbered folder for each case, so files left by one case cannot satisfy or upset the
        // checks of the next.
        const fs::path folder = dir.Path() / ("case" + std::to_string(++number));
        fs::create_directories(folder / "data");
        fs::create_directories(folder / "outside");
        fs::create_directories(folder / "data2");
        // The first argument is the target, the second the link. Links must exist before the files
        // are written, since a path through "data/link" leads to "outside".
        fs::create_directory_symlink(folder / "outside", folder / "data/link");
        fs::create_directory_symlink(folder / "data", folder / "datalink");
        // Files of both lists are created, so a file found missing later was removed and one found
        // present was really spared.
        for (const auto* names : {&c.removed, &c.kept})
            for (const std::string& name : *names) WriteFile(folder / name, "x");
        // An empty path stays empty. Putting the folder in front would turn "no clip" into a path
        // naming the case folder.
        const auto stored = [&](const std::string& path) {
            return path.empty() || !c.absolute ? path : (folder / path).string();
        };
        const int id = AddMeteorWithFiles(stored(c.picture), stored(c.video));
        // An empty folder name is passed on as it is. Joined with the case folder it would become
        // the case folder itself, which contains data/e.png, and the case would test something
        // else.
        const auto given = [&](const Meteor&) {
            std::vector<std::string> paths;
            for (const std::string& name : c.folders)
                paths.push_back(name.empty() ? name : (folder / name).string());
            return paths;
        };

        LogCapture log;
        bool deleted = false;
        {
            // Limited to this block, so relative stored paths are resolved against the case folder
            // during the deletion and not after it.
            const WorkingFolder working(folder);
            // The case without folders passes a default-constructed EventFolders in place of a
            // callback that returns an empty list.
            deleted = db.DelMeteor(id, c.folders.empty() ? DataBase::EventFolders() : given);
        }
        // The row is deleted in each case, even when its files are kept.
        EXPECT_TRUE(deleted);
        EXPECT_FALSE(db.storage.get_optional<Meteor>(id));
        for (const std::string& name : c.removed) EXPECT_FALSE(fs::exists(folder / name)) << name;
        for (const std::string& name : c.kept) EXPECT_TRUE(fs::exists(folder / name)) << name;
        // The warning quotes the path as it was stored, absolute or relative. Where nothing was
        // refused there must be no such warning.
        if (c.refused.empty())
            EXPECT_EQ(log.Count("DelMeteor kept"), 0u) << log.Text();
        else
            EXPECT_TRUE(log.Contains("warning DelMeteor kept " + stored(c.refused) +
                                     ": outside the event's folders"))
                << log.Text();
    }
}

TEST_F(MeteorQueries, DeletingKeepsAFileLinkedOutOfTheEventFolders) {
    const fs::path data = dir.Path() / "data";
    fs::create_directories(data);
    WriteFile(dir.Path() / "secret.txt", "x");
    // The links themselves lie inside the event folder and their target lies outside, so comparing
    // the stored path's text alone would let them through.
    fs::create_symlink(dir.Path() / "secret.txt", data / "e.png");
    fs::create_symlink(dir.Path() / "secret.txt", data / "clip.avi");
    const int id = AddMeteorWithFiles((data / "e.png").string(), (data / "clip.avi").string());

    LogCapture log;
    EXPECT_TRUE(db.DelMeteor(id, In(data)));
    EXPECT_TRUE(fs::exists(dir.Path() / "secret.txt"));
    // is_symlink looks at the link and not at its target, so this shows that the link was left in
    // place as well.
    EXPECT_TRUE(fs::is_symlink(data / "e.png"));
    EXPECT_TRUE(fs::is_symlink(data / "clip.avi"));
    // One warning for the picture and one for the clip.
    EXPECT_EQ(log.Count("DelMeteor kept"), 2u) << log.Text();
}

TEST_F(MeteorQueries, EventMediaIsReadFromTheStoredPaths) {
    const fs::path folder = dir.Path();
    // The length is given because the literal contains a zero byte: without it the string would
    // end after "png". The nine bytes are 3 + 1 + 5, and reading them back shows the content is
    // treated as binary.
    WriteFile(folder / "e.png", std::string("png\0bytes", 9));
    WriteFile(folder / "e.mp4", "clip");
    WriteFile(folder / "other.avi", "avi");
    // No clip is stored for this meteor, so GetVideo falls back to e.mp4, which has the picture's
    // stem. The next meteor names its own clip, and that one is preferred.
    const int beside = AddMeteorWithFiles((folder / "e.png").string(), "");
    const int stored =
        AddMeteorWithFiles((folder / "e.png").string(), (folder / "other.avi").string());
    const int missing = AddMeteorWithFiles((folder / "none.png").string(), "");

    EXPECT_EQ(db.GetFullImg(beside), std::string("png\0bytes", 9));
    EXPECT_EQ(db.GetVideo(beside), "clip");
    EXPECT_EQ(db.GetVideo(stored), "avi");
    EXPECT_EQ(db.GetFullImg(missing), "");
    EXPECT_EQ(db.GetVideo(missing), "");
    // An unknown id gives the same empty string as a missing file.
    EXPECT_EQ(db.GetFullImg(999), "");
    EXPECT_EQ(db.GetVideo(999), "");
}

// A stored path that names no regular file: reading it whole would block (a
// FIFO without a writer) or never end (a device).
TEST_F(MeteorQueries, EventMediaThatIsNoRegularFileReadsAsNothing) {
    const fs::path folder = dir.Path();
    // Fatal, because without the FIFO the first case would merely test a missing file.
    ASSERT_EQ(mkfifo((folder / "fifo.png").c_str(), 0600), 0);
    fs::create_directory(folder / "folder.png");
    const struct {
        const char* name;
        std::string picture;
    } cases[] = {
        {"FIFO without a writer", (folder / "fifo.png").string()},
        {"folder", (folder / "folder.png").string()},
        {"endless device", "/dev/zero"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same path serves as picture and clip, so both readers meet it. If the check of the
        // file's kind were lost, this test would hang or run out of memory instead of failing.
        const int id = AddMeteorWithFiles(c.picture, c.picture);
        EXPECT_EQ(db.GetFullImg(id), "");
        EXPECT_EQ(db.GetVideo(id), "");
    }
}

TEST_F(MeteorQueries, TheListWithoutThumbnailsHoldsEveryOtherColumn) {
    Meteor meteor;
    meteor.eventTime = 1500;
    meteor.camid = 3;
    meteor.showerCode = "GEM";
    meteor.magnitude = -2.5;
    meteor.picture = "/data/a.png";
    meteor.video = "/data/a.mp4";
    meteor.thumbnail = {1, 2, 3};
    meteor.id = db.storage.insert(meteor);
    AddMeteor(1000);
    AddMeteor(3000);  // outside

    const auto without = db.GetMeteorsWithoutThumbnail(1000, 2000, 1, 10);
    // Fatal, because the element at index 1 is read next. It is the meteor at 1500, although that
    // one was inserted first: the list goes by time.
    ASSERT_EQ(Times(without), (std::vector<double>{1000, 1500}));
    const Meteor& read = *without[1];
    EXPECT_EQ(read.id, meteor.id);
    EXPECT_EQ(read.camid, 3);
    EXPECT_EQ(read.showerCode, "GEM");
    EXPECT_EQ(read.magnitude, -2.5);
    EXPECT_EQ(read.picture, "/data/a.png");
    EXPECT_EQ(read.video, "/data/a.mp4");
    EXPECT_TRUE(read.thumbnail.empty());
    // The ordinary list returns the thumbnail of the same row, so it is stored and merely left out
    // above.
    EXPECT_EQ(db.GetMeteors(1000, 2000, 1, 10)[1]->thumbnail, meteor.thumbnail);
    // Page 2 with one row per page is the second meteor: paging works as it does in GetMeteors.
    EXPECT_EQ(Times(db.GetMeteorsWithoutThumbnail(1000, 2000, 2, 1)), (std::vector<double>{1500}));
}

namespace {

// The SQL text of every statement run on the connections opened while
// TracedConnections lives.
std::vector<std::string>& RanStatements() {
    // One list for the whole process, created at first use. The trace callback below gets no
    // context pointer, so it has to reach the list through this function.
    static std::vector<std::string> statements;
    return statements;
}

// For SQLITE_TRACE_STMT the third argument is the statement itself. sqlite3_sql gives its text as
// prepared, with placeholders and not values, and the text is copied because it belongs to the
// statement.
int RecordStatement(unsigned, void*, void* statement, void*) {
    RanStatements().push_back(sqlite3_sql(static_cast<sqlite3_stmt*>(statement)));
    return 0;
}

// SQLite calls this for each new connection while it is registered. That is how the test reaches
// the connection DataBase opens inside. A result other than SQLITE_OK would make the opening fail.
int TraceConnection(sqlite3* connection, const char**, const sqlite3_api_routines*) {
    sqlite3_trace_v2(connection, SQLITE_TRACE_STMT, RecordStatement, nullptr);
    return SQLITE_OK;
}

// The registration applies to the whole process, so it must be undone. Connections opened in the
// meantime keep their trace after this object is gone.
class TracedConnections {
  public:
    TracedConnections() { sqlite3_auto_extension(Entry()); }
    ~TracedConnections() { sqlite3_cancel_auto_extension(Entry()); }

  private:
    // SQLite takes the entry point as a function without parameters but calls it with the ones of
    // TraceConnection, hence the cast. Registering and cancelling must pass the same pointer.
    static void (*Entry())() { return reinterpret_cast<void (*)()>(TraceConnection); }
};

}  // namespace

// Every query of a time window the pages make finds its rows through an
// index: a scan of the meteor table reads every row with its thumbnail,
// seconds on a station with years of meteors.
TEST(MeteorIndexes, TimeWindowQueriesSearchAnIndexInsteadOfScanningTheMeteorTable) {
    TempFolder dir;
    const std::string path = dir.File("tw.db");
    // Declared outside the block, because the DataBase has to outlive the registration, and after
    // `dir`, so that it is closed before the folder is removed.
    std::unique_ptr<DataBase> db;
    {
        TracedConnections traced;
        db = std::make_unique<DataBase>(path);
    }
    for (int i = 0; i < 50; ++i) {
        Meteor meteor;
        // Times run from 1000 to 5900 and the queries ask for 1000 to 3000, so part of the table
        // lies outside the window. Cameras go round 0 to 3 and states round -1, 0 and 1, with
        // "GEM" for state 1.
        meteor.eventTime = 1000 + 100 * i;
        meteor.camid = i % 4;
        meteor.showerState = i % 3 - 1;
        meteor.showerCode = i % 3 == 2 ? "GEM" : "";
        db->storage.insert(meteor);
    }
    const struct {
        const char* name;
        std::function<void(DataBase&)> query;
    } queries[] = {
        {"GetMeteors", [](DataBase& d) { d.GetMeteors(1000, 3000, 2, 10); }},
        {"GetMeteorsWithoutThumbnail",
         [](DataBase& d) { d.GetMeteorsWithoutThumbnail(1000, 3000, 1, 10); }},
        {"CountMeteors", [](DataBase& d) { d.CountMeteors(1000, 3000); }},
        {"CountMeteorsByCam", [](DataBase& d) { d.CountMeteorsByCam(1000, 3000, 2); }},
        {"CountDailyMeteors", [](DataBase& d) { d.CountDailyMeteors(1000, 3000); }},
        {"CountHourlyMeteors", [](DataBase& d) { d.CountHourlyMeteors(1000, 3000); }},
        {"CountMeteorShowers", [](DataBase& d) { d.CountMeteorShowers(1000, 3000); }},
        {"GetRadiantTracks", [](DataBase& d) { d.GetRadiantTracks(1000, 3000); }},
    };
    // Opened after the registration has ended, so its own statements are not traced. Otherwise the
    // EXPLAIN queries would append to the list while the loop below walks through it.
    SqliteProbe probe(path);
    for (const auto& q : queries) {
        SCOPED_TRACE(q.name);
        // Drops the statements of the opening, of the inserts and of the previous query.
        RanStatements().clear();
        q.query(*db);
        int on_meteor = 0;
        for (const std::string& sql : RanStatements()) {
            // The closing quote belongs to the search: it keeps "meteorExtra" and "meteorType"
            // from matching.
            if (sql.find("FROM \"meteor\"") == std::string::npos) continue;
            ++on_meteor;
            // Asks for the plan of the exact text that ran. Placeholders stay unbound, which does
            // not matter because EXPLAIN QUERY PLAN does not execute the statement.
            for (const auto& step : probe.Rows("EXPLAIN QUERY PLAN " + sql)) {
                const std::string& detail = step.back();
                // Steps that name no meteor table or index, such as a temporary b-tree for
                // sorting, say nothing about how the rows are found.
                if (detail.find("meteor") == std::string::npos) continue;
                // A step that walks the table or a whole index begins with "SCAN" and fails here,
                // even if it uses an index. "SEARCH" means that just a part of it is visited.
                EXPECT_EQ(detail.rfind("SEARCH meteor USING ", 0), 0u) << sql << "\n" << detail;
            }
        }
        // Guards against passing without a check. If a query ran on a connection that is not
        // traced, or its text had another form, the loop above would compare nothing.
        EXPECT_GT(on_meteor, 0) << "no statement on the meteor table was seen";
    }
}
