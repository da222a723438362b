// Opening the database: schema creation and sync, and the marker that makes
// the repair of columns added to older files survive interrupted starts.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sqlite_probe.h"
#include "storage/database.h"
#include "tests/support/log_capture.h"
#include "tests/support/small_file_system.h"
#include "tests/support/temp_folder.h"

using tw::test::TempFolder;

using Rows = std::vector<std::vector<std::string>>;

namespace {

// CurrentFileThen creates the file through DataBase, so this table is already there when the
// statement runs. IF NOT EXISTS turns it into a no-op instead of an error, and the INSERT after it
// can rely on the table either way.
const char* kMarkerTable =
    "CREATE TABLE IF NOT EXISTS tw_schema_migration(name TEXT PRIMARY KEY,version INTEGER NOT NULL,"
    "columns_mask INTEGER NOT NULL,phase TEXT NOT NULL);";

// Records, in a table of the file itself, every marker stored and every
// calibration row updated, so a test sees what opening did in between.
const char* kActivityLog =
    "CREATE TABLE activity(what TEXT);"
    "CREATE TRIGGER marker_stored AFTER INSERT ON tw_schema_migration"
    " BEGIN INSERT INTO activity VALUES('marker ' || NEW.columns_mask); END;"
    "CREATE TRIGGER calibration_updated AFTER UPDATE ON cameraCalibration"
    " BEGIN INSERT INTO activity VALUES('update ' || NEW.id); END;";

// A checksum of the file's bytes, so that a changed file fails with two
// numbers rather than its whole content.
std::size_t Checksum(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    // std::hash gives equal results for equal strings within one run of the program. That is
    // enough here, because a checksum is compared with one taken earlier in the same test.
    return std::hash<std::string>{}(bytes.str());
}

// Joins the SQL of the schema's entries in rowid order, so equal results mean the same definitions
// in the same order. Row contents are not covered; the tests read those separately.
std::string Schema(const std::string& path) {
    std::string text;
    for (const auto& row : SqliteProbe(path).Rows("SELECT sql FROM sqlite_master ORDER BY rowid"))
        text += row[0] + ";\n";
    return text;
}

// 3000 meteors, then 16 bytes of 0xff over a page near the file's end.
void FillAndDamage(const std::string& path) {
    // The recursion yields 1, 2 and so on up to 3000, where `i < 3000` stops it. The rows go in
    // before the page count is read, because they make the file grow.
    SqliteProbe(path).Exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)"
        " INSERT INTO meteor(id) SELECT i FROM n");
    const long page = std::stol(SqliteProbe(path).Value("PRAGMA page_size"));
    const long pages = std::stol(SqliteProbe(path).Value("PRAGMA page_count"));
    // Opening for output alone would truncate the file. The `in` flag keeps its content, so the
    // bytes are overwritten in place.
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    // SQLite numbers pages from 1, so this offset is the start of page `pages - 2`. With 100 pages
    // of 4096 bytes it is 97 * 4096 = 397312, where page 98 begins. A b-tree page after the first
    // one keeps its header there.
    file.seekp((pages - 3) * page);
    file << std::string(16, '\xff');
}

// Returns the exception's text, or "" when the constructor succeeds. On success the database is
// closed again before the function returns, which leaves the file in the state of a clean close.
std::string OpeningError(const std::string& path, DataBase::IntegrityCheck check) {
    try {
        DataBase database(path, check);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

class DatabaseOpen : public ::testing::Test {
  protected:
    // A file on the current schema, then changed by raw SQL.
    void CurrentFileThen(const std::string& sql) {
        { DataBase create(path); }
        // The block above has already closed the DataBase, so the SQL changes a cleanly closed
        // file with user_version 0. Tests use this to plant values, markers and triggers or to
        // drop columns, then open the file again and look at what the opening did.
        SqliteProbe(path).Exec(sql);
    }

    // Must stay above `path`, whose initializer calls it: members are initialized in the order of
    // their declaration.
    TempFolder dir;
    std::string path = dir.File("tw.db");
};

}  // namespace

TEST_F(DatabaseOpen, NewFileGetsTheTwelveTablesAndAnEmptyMarkerTable) {
    { DataBase database(path); }
    SqliteProbe probe(path);
    // The subquery sorts by rowid, so the names come in order of creation. The marker table stands
    // first because a marker has to be storable before the sync adds a column.
    EXPECT_EQ(
        probe.Value("SELECT group_concat(name,' ') FROM (SELECT name FROM sqlite_master WHERE "
                    "type='table' ORDER "
                    "BY rowid)"),
        "tw_schema_migration config station camera meteor meteorType meteorExtra cameraCalibration "
        "cameraCalibrationStar cameraCalibrationMatch camera_calibration_state "
        "camera_auto_calibration_night "
        "camera_auto_calibration_candidate");
    // Pins the number of camera columns; adding or removing one has to be reflected here.
    EXPECT_EQ(probe.Value("SELECT count(*) FROM pragma_table_info('camera')"), "81");
    EXPECT_EQ(probe.Value(
                  "SELECT dflt_value FROM pragma_table_info('config') WHERE name='storage_layout'"),
              "'yyyymmdd'");
    EXPECT_EQ(probe.Value("SELECT count(*) FROM tw_schema_migration"), "0");
    // No trigger or view; no index but the night table's UNIQUE constraint,
    // the marker table's key and the two of the pages' meteor queries.
    EXPECT_EQ(probe.Rows("SELECT type, tbl_name, name LIKE 'sqlite_autoindex%' FROM sqlite_master "
                         "WHERE type <> 'table' ORDER BY tbl_name, name"),
              (Rows{{"index", "camera_auto_calibration_night", "1"},
                    {"index", "meteor", "0"},
                    {"index", "meteor", "0"},
                    {"index", "tw_schema_migration", "1"}}));
}

TEST_F(DatabaseOpen, FileOnTheCurrentSchemaOpensWithoutMarkerOrRepair) {
    // SQLite lets the text 'gamma_est' stay in a numeric column. It is the very value a repair
    // replaces, so a repair run without a marker would fire the update trigger and leave an entry
    // in the activity table.
    CurrentFileThen(std::string(kActivityLog) +
                    "INSERT INTO cameraCalibration(id, gamma_est) VALUES(1, 'gamma_est')");
    // Taken after the triggers and the activity table were added, so they are part of both sides
    // of the comparison.
    const std::string before = Schema(path);
    { DataBase database(path); }
    SqliteProbe probe(path);
    EXPECT_EQ(probe.Value("SELECT count(*) FROM activity"), "0");
    EXPECT_EQ(Schema(path), before);
}

TEST_F(DatabaseOpen, AbsentGuardedColumnsAreMarkedBeforeTheSyncAndClearedAfter) {
    // The rows are inserted before the columns are dropped, so the sync has to supply values for
    // rows that already exist and not just for new ones.
    CurrentFileThen(std::string(kActivityLog) +
                    "INSERT INTO cameraCalibration(id, camera_id) VALUES(1, 3);"
                    "INSERT INTO camera_calibration_state(camera_id) VALUES(3);"
                    "ALTER TABLE cameraCalibration DROP COLUMN gamma_est;"
                    "ALTER TABLE cameraCalibration DROP COLUMN quality_json;"
                    "ALTER TABLE camera_calibration_state DROP COLUMN incarnation_id;"
                    "DROP TABLE camera_auto_calibration_night;");
    { DataBase database(path); }

    // The mask 4609 is 1 + 512 + 4096, for gamma_est, quality_json and incarnation_id. With bit 13
    // for the night table's camera_incarnation_id it would be 12801. No "update" entry follows the
    // marker: the added columns already hold their defaults, so no value equals its column's name.
    SqliteProbe probe(path);
    // Bits 0, 9 and 12; the missing night table sets no bit.
    EXPECT_EQ(probe.Rows("SELECT what FROM activity"), (Rows{{"marker 4609"}}));
    EXPECT_EQ(probe.Value("SELECT count(*) FROM tw_schema_migration"), "0");
    EXPECT_EQ(probe.Rows("SELECT gamma_est, quality_json FROM cameraCalibration"),
              (Rows{{"1.0", ""}}));
    EXPECT_EQ(probe.Value("SELECT incarnation_id FROM camera_calibration_state"), "");
    // The count needs the table to exist, so it also shows that the dropped table was created
    // again.
    EXPECT_EQ(probe.Value("SELECT count(*) FROM camera_auto_calibration_night"), "0");
}

TEST_F(DatabaseOpen, InvalidMarkerFailsAndLeavesTheFileAsItWas) {
    // Each marker departs from a valid one in a single field. Mask 0 names no column, and 16384 is
    // 2^14, one past the highest valid mask of 16383. Then come another version, another phase,
    // and a phase whose capital R shows that the comparison is case-sensitive.
    const char* markers[] = {
        "('event_recalibration_v1', 1, 0, 'repair_pending')",
        "('event_recalibration_v1', 1, 16384, 'repair_pending')",
        "('event_recalibration_v1', 2, 3, 'repair_pending')",
        "('event_recalibration_v1', 1, 3, 'repair_done')",
        "('event_recalibration_v1', 1, 3, 'Repair_pending')",
    };
    for (const char* marker : markers) {
        SCOPED_TRACE(marker);
        // Each marker gets a new file. On the first pass there is nothing to remove, which
        // std::filesystem::remove reports by returning false and not by throwing.
        std::filesystem::remove(path);
        // Plants two things an opening would otherwise act on: a value equal to its column's name
        // and a missing quality_json. That both are found unchanged shows the marker is checked
        // before the sync and the repair.
        CurrentFileThen(std::string(kMarkerTable) + "INSERT INTO tw_schema_migration VALUES " +
                        marker + ";" +
                        "INSERT INTO cameraCalibration(id, gamma_est) VALUES(1, 'gamma_est');"
                        "ALTER TABLE cameraCalibration DROP COLUMN quality_json;");
        const std::string before = Schema(path);
        try {
            DataBase database(path);
            // FAIL leaves the test at once, so the markers after this one are not tried.
            FAIL() << "opened";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "invalid event recalibration schema migration marker");
        }
        SqliteProbe probe(path);
        EXPECT_EQ(Schema(path), before);
        EXPECT_EQ(probe.Value("SELECT gamma_est FROM cameraCalibration"), "gamma_est");
        EXPECT_EQ(probe.Value("SELECT count(*) FROM tw_schema_migration"), "1");
    }
}

TEST_F(DatabaseOpen, StoredMarkerGovernsTheRepairEvenWithNoColumnMissing) {
    // Mask 3 is bits 0 and 1, so gamma_est and auto_generated are covered. root_fingerprint (bit
    // 3) is not, although its value equals its name too. The activity log is added last, so
    // planting the rows and the marker is not recorded.
    CurrentFileThen(
        "INSERT INTO cameraCalibration(id, gamma_est, auto_generated, root_fingerprint)"
        " VALUES(1, 'gamma_est', 'auto_generated', 'root_fingerprint'), (2, 2.5, 1, 'abc');"
        "INSERT INTO tw_schema_migration VALUES('event_recalibration_v1', 1, 3, "
        "'repair_pending');" +
        std::string(kActivityLog));
    { DataBase database(path); }

    SqliteProbe probe(path);
    EXPECT_EQ(probe.Rows("SELECT id, gamma_est, auto_generated, root_fingerprint FROM "
                         "cameraCalibration ORDER BY id"),
              (Rows{{"1", "1.0", "0", "root_fingerprint"}, {"2", "2.5", "1", "abc"}}));
    // One update per covered column, both on row 1; row 2 holds real values and is not matched.
    // The absence of a "marker" entry shows that the stored marker was used as it stood and not
    // written again.
    EXPECT_EQ(probe.Rows("SELECT what FROM activity"), (Rows{{"update 1"}, {"update 1"}}));
    EXPECT_EQ(probe.Value("SELECT count(*) FROM tw_schema_migration"), "0");
}

TEST_F(DatabaseOpen, RepairChangesExactlyTheValuesEqualToTheColumnName) {
    // Mask 16383 is 2^14 - 1, so fourteen columns are covered: ten of cameraCalibration, two of
    // cameraCalibrationMatch and one each of the state and night tables. Row 1 of each table holds
    // the column names. Row 2 holds real values and near misses: a trailing space, a capital
    // letter, a longer word, a path ending in the name.
    CurrentFileThen(
        "INSERT INTO cameraCalibration(id, gamma_est, auto_generated, parent_calibration_id, "
        "root_fingerprint,"
        " source_kind, source_event_id, source_image_path, image_width, image_height, "
        "quality_json) VALUES"
        " (1, 'gamma_est', 'auto_generated', 'parent_calibration_id', 'root_fingerprint', "
        "'source_kind',"
        "  'source_event_id', 'source_image_path', 'image_width', 'image_height', 'quality_json'),"
        " (2, 'gamma_est ', 7, 8, 'root_fingerprint2', 'Source_kind', 9, 'x/source_image_path', "
        "640, 480, '{}');"
        "INSERT INTO cameraCalibrationMatch(id, residual_dx, residual_dy) VALUES (1, "
        "'residual_dx', 'residual_dy'),"
        " (2, 0.5, 'residual_dy_');"
        "INSERT INTO camera_calibration_state(camera_id, incarnation_id) VALUES (1, "
        "'incarnation_id'), (2, 'ab12');"
        "INSERT INTO camera_auto_calibration_night(id, camera_incarnation_id) VALUES (1, "
        "'camera_incarnation_id'),"
        " (2, 'camera_incarnation_id ');"
        "INSERT INTO tw_schema_migration VALUES('event_recalibration_v1', 1, 16383, "
        "'repair_pending');");
    { DataBase database(path); }

    SqliteProbe probe(path);
    // Row 1 takes the replacement values: 1.0 for gamma_est, -1 for the two ids, 0 for the flag
    // and the sizes, empty text for the rest. Row 2 comes back unchanged, so the match is exact,
    // without trimming or ignoring case.
    EXPECT_EQ(
        probe.Rows("SELECT gamma_est, auto_generated, parent_calibration_id, root_fingerprint, "
                   "source_kind,"
                   " source_event_id, source_image_path, image_width, image_height, quality_json"
                   " FROM cameraCalibration ORDER BY id"),
        (Rows{{"1.0", "0", "-1", "", "", "-1", "", "0", "0", ""},
              {"gamma_est ", "7", "8", "root_fingerprint2", "Source_kind", "9",
               "x/source_image_path", "640", "480", "{}"}}));
    EXPECT_EQ(probe.Rows("SELECT residual_dx, residual_dy FROM cameraCalibrationMatch ORDER BY id"),
              (Rows{{"0.0", "0.0"}, {"0.5", "residual_dy_"}}));
    EXPECT_EQ(probe.Rows("SELECT incarnation_id FROM camera_calibration_state ORDER BY camera_id"),
              (Rows{{""}, {"ab12"}}));
    EXPECT_EQ(
        probe.Rows("SELECT camera_incarnation_id FROM camera_auto_calibration_night ORDER BY id"),
        (Rows{{""}, {"camera_incarnation_id "}}));
}

TEST_F(DatabaseOpen, FailedRepairRollsBackAndKeepsTheMarker) {
    // Mask 3 covers two columns and the trigger refuses the update of one of them, so the repair
    // fails with part of its work possibly done.
    CurrentFileThen(
        "INSERT INTO cameraCalibration(id, gamma_est, auto_generated) VALUES(1, 'gamma_est', "
        "'auto_generated');"
        "INSERT INTO tw_schema_migration VALUES('event_recalibration_v1', 1, 3, 'repair_pending');"
        "CREATE TRIGGER refuse AFTER UPDATE OF auto_generated ON cameraCalibration"
        " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    EXPECT_THROW(DataBase database(path), std::system_error);

    SqliteProbe probe(path);
    // gamma_est must hold its old text as well. If the two updates were committed one by one, it
    // could already read 1.0 here. The marker still says 3, so a later opening knows which columns
    // are unfinished.
    EXPECT_EQ(probe.Rows("SELECT gamma_est, auto_generated FROM cameraCalibration"),
              (Rows{{"gamma_est", "auto_generated"}}));
    EXPECT_EQ(probe.Value("SELECT columns_mask FROM tw_schema_migration"), "3");
}

TEST_F(DatabaseOpen, LegacyFileWithPendingRepairIsRepaired) {
    // Works on a copy, because opening changes the file and the fixture has to keep its pending
    // marker for the next run.
    std::filesystem::copy_file(TW_STORAGE_FIXTURE_DIR "/legacy_repair_pending.db", path);
    {
        DataBase database(path);
        const CameraCalibration repaired = database.GetCalibrationById(1);
        EXPECT_EQ(repaired.gamma_est, 1.0);
        EXPECT_EQ(repaired.auto_generated, 0);
        EXPECT_EQ(repaired.source_kind, "manual");
        // The second row holds real values, which differ from the replacements 1.0 and 0 and
        // therefore show that the repair passed it by.
        const CameraCalibration untouched = database.GetCalibrationById(2);
        EXPECT_EQ(untouched.gamma_est, 1.5);
        EXPECT_EQ(untouched.auto_generated, 1);
    }
    EXPECT_EQ(SqliteProbe(path).Value("SELECT count(*) FROM tw_schema_migration"), "0");
}

TEST_F(DatabaseOpen, WaitsForAnotherConnectionsLockInsteadOfFailing) {
    { DataBase create(path); }
    SqliteProbe holder(path);
    // In rollback-journal mode an exclusive transaction keeps other connections from reading as
    // well as writing, so an opening cannot get past its first access to the file.
    holder.Exec("BEGIN EXCLUSIVE");
    // The lock has to be released from a second thread, because this one is held up in the
    // constructor. The 300 ms must stay below the time DataBase is willing to wait for a lock.
    std::thread release([&holder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        holder.Exec("COMMIT");
    });
    EXPECT_NO_THROW(DataBase database(path));
    // The thread uses `holder` by reference, so it must end before `holder` is destroyed. A failed
    // EXPECT_NO_THROW does not leave the test, so the join is reached in that case too.
    release.join();
}

TEST_F(DatabaseOpen, UnopenableFileFailsWithTheStorageError) {
    // SQLite creates a missing file but not the folders above it.
    EXPECT_THROW(DataBase database(dir.File("missing/folder/tw.db")), std::system_error);
}

// Files that would open without complaint and fail later, at the first query
// that meets a damaged page or at the first save: refused at once with the
// reason, and not written to.
TEST_F(DatabaseOpen, RefusesAFileItCannotTrustAndLeavesItAlone) {
    const struct {
        const char* name;
        // A plain function pointer, so the lambdas in the table cannot capture anything and
        // receive the path as an argument.
        void (*spoil)(const std::string& path);
        const char* message;  // the beginning of the exception's text
        bool as_other_user;   // root may write any file
    } cases[] = {
        {"damaged page after a run that did not close the file",
         [](const std::string& path) {
             FillAndDamage(path);
             // The value a running DataBase leaves in the file, so the opening takes the file for
             // one that was not closed and checks it whole. Setting it changes the header on page
             // 1, away from the damaged page.
             SqliteProbe(path).Exec("PRAGMA user_version = 1");
         },
         "database integrity check failed: ", false},
        {"not a database",
         [](const std::string& path) {
             std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(8192, 'x');
         },
         "file is not a database", false},
        {"read-only file",
         [](const std::string& path) {
             // Replaces the permissions, which removes the write bits. others_read is needed
             // because a run as root opens the file under another user id.
             std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                                    std::filesystem::perms::group_read |
                                                    std::filesystem::perms::others_read);
         },
         "database file is read-only: ", true},
        // Files of another program (no marker table yet) whose schema cannot
        // be brought up to date: opening them must not leave the marker table
        // behind either.
        {"meteor key of text",
         [](const std::string& path) {
             // The text 'first' cannot be stored in an integer primary key, so the row cannot move
             // into a table of the current schema.
             SqliteProbe(path).Exec(
                 "DROP TABLE tw_schema_migration; DROP TABLE meteor;"
                 "CREATE TABLE meteor(id TEXT PRIMARY KEY, camid INTEGER);"
                 "INSERT INTO meteor VALUES('first', 1);");
         },
         "table \"meteor\" cannot be brought to the current schema: datatype mismatch", false},
        // Not even rebuilt before: every later save would have failed on
        // the key's NOT NULL.
        {"meteor key of text, not null",
         [](const std::string& path) {
             SqliteProbe(path).Exec(
                 "DROP TABLE tw_schema_migration; DROP TABLE meteor;"
                 "CREATE TABLE meteor(id TEXT PRIMARY KEY NOT NULL);"
                 "INSERT INTO meteor VALUES('first');");
         },
         "table \"meteor\" cannot be brought to the current schema: datatype mismatch", false},
        {"view named meteor",
         [](const std::string& path) {
             // Tables and views share their names in SQLite, so the sync cannot create its table
             // while the view exists.
             SqliteProbe(path).Exec(
                 "DROP TABLE tw_schema_migration; DROP TABLE meteor;"
                 "CREATE VIEW meteor AS SELECT 1 AS id;");
         },
         "table \"meteor\" cannot be brought to the current schema: view \"meteor\" already "
         "exists",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir.File(std::string(c.name) + ".db");
        { DataBase create(file); }
        c.spoil(file);
        // Taken after the spoiling, so a match later means that the refused opening itself wrote
        // nothing.
        const std::size_t before = Checksum(file);
        // Lets other user ids into the folder. Otherwise the case run under id 65534 could fail at
        // the folder and not at the read-only file.
        std::filesystem::permissions(dir.Path(), std::filesystem::perms::all);
        // The conditions run from left to right, so the id is switched only for a case that asks
        // for it and only as root. The result is true just when the switch took place, which also
        // tells whether to switch back.
        const bool as_nobody = c.as_other_user && geteuid() == 0 && seteuid(65534) == 0;
        std::string message;
        try {
            DataBase database(file);
        } catch (const std::exception& e) {
            message = e.what();
        }
        if (as_nobody) {
            // Fatal, because the cases after this one would otherwise run under the wrong user id.
            ASSERT_EQ(seteuid(0), 0);
        }
        EXPECT_FALSE(message.empty());
        // A search backwards from position 0 can match at 0 alone, so this means "starts with".
        // What follows the prefix is free to vary.
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
        EXPECT_EQ(Checksum(file), before);
        // A rollback journal left beside the file would mean that a write had been started and not
        // finished.
        EXPECT_FALSE(std::filesystem::exists(file + "-journal"));
    }
}

// Reading every page of years of meteors takes seconds, so opening checks
// the whole file only when the last run that opened it never closed it; a
// copy taken while a run holds the file is what a killed run leaves.
TEST_F(DatabaseOpen, ChecksTheWholeFileOnlyWhenTheLastRunLeftItOpen) {
    const std::string left_open = dir.File("left_open.db");
    {
        DataBase running(path);
        EXPECT_EQ(SqliteProbe(path).Value("PRAGMA user_version"), "1");
        std::filesystem::copy_file(path, left_open);
    }
    EXPECT_EQ(SqliteProbe(path).Value("PRAGMA user_version"), "0");
    // Both files get the same damage, so the open mark is what tells the next two openings apart.
    FillAndDamage(path);
    FillAndDamage(left_open);

    EXPECT_EQ(OpeningError(left_open, DataBase::IntegrityCheck::kAfterUncleanClose)
                  .rfind("database integrity check failed: ", 0),
              0u);
    // The mark says the file was closed, so its pages are not checked and the damage goes
    // unnoticed. This opening closes the file again, so the refusal below comes from kAlways and
    // not from a mark left behind.
    EXPECT_EQ(OpeningError(path, DataBase::IntegrityCheck::kAfterUncleanClose), "");
    EXPECT_EQ(OpeningError(path, DataBase::IntegrityCheck::kAlways)
                  .rfind("database integrity check failed: ", 0),
              0u);
}

// A file made before the pages' queries had their indexes.
TEST_F(DatabaseOpen, AFileWithoutTheMeteorIndexesGainsThemAndKeepsItsRows) {
    CurrentFileThen(
        "DROP INDEX meteor_camera_time; DROP INDEX meteor_time_sky;"
        "INSERT INTO meteor(id, camid, eventTime) VALUES(1, 2, 1000.5), (2, 3, 2000.5);");
    ASSERT_EQ(SqliteProbe(path).Value("SELECT count(*) FROM pragma_index_list('meteor')"), "0");
    {
        DataBase database(path);
        EXPECT_EQ(database.CountMeteorsByCam(0, 5000, 3), 1);
    }
    SqliteProbe probe(path);
    EXPECT_EQ(probe.Rows("SELECT name FROM pragma_index_list('meteor') ORDER BY name"),
              (Rows{{"meteor_camera_time"}, {"meteor_time_sky"}}));
    // The order matters: with camid first, a query for one camera can go straight to its entries
    // and read a time range from there.
    EXPECT_EQ(probe.Rows("SELECT name FROM pragma_index_info('meteor_camera_time')"),
              (Rows{{"camid"}, {"eventTime"}}));
    EXPECT_EQ(probe.Value("SELECT count(*) FROM pragma_index_info('meteor_time_sky')"), "10");
    EXPECT_EQ(probe.Rows("SELECT id, camid, eventTime FROM meteor ORDER BY id"),
              (Rows{{"1", "2", "1000.5"}, {"2", "3", "2000.5"}}));
    // integrity_check also compares indexes with their table, so an index lacking the two older
    // rows would be reported.
    EXPECT_EQ(probe.Value("PRAGMA integrity_check"), "ok");
}

// A station whose data disk is full must still start: opening reads the file
// and leaves what only marks it (the open mark, a missing index) until a
// write succeeds; anything else that cannot be written still refuses it.
TEST_F(DatabaseOpen, OpensOnAFullDiskAndMarksTheFileOnceThereIsRoom) {
    const std::filesystem::path mount = dir / "disk";
    tw::test::SmallFileSystem disk(mount, "600k");
    if (!disk.Mounted()) GTEST_SKIP() << "no tmpfs can be mounted here (needs root)";
    const std::string file = (mount / "tw.db").string();
    { DataBase create(file); }
    // Dropping the indexes gives the opening more to write than the open mark, so the test covers
    // both kinds of postponed work.
    SqliteProbe(file).Exec(
        "DROP INDEX meteor_camera_time; DROP INDEX meteor_time_sky;"
        "INSERT INTO meteor(id, camid, eventTime) VALUES(1, 2, 1000.5), (2, 3, 2000.5);");
    const std::string filler = (mount / "filler").string();
    // If the disk still had room, the checks below would prove nothing, hence the fatal assertion.
    ASSERT_TRUE(tw::test::FillFileSystem(filler));
    const std::size_t before = Checksum(file);

    tw::test::LogCapture log;
    {
        DataBase database(file);
        EXPECT_FALSE(database.MarkedOpen());
        EXPECT_EQ(database.CountMeteorsByCam(0, 5000, 3), 1);
        // One log entry stands for everything that could not be written, although the mark and two
        // indexes are outstanding.
        EXPECT_EQ(log.Count("cannot be written (database or disk is full"), 1u) << log.Text();
        EXPECT_EQ(Checksum(file), before);
        try {
            database.MarkOpen();
            // Records the failure and goes on, where FAIL would leave the test here.
            ADD_FAILURE() << "a full disk took the open mark";
        } catch (const std::exception& e) {
            EXPECT_TRUE(IsOutOfSpace(e)) << e.what();
        }
        EXPECT_FALSE(database.MarkedOpen());

        std::filesystem::remove(filler);
        // Once there is room, one call makes up for all that the opening put off: the mark and
        // both indexes.
        database.MarkOpen();
        EXPECT_TRUE(database.MarkedOpen());
        SqliteProbe probe(file);
        EXPECT_EQ(probe.Value("PRAGMA user_version"), "1");
        EXPECT_EQ(probe.Rows("SELECT name FROM pragma_index_list('meteor') ORDER BY name"),
                  (Rows{{"meteor_camera_time"}, {"meteor_time_sky"}}));
    }
    EXPECT_EQ(SqliteProbe(file).Value("PRAGMA user_version"), "0");
    EXPECT_EQ(SqliteProbe(file).Value("PRAGMA integrity_check"), "ok");
}
