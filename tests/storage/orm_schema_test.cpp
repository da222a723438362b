// Declared tables as SQLite sees them, and how each field type is stored.

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "orm_test_schema.h"
#include "sqlite_probe.h"
#include "tests/support/temp_folder.h"

using tw::test::TempFolder;

using namespace tw::orm;
using namespace orm_test;

TEST(OrmSchema, DefaultLiteralsAreWrittenAsTheStreamPrintsThem) {
    struct Case {
        std::string literal;
        std::string expected;
    };
    // Streams print six significant digits by default. So 1.0 loses its decimal point, 0.15f hides
    // its float rounding, and 1234567.0 becomes 1.23457e+06, which reads back as 1234570. Defaults
    // needing more digits are not kept exactly. Quotes inside text are doubled.
    const Case cases[] = {
        {sql_literal(0.5), "0.5"},
        {sql_literal(7.5f), "7.5"},
        {sql_literal(0.001), "0.001"},
        {sql_literal(1.0), "1"},
        {sql_literal(99.0), "99"},
        {sql_literal(-1), "-1"},
        {sql_literal(0.15f), "0.15"},
        {sql_literal(true), "1"},
        {sql_literal(false), "0"},
        {sql_literal(""), "''"},
        {sql_literal("{}"), "'{}'"},
        {sql_literal("it's"), "'it''s'"},
        {sql_literal(1234567.0), "1.23457e+06"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.literal, c.expected);
}

TEST(OrmSchema, CreatedTableHasEveryColumnNotNullWithItsDefault) {
    TempFolder dir;
    Storage storage = MakeStorage(dir.File("t.db"));
    storage.sync_schema();

    // The probe reads the file by its path, so the checks rest on what SQLite recorded and not on
    // the mapping's own view.
    SqliteProbe probe(dir.File("t.db"));
    // Each entry holds name, type, not-null flag, default as SQL text, and key flag, in
    // declaration order. Changing a column in the test schema means changing its entry here.
    const std::vector<std::vector<std::string>> expected = {
        {"id", "INTEGER", "1", "NULL", "1"},  {"name", "TEXT", "1", "0", "0"},
        {"weight", "REAL", "1", "0.5", "0"},  {"ratio", "REAL", "1", "7.5", "0"},
        {"active", "INTEGER", "1", "1", "0"}, {"skip", "INTEGER", "1", "0", "0"},
        {"big", "INTEGER", "1", "-1", "0"},   {"payload", "BLOB", "1", "''", "0"},
        {"level", "INTEGER", "1", "99", "0"},
    };
    EXPECT_EQ(probe.Rows(
                  "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('items')"),
              expected);
    // The key is a row-id alias without AUTOINCREMENT.
    EXPECT_EQ(probe.Value("SELECT count(*) FROM sqlite_master WHERE name = 'sqlite_sequence'"),
              "0");
    // An explicit NULL does not fall back to the column default; the NOT NULL constraint refuses
    // it.
    EXPECT_THROW(probe.Exec("INSERT INTO items(name) VALUES(NULL)"), std::runtime_error);
}

TEST(OrmSchema, UniqueConstraintIsATableConstraint) {
    TempFolder dir;
    Storage storage = MakeStorage(dir.File("t.db"));
    storage.sync_schema();

    SqliteProbe probe(dir.File("t.db"));
    // The second closing parenthesis ends the CREATE TABLE statement, so the constraint has to be
    // the last entry in it.
    EXPECT_NE(probe.Value("SELECT sql FROM sqlite_master WHERE name = 'visits'")
                  .find(", UNIQUE (\"item_id\", \"day\"))"),
              std::string::npos);
    // Origin u marks an index that SQLite made for a UNIQUE constraint; one from CREATE INDEX
    // would show c.
    EXPECT_EQ(probe.Value("SELECT count(*) FROM pragma_index_list('visits') WHERE origin = 'u'"),
              "1");
}

TEST(OrmSchema, DeclaringAStorageDoesNotTouchTheFile) {
    TempFolder dir;
    Storage storage = MakeStorage(dir.File("t.db"));
    EXPECT_FALSE(std::filesystem::exists(dir.File("t.db")));
    // Opening alone creates the file, without any sync_schema call.
    storage.open_forever();
    EXPECT_TRUE(std::filesystem::exists(dir.File("t.db")));
}

TEST(OrmSchema, EveryFieldTypeRoundTrips) {
    TempFolder dir;
    Storage storage = MakeStorage(dir.File("t.db"));
    storage.sync_schema();

    Item item;
    // The explicit length of 17 is needed because building from the literal alone would stop at
    // the embedded nul after 12 characters.
    item.name = std::string("quote ' and \0 nul", 17);
    item.weight = -2.25;
    // 0.55 has no exact float form, but widening to double and narrowing back loses nothing, so
    // exact equality holds below.
    item.ratio = 0.55f;
    item.active = true;
    item.skip = std::numeric_limits<unsigned int>::max();
    item.big = std::numeric_limits<std::int64_t>::min();
    item.payload = {'\0', 'a', '\xff'};
    item.SetLevel(-7);
    const int id = storage.insert(item);

    const Item back = storage.get<Item>(id);
    EXPECT_EQ(back.name, item.name);
    EXPECT_EQ(back.weight, item.weight);
    EXPECT_EQ(back.ratio, item.ratio);
    EXPECT_EQ(back.active, item.active);
    EXPECT_EQ(back.skip, item.skip);
    EXPECT_EQ(back.big, item.big);
    EXPECT_EQ(back.payload, item.payload);
    EXPECT_EQ(back.GetLevel(), -7);

    // Stored forms other programs see: unsigned as its signed pattern, float
    // widened to double, bytes as a BLOB.
    SqliteProbe probe(dir.File("t.db"));
    // The unsigned maximum 4294967295 appears as -1, and the extra digits of ratio come from the
    // widened float. Length 3 shows that the leading zero byte did not cut the payload short.
    EXPECT_EQ(
        probe.Rows(
            "SELECT skip, printf('%.15f', ratio), typeof(payload), length(payload) FROM items"),
        (std::vector<std::vector<std::string>>{{"-1", "0.550000011920929", "blob", "3"}}));
}

TEST(OrmSchema, EmptyBytesAreAnEmptyBlobNotNull) {
    TempFolder dir;
    Storage storage = MakeStorage(dir.File("t.db"));
    storage.sync_schema();
    // An empty container may hand out a null data pointer, and SQLite binds a null blob pointer as
    // NULL, which the NOT NULL payload column would refuse. The type check below also tells a
    // written empty blob from the column default, which is text.
    storage.insert(Item{});

    SqliteProbe probe(dir.File("t.db"));
    EXPECT_EQ(probe.Rows("SELECT typeof(payload), length(payload) FROM items"),
              (std::vector<std::vector<std::string>>{{"blob", "0"}}));
}

TEST(OrmSchema, RowFilledBySqliteReadsTheColumnDefaults) {
    TempFolder dir;
    Storage storage = MakeStorage(dir.File("t.db"));
    storage.sync_schema();
    // The temporary probe ends with this statement, before storage reads the row. Only the key is
    // given, so SQLite fills every other column from its declared default.
    SqliteProbe(dir.File("t.db")).Exec("INSERT INTO items(id) VALUES(5)");

    const Item row = storage.get<Item>(5);
    EXPECT_EQ(row.name, "0");  // a TEXT column with the integer DEFAULT 0
    EXPECT_EQ(row.weight, 0.5);
    EXPECT_EQ(row.ratio, 7.5f);
    EXPECT_TRUE(row.active);
    EXPECT_EQ(row.big, -1);
    EXPECT_TRUE(row.payload.empty());  // the BLOB column holds the text ''
    EXPECT_EQ(row.GetLevel(), 99);     // through the setter
}
