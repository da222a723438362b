// Schema synchronisation against files that other versions left behind.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orm_test_schema.h"
#include "sqlite_probe.h"
#include "tests/support/temp_folder.h"

using tw::test::TempFolder;

using namespace tw::orm;
using namespace orm_test;
using Rows = std::vector<std::vector<std::string>>;

namespace {

// Gives each test its own temporary file and a storage over it. Nothing is synchronised here, so a
// test can first lay out the tables as it likes and then call sync_schema itself.
class OrmSync : public ::testing::Test {
  protected:
    // Lays out the file with raw SQL, then synchronises the storage over it.
    SyncResult SyncItemsAfter(const std::string& setup_sql) {
        // The probe is a temporary that closes its connection at the end of this statement, so the
        // sync starts with no second connection open from here.
        SqliteProbe(path).Exec(setup_sql);
        return storage.sync_schema().at("items");
    }

    // The order of these members matters: they are initialised top to bottom, path needs dir and
    // storage needs path.
    TempFolder dir;
    std::string path = dir.File("t.db");
    Storage storage = MakeStorage(path);
};

}  // namespace

TEST_F(OrmSync, CreatesMissingTablesInDeclarationOrderOnce) {
    // A table the mapping knows nothing about; the sync must neither drop nor alter it.
    SqliteProbe(path).Exec("CREATE TABLE notes(text TEXT); INSERT INTO notes VALUES('kept')");
    const auto first = storage.sync_schema();
    for (const char* table : {"items", "labels", "visits"})
        EXPECT_EQ(first.at(table), SyncResult::new_table_created);
    const auto second = storage.sync_schema();
    for (const char* table : {"items", "labels", "visits"})
        EXPECT_EQ(second.at(table), SyncResult::already_in_sync);

    SqliteProbe probe(path);
    // Rows of sqlite_master get rising rowids as tables are created, so sorting by rowid shows the
    // creation order: notes was there first, then the three mapped tables as MakeStorage declares
    // them.
    EXPECT_EQ(probe.Rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid"),
              (Rows{{"notes"}, {"items"}, {"labels"}, {"visits"}}));
    EXPECT_EQ(probe.Value("SELECT text FROM notes"), "kept");
}

// The file's defaults for name and weight also differ from the mapped ones ('' against 0, and 0
// against 0.5), yet the result is new_columns_added: a different DEFAULT alone does not force a
// rebuild.
TEST_F(OrmSync, AddedColumnsFillExistingRowsWithTheirDefault) {
    EXPECT_EQ(
        SyncItemsAfter("CREATE TABLE items(\"id\" INTEGER PRIMARY KEY NOT NULL,"
                       " \"name\" TEXT DEFAULT '' NOT NULL, \"weight\" REAL DEFAULT 0 NOT NULL);"
                       "INSERT INTO items(id, name, weight) VALUES(3, 'old', 2.5)"),
        SyncResult::new_columns_added);
    const Item row = storage.get<Item>(3);
    EXPECT_EQ(row.name, "old");
    EXPECT_EQ(row.weight, 2.5);
    // The values 7.5, -1 and 99 come from the column DEFAULTs; the member initialisers of Item
    // would have left 0 in all three.
    EXPECT_EQ(row.ratio, 7.5f);
    EXPECT_EQ(row.big, -1);
    EXPECT_EQ(row.GetLevel(), 99);
}

TEST_F(OrmSync, ColumnsInAnotherPhysicalOrderStillMapByName) {
    // The columns stand in exactly the reverse of the mapped order, so reading or writing by
    // position would swap id with level and name with payload.
    SyncItemsAfter(
        "CREATE TABLE items(\"level\" INTEGER DEFAULT 99 NOT NULL, \"payload\" BLOB DEFAULT '' NOT "
        "NULL,"
        " \"big\" INTEGER DEFAULT -1 NOT NULL, \"skip\" INTEGER DEFAULT 0 NOT NULL,"
        " \"active\" INTEGER DEFAULT 1 NOT NULL, \"ratio\" REAL DEFAULT 7.5 NOT NULL,"
        " \"weight\" REAL DEFAULT 0.5 NOT NULL, \"name\" TEXT DEFAULT 0 NOT NULL,"
        " \"id\" INTEGER PRIMARY KEY NOT NULL)");
    Item item;
    item.name = "n";
    item.weight = 4;
    item.SetLevel(5);
    const int id = storage.insert(item);
    const Item back = storage.get<Item>(id);
    EXPECT_EQ(back.name, "n");
    EXPECT_EQ(back.weight, 4);
    EXPECT_EQ(back.GetLevel(), 5);
}

TEST_F(OrmSync, ExtraColumnsAreKeptWithTheirDataAndMadeNullableWhenTheyBlockInserts) {
    struct Case {
        const char* extra;
        SyncResult result;
        const char* new_row_value;  // what a row this program inserts holds there
    };
    const Case cases[] = {
        {"\"legacy\" TEXT", SyncResult::already_in_sync, "NULL"},
        {"\"legacy\" TEXT DEFAULT 'x' NOT NULL", SyncResult::already_in_sync, "x"},
        // From a newer version or edited by hand: would block every insert.
        {"\"legacy\" INTEGER NOT NULL", SyncResult::table_rebuilt, "NULL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        // Each case starts from a fresh items table that matches the mapping except for the one
        // extra column, so the result depends on that column alone. The stored 7 reads back as "7"
        // whether the column is TEXT or INTEGER.
        SqliteProbe(path).Exec(
            std::string("DROP TABLE IF EXISTS items;") +
            "CREATE TABLE items(\"id\" INTEGER PRIMARY KEY NOT NULL, \"name\" TEXT DEFAULT 0 NOT "
            "NULL,"
            " \"weight\" REAL DEFAULT 0.5 NOT NULL, \"ratio\" REAL DEFAULT 7.5 NOT NULL,"
            " \"active\" INTEGER DEFAULT 1 NOT NULL, \"skip\" INTEGER DEFAULT 0 NOT NULL,"
            " \"big\" INTEGER DEFAULT -1 NOT NULL, \"payload\" BLOB DEFAULT '' NOT NULL,"
            " \"level\" INTEGER DEFAULT 99 NOT NULL, " +
            c.extra + ");" + "INSERT INTO items(id, name, legacy) VALUES(1, 'row', 7)");
        EXPECT_EQ(storage.sync_schema().at("items"), c.result);

        Item item;
        item.name = "new";
        // EXPECT_NO_THROW lets the test go on after a failed insert; id then stays -1, which
        // matches no row, and the probe below throws instead of reading a wrong one.
        int id = -1;
        EXPECT_NO_THROW(id = storage.insert(item));
        EXPECT_EQ(storage.get<Item>(1).name, "row");
        SqliteProbe probe(path);
        EXPECT_EQ(probe.Value("SELECT legacy FROM items WHERE id = 1"), "7");
        EXPECT_EQ(probe.Value("SELECT legacy FROM items WHERE id = " + std::to_string(id)),
                  c.new_row_value);
        // The relaxed extra column must count as in sync from now on, or the table would be
        // rebuilt at every start.
        EXPECT_EQ(storage.sync_schema().at("items"), SyncResult::already_in_sync);
    }
}

// A column whose attributes differ forces a rebuild. Only columns present in
// both tables are copied: a missing column must get its DEFAULT, never its
// own name as a text value.
TEST_F(OrmSync, RebuildCopiesOnlyCommonColumnsAndKeepsExtraOnes) {
    // The nullable name is what forces the rebuild here, since the mapping wants it NOT NULL. Six
    // mapped columns are absent from the file and extra is unknown to the mapping.
    EXPECT_EQ(SyncItemsAfter(
                  "CREATE TABLE items(\"id\" INTEGER PRIMARY KEY NOT NULL, \"name\" TEXT,"
                  " \"weight\" REAL DEFAULT 0 NOT NULL, \"extra\" TEXT DEFAULT 'e' NOT NULL);"
                  "INSERT INTO items(id, name, weight, extra) VALUES(4, 'kept', 1.25, 'mine')"),
              SyncResult::table_rebuilt);

    SqliteProbe probe(path);
    // id, name, weight and extra carry the old values, and the rest come from DEFAULTs. The
    // payload default is the text literal '', which a BLOB column stores unconverted, so typeof
    // gives "text" and not "blob".
    EXPECT_EQ(probe.Rows("SELECT id, name, weight, ratio, active, skip, big, typeof(payload), "
                         "level, extra FROM items"),
              (Rows{{"4", "kept", "1.25", "7.5", "1", "0", "-1", "text", "99", "mine"}}));
    EXPECT_EQ(probe.Value("SELECT \"notnull\" FROM pragma_table_info('items') WHERE name = 'name'"),
              "1");
    // The rebuild must not leave its helper table behind.
    EXPECT_EQ(probe.Value("SELECT count(*) FROM sqlite_master WHERE name LIKE 'items_backup%'"),
              "0");
    EXPECT_EQ(storage.sync_schema().at("items"), SyncResult::already_in_sync);
}

// Only an INTEGER key is the row id an insert without the key fills in.
TEST_F(OrmSync, KeyOfAnotherTypeIsRebuiltIntoTheRowIdOrRefused) {
    // Copying '4' into an INTEGER PRIMARY KEY converts it to 4, while 'first' cannot be converted
    // and SQLite rejects the row. The lower-case spelling already names a row id, as SQLite
    // ignores case in type names.
    const struct {
        const char* name;
        const char* key_type;
        const char* stored_key;
        bool refused;  // the stored key cannot become a row id
    } cases[] = {
        {"text key holding a number", "TEXT", "'4'", false},
        {"lower-case integer key", "integer", "4", false},
        {"text key holding text", "TEXT", "'first'", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SqliteProbe(path).Exec(std::string("DROP TABLE IF EXISTS items;") +
                               "CREATE TABLE items(\"id\" " + c.key_type +
                               " PRIMARY KEY NOT NULL, \"name\" TEXT DEFAULT 0 NOT NULL);"
                               "INSERT INTO items(id, name) VALUES(" +
                               c.stored_key + ", 'kept')");
        if (c.refused) {
            EXPECT_THROW(storage.sync_schema(), std::system_error);
            // A refused key must leave the old table in place with its text key readable.
            EXPECT_EQ(SqliteProbe(path).Value("SELECT id FROM items"), "first");
            continue;
        }
        storage.sync_schema();
        EXPECT_EQ(storage.get<Item>(4).name, "kept");
        Item item;
        item.name = "new";
        // With 4 as the largest row id, SQLite hands out 5 next; a key that was not the row id
        // would get no such value.
        EXPECT_EQ(storage.insert(item), 5);
    }
}

// The NULL name cannot enter the NOT NULL column, and it is not replaced by the DEFAULT: the sync
// throws and the work done so far is undone, helper table included.
TEST_F(OrmSync, FailedRebuildLeavesTheOldTableAndItsRows) {
    SqliteProbe(path).Exec(
        "CREATE TABLE items(\"id\" INTEGER PRIMARY KEY NOT NULL, \"name\" TEXT);"
        "INSERT INTO items(id, name) VALUES(1, NULL)");
    EXPECT_THROW(storage.sync_schema(), std::system_error);

    SqliteProbe probe(path);
    EXPECT_EQ(probe.Rows("SELECT id, name FROM items"), (Rows{{"1", "NULL"}}));
    EXPECT_EQ(probe.Value("SELECT count(*) FROM sqlite_master WHERE name LIKE 'items_backup%'"),
              "0");
}

TEST_F(OrmSync, MissingUniqueConstraintIsRestoredKeepingTheFirstDuplicate) {
    // Creates all tables first, so that visits is the only one out of step when it is replaced
    // below.
    storage.sync_schema();
    SqliteProbe(path).Exec(
        "DROP TABLE visits;"
        "CREATE TABLE visits(\"id\" INTEGER PRIMARY KEY NOT NULL, \"item_id\" INTEGER DEFAULT -1 "
        "NOT NULL,"
        " \"day\" TEXT DEFAULT '' NOT NULL, \"kind\" TEXT DEFAULT 'Open' NOT NULL);"
        "INSERT INTO visits(id, item_id, day, kind) VALUES(1, 5, 'd1', 'first'), (2, 5, 'd2', "
        "'other'),"
        " (3, 5, 'd1', 'duplicate')");
    EXPECT_EQ(storage.sync_schema().at("visits"), SyncResult::table_rebuilt);

    // Rows 1 and 3 share the pair (5, 'd1'), so only the lower id survives; row 2 has the same
    // item_id but another day and stays. The kind column plays no part in the comparison.
    EXPECT_EQ(SqliteProbe(path).Rows("SELECT id, day, kind FROM visits ORDER BY id"),
              (Rows{{"1", "d1", "first"}, {"2", "d2", "other"}}));
    Visit again;
    again.item_id = 5;
    again.day = "d1";
    EXPECT_FALSE(storage.insert_or_ignore(again, columns(&Visit::item_id, &Visit::day)));
    EXPECT_EQ(storage.sync_schema().at("visits"), SyncResult::already_in_sync);
}

// A sync that fails at a later table leaves the file exactly as it was: the
// column added to an earlier table is taken back too.
TEST_F(OrmSync, FailedSyncLeavesEveryTableAsItWas) {
    // items merely lacks columns and can be extended, whereas labels needs a rebuild that fails on
    // its NULL text. As items is declared first, it has already been changed when the failure
    // comes.
    const std::string items_sql =
        "CREATE TABLE items(\"id\" INTEGER PRIMARY KEY NOT NULL, \"name\" TEXT DEFAULT 0 NOT NULL)";
    SqliteProbe(path).Exec(items_sql +
                           ";INSERT INTO items(id, name) VALUES(1, 'row');"
                           "CREATE TABLE labels(\"item_id\" INTEGER PRIMARY KEY NOT NULL, "
                           "\"text\" TEXT);"
                           "INSERT INTO labels(item_id, text) VALUES(1, NULL)");
    SqliteProbe before(path);
    // Adding a column rewrites the CREATE text kept in sqlite_master, so comparing the sql column
    // reveals even a change that touched no row.
    const Rows schema_before =
        before.Rows("SELECT type, name, sql FROM sqlite_master ORDER BY name");

    EXPECT_THROW(storage.sync_schema(), std::system_error);

    SqliteProbe probe(path);
    EXPECT_EQ(probe.Rows("SELECT type, name, sql FROM sqlite_master ORDER BY name"), schema_before);
    EXPECT_EQ(probe.Rows("SELECT id, name FROM items"), (Rows{{"1", "row"}}));
    EXPECT_EQ(probe.Rows("SELECT item_id, text FROM labels"), (Rows{{"1", "NULL"}}));
}
