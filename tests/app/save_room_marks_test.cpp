// What the window says while saves find no room: a camera stays marked from
// a save refused for want of room until a save on the same disk succeeds,
// and the bar's "Data disk full" follows the marks as well as the database's
// open mark. The second disk is a small tmpfs (needs root; without it the
// steps that need it are left out).
#include "app/save_room_marks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/shell_globals.h"
#include "app/startup.h"
#include "tests/support/small_file_system.h"
#include "tests/support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

struct Step {
    const char* name;
    int camera;
    std::string folder;
    SaveRoom room;
    MeteorSaving first;   // what camera 1's line says afterwards
    MeteorSaving second;  // camera 2's
};

void Follow(SaveRoomMarks& marks, const std::vector<Step>& steps) {
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        marks.Note(step.camera, step.folder, step.room);
        EXPECT_EQ(marks.Of(1), step.first);
        EXPECT_EQ(marks.Of(2), step.second);
        EXPECT_EQ(marks.Any(),
                  step.first != MeteorSaving::kSaved || step.second != MeteorSaving::kSaved);
    }
}

TEST(SaveRoomMarks, MarkACameraUntilASaveOnItsDiskSucceeds) {
    tw::test::TempFolder folder;
    const std::string one = folder.File("one");
    const std::string two = folder.File("two");
    fs::create_directories(one);
    fs::create_directories(two);
    using enum MeteorSaving;
    SaveRoomMarks marks;
    EXPECT_FALSE(marks.Any());
    Follow(
        marks,
        {
            {"a refused picture", 1, one, SaveRoom::kFilesNotSaved, kNotSaved, kSaved},
            {"another camera's lost sidecar", 2, two, SaveRoom::kFilesIncomplete, kNotSaved,
             kIncomplete},
            {"its rows wait for room too", 2, two, SaveRoom::kRowsWait, kNotSaved, kIncomplete},
            {"rows of camera 1 stored", 1, one, SaveRoom::kRowsStored, kNotSaved, kIncomplete},
            {"camera 2's rows wait again", 2, two, SaveRoom::kRowsWait, kNotSaved, kIncomplete},
            {"a whole save on the same disk clears both files", 1, one, SaveRoom::kFilesWhole,
             kSaved, kIncomplete},
            {"rows stored clear every camera's rows", 1, one, SaveRoom::kRowsStored, kSaved,
             kSaved},
            {"a folder that cannot be asked", 2, folder.File("gone"), SaveRoom::kFilesNotSaved,
             kSaved, kNotSaved},
            {"is cleared by its own camera's save", 2, two, SaveRoom::kFilesWhole, kSaved, kSaved},
        });

    tw::test::SmallFileSystem disk(folder / "other", "1m");
    if (!disk.Mounted()) GTEST_SKIP() << "no second disk can be mounted here (needs root)";
    const std::string other = folder.File("other");
    Follow(marks, {
                      {"a refused picture", 1, one, SaveRoom::kFilesNotSaved, kNotSaved, kSaved},
                      {"a save on another disk says nothing of it", 2, other, SaveRoom::kFilesWhole,
                       kNotSaved, kSaved},
                      {"camera 2 refused on the other disk", 2, other, SaveRoom::kFilesIncomplete,
                       kNotSaved, kIncomplete},
                      {"camera 1 saving to the other disk now", 1, other, SaveRoom::kFilesWhole,
                       kSaved, kSaved},
                  });
}

// The database's open mark is written again (the consumer's retry) while
// pictures still find no room: the bar keeps saying the disk is full.
TEST(SaveRoomMarks, KeepTheBarsDataDiskFullWhileTheDatabaseCanBeWritten) {
    tw::test::TempFolder folder;
    db_out_of_space.store(false);
    save_room_marks.Clear();
    EXPECT_FALSE(DataDiskFull());
    db_out_of_space.store(true);
    EXPECT_TRUE(DataDiskFull());
    db_out_of_space.store(false);
    save_room_marks.Note(7, folder.PathString(), SaveRoom::kFilesNotSaved);
    EXPECT_TRUE(RetryDatabaseWrite()) << "the database was never marked unwritable";
    EXPECT_TRUE(DataDiskFull());
    save_room_marks.Note(7, folder.PathString(), SaveRoom::kFilesWhole);
    EXPECT_FALSE(DataDiskFull());
}

}  // namespace
