// Row operations, queries and transactions of the storage mapping.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "orm_test_schema.h"
#include "sqlite_probe.h"
#include "tests/support/temp_folder.h"

using tw::test::TempFolder;

using namespace tw::orm;
using namespace orm_test;

namespace {

// Each test runs on a fresh fixture object, so it starts with its own temporary folder and an
// empty database, and no rows carry over between tests.
class OrmQuery : public ::testing::Test {
  protected:
    // The tables must exist before the first Add, so the schema is synced here and not in each
    // test.
    OrmQuery() : storage(MakeStorage(dir.File("t.db"))) { storage.sync_schema(); }

    // Fields not passed in keep the defaults of Item. The returned value is the new row id, which
    // tests use as the key for later reads.
    int Add(const std::string& name, double weight, int level = 0) {
        Item item;
        item.name = name;
        item.weight = weight;
        item.SetLevel(level);
        return storage.insert(item);
    }

    std::vector<std::string> Names(const std::vector<Item>& items) {
        std::vector<std::string> names;
        for (const Item& item : items) names.push_back(item.name);
        return names;
    }

    // Must stay declared above storage: members are built in this order, and storage takes its
    // path from dir. Destruction runs in reverse, so storage goes away before its folder does.
    TempFolder dir;
    Storage storage;
};

}  // namespace

TEST_F(OrmQuery, InsertReturnsTheRowIdAndTheLastIdIsGivenAgainAfterDelete) {
    EXPECT_EQ(Add("a", 1), 1);
    EXPECT_EQ(Add("b", 2), 2);
    // SQLite gives a plain row-id key the largest existing id plus one. With row 2 gone the
    // largest is 1, so the next insert gets 2 again. Code that keeps ids of deleted rows can
    // therefore meet a different row.
    storage.remove<Item>(2);
    EXPECT_EQ(Add("c", 3), 2);
}

TEST_F(OrmQuery, MissingKeyIsNotFound) {
    try {
        storage.get<Item>(42);
        FAIL() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_STREQ(e.what(), "Not found");
        EXPECT_EQ(e.code(), orm_errc::not_found);
    }
    // The same missing key gives an empty optional here instead of an exception.
    EXPECT_FALSE(storage.get_optional<Item>(42).has_value());
}

TEST_F(OrmQuery, SqliteErrorsCarryTheMessageAndResultText) {
    Label label;
    label.item_id = 3;
    // Naming item_id among the columns writes the chosen key 3, so repeating the same call below
    // collides with this row.
    storage.insert(label, columns(&Label::item_id, &Label::text));
    try {
        storage.insert(label, columns(&Label::item_id, &Label::text));
        FAIL() << "no exception";
    } catch (const std::system_error& e) {
        // The text has two parts: the detailed message for this failure, then the general text of
        // the result code, which std::system_error appends after a colon.
        EXPECT_STREQ(e.what(), "UNIQUE constraint failed: labels.item_id: constraint failed");
        // Error categories are compared by identity, so sqlite_category() has to return the same
        // object on each call.
        EXPECT_EQ(&e.code().category(), &sqlite_category());
        // The value is the primary result code, not an extended one such as
        // SQLITE_CONSTRAINT_UNIQUE.
        EXPECT_EQ(e.code().value(), SQLITE_CONSTRAINT);
    }
}

TEST_F(OrmQuery, UpdateWritesTheWholeRowByKeyAndIgnoresUnknownKeys) {
    const int id = Add("a", 1, 4);
    Item item = storage.get<Item>(id);
    item.name = "renamed";
    item.SetLevel(8);
    storage.update(item);
    // No row has key 99, so this update changes nothing: it neither throws nor inserts, and the
    // count below stays at 1.
    item.id = 99;
    storage.update(item);

    EXPECT_EQ(storage.count<Item>(), 1);
    const Item back = storage.get<Item>(id);
    EXPECT_EQ(back.name, "renamed");
    EXPECT_EQ(back.GetLevel(), 8);
}

TEST_F(OrmQuery, ReplaceKeepsOneRowPerKey) {
    Label label;
    label.item_id = 7;
    label.text = "first";
    storage.replace(label);
    label.text = "second";
    // The key is again 7, so this write takes the place of the first row instead of failing on the
    // duplicate.
    storage.replace(label);
    EXPECT_EQ(storage.count<Label>(), 1);
    EXPECT_EQ(storage.get<Label>(7).text, "second");
}

TEST_F(OrmQuery, InsertOrIgnoreWritesOnlyTheNamedColumns) {
    Visit visit;
    visit.item_id = 1;
    visit.day = "2024-01-02";
    visit.kind = "not written";
    // The result tells whether a row was written. The second call repeats the unique pair of
    // item_id and day and returns false without throwing; changing only the day makes a new pair,
    // which is accepted.
    EXPECT_TRUE(storage.insert_or_ignore(visit, columns(&Visit::item_id, &Visit::day)));
    EXPECT_FALSE(storage.insert_or_ignore(visit, columns(&Visit::item_id, &Visit::day)));
    visit.day = "2024-01-03";
    EXPECT_TRUE(storage.insert_or_ignore(visit, columns(&Visit::item_id, &Visit::day)));

    const std::vector<Visit> visits = storage.get_all<Visit>(order_by(&Visit::id));
    ASSERT_EQ(visits.size(), 2u);
    // kind was not among the named columns, so SQLite filled in the column default and the
    // member's own text was dropped.
    EXPECT_EQ(visits[0].kind, "Open");
}

TEST_F(OrmQuery, ValuesAreBoundNeverSpliced) {
    const std::string hostile = "x'); DROP TABLE items; --";
    Add(hostile, 1);
    Add("\"name\"", 2);

    EXPECT_EQ(Names(storage.get_all<Item>(where(c(&Item::name) == hostile))),
              std::vector<std::string>{hostile});
    // Bound, this is the plain text name, which no row holds, since the second row's value
    // includes its quote characters. Spliced in as a quoted identifier, it would compare the
    // column with itself and match both rows.
    EXPECT_EQ(storage.count<Item>(where(c(&Item::name) == "name")), 0);
    EXPECT_EQ(storage.count<Item>(
                  where(in(c(&Item::name), std::vector<std::string>{hostile, "' OR 1=1 --"}))),
              1);
    // Spliced between quotes, this value would become an expression that evaluates to x. The next
    // check finds it stored character for character.
    storage.update_all(set(assign(&Item::name, "' || 'x")), where(c(&Item::weight) == 2.0));
    EXPECT_EQ(storage.count<Item>(where(c(&Item::name) == "' || 'x")), 1);
    EXPECT_EQ(storage.count<Item>(), 2);
}

TEST_F(OrmQuery, WhereOrderLimitAndOffset) {
    Add("c", 3);
    Add("a", 1);
    Add("d", 4);
    Add("b", 2);
    using Names_ = std::vector<std::string>;
    // The extra parentheses around the expected list keep its commas from splitting the macro
    // arguments.
    EXPECT_EQ(Names(storage.get_all<Item>()),
              (Names_{"c", "a", "d", "b"}));  // row order without ORDER BY
    EXPECT_EQ(Names(storage.get_all<Item>(order_by(&Item::weight))), (Names_{"a", "b", "c", "d"}));
    EXPECT_EQ(Names(storage.get_all<Item>(order_by(c(&Item::weight)).desc())),
              (Names_{"d", "c", "b", "a"}));
    EXPECT_EQ(Names(storage.get_all<Item>(order_by(&Item::weight), limit(2, offset(1)))),
              (Names_{"b", "c"}));
    // SQLite treats a negative offset as zero, so the first two rows come back.
    EXPECT_EQ(Names(storage.get_all<Item>(order_by(&Item::weight), limit(2, offset(-5)))),
              (Names_{"a", "b"}));
    // A negative limit means no upper bound; skipping a, b and c leaves only d.
    EXPECT_EQ(Names(storage.get_all<Item>(order_by(&Item::weight), limit(-1, offset(3)))),
              (Names_{"d"}));
    EXPECT_EQ(Names(storage.get_all<Item>(where(c(&Item::weight) > 1 && !(c(&Item::name) == "c")),
                                          order_by(&Item::name))),
              (Names_{"b", "d"}));
    // Ids follow insertion order, so a (id 2) comes before d (id 3).
    EXPECT_EQ(Names(storage.get_all<Item>(where(c(&Item::weight) < 2 || c(&Item::weight) >= 4),
                                          order_by(&Item::id))),
              (Names_{"a", "d"}));
}

TEST_F(OrmQuery, RowsWithoutSomeColumnsReadThemAsNull) {
    Item item;
    item.name = "kept";
    item.weight = 2.5;
    item.big = 77;
    item.payload = {'x', 'y'};
    item.SetLevel(4);
    storage.insert(item);
    Add("other", 9);
    const std::vector<Item> rows = storage.get_all_without<Item>(
        columns(&Item::payload, &Item::GetLevel), where(c(&Item::weight) < 5));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, "kept");
    EXPECT_EQ(rows[0].weight, 2.5);
    EXPECT_EQ(rows[0].big, 77);
    EXPECT_TRUE(rows[0].payload.empty());
    // A column left out gives 0, neither the stored 4 nor the column default of 99.
    EXPECT_EQ(rows[0].GetLevel(), 0);
    // A full read by key still finds the payload, so leaving a column out affects only the
    // returned objects and not the table.
    EXPECT_EQ(storage.get<Item>(rows[0].id).payload, item.payload);
    EXPECT_THROW(storage.get_all_without<Item>(columns(&Label::text)), std::logic_error);
}

TEST_F(OrmQuery, InListBindsEveryValue) {
    const int a = Add("a", 1);
    Add("b", 2);
    const int c3 = Add("c", 3);
    EXPECT_EQ(storage.count<Item>(where(in(c(&Item::id), std::vector<int>{a, c3, 77}))), 2);
    // An empty list is accepted and matches no row.
    EXPECT_EQ(storage.count<Item>(where(in(c(&Item::id), std::vector<int>{}))), 0);
    // Many distinct statement texts still work once the statement cache is full.
    for (int size = 1; size < 300; ++size)
        ASSERT_EQ(storage.count<Item>(where(in(c(&Item::id), std::vector<int>(size, a)))), 1);
}

TEST_F(OrmQuery, SelectsColumnsCountsAndGroups) {
    Add("x", 0.5, 1);
    Add("x", 1.5, 1);
    Add("y", 2.5, 2);
    Add("y", -3.5, 2);

    EXPECT_EQ(storage.select(count(c(&Item::id)), where(c(&Item::GetLevel) == 2)),
              std::vector<int>{2});
    // Ascending weights are -3.5, 0.5, 1.5 and 2.5, which gives y, x, x, y. A single expression
    // yields plain values, while columns(...) below yields tuples.
    EXPECT_EQ(storage.select(c(&Item::name), order_by(&Item::weight)),
              (std::vector<std::string>{"y", "x", "x", "y"}));

    // The filter applies before grouping, so the y row with weight -3.5 is not counted and y keeps
    // one row.
    auto per_name =
        storage.select(columns(&Item::name, count(c(&Item::id)), c(&Item::weight) * 2),
                       where(c(&Item::weight) > 0), group_by(&Item::name), order_by(&Item::name));
    ASSERT_EQ(per_name.size(), 2u);
    EXPECT_EQ(std::get<0>(per_name[0]), "x");
    EXPECT_EQ(std::get<1>(per_name[0]), 2);
    EXPECT_EQ(std::get<1>(per_name[1]), 1);
    // Only y is checked for this column: its group has a single row, so the value is 2.5 * 2. In
    // the x group SQLite may take the weight from either row.
    EXPECT_EQ(std::get<2>(per_name[1]), 5.0);

    // An aliased bucket expression grouped and ordered by its alias.
    auto bucket = as("a", abs(cast<std::int64_t>(c(&Item::weight) / 2)) * 2);
    // Halved weights 0.25, 0.75, 1.25 and -1.75 are cut toward zero to 0, 0, 1 and -1; abs and
    // doubling turn them into 0, 0, 2 and 2. That makes two buckets of two rows, the larger first.
    auto buckets = storage.select(columns(bucket, count(c(&Item::id))), group_by(bucket),
                                  order_by(bucket).desc());
    EXPECT_EQ(buckets, (std::vector<std::tuple<std::int64_t, int>>{{2, 2}, {0, 2}}));
}

TEST_F(OrmQuery, UpdateAllAndRemoveAllTouchOnlyMatchingRows) {
    Add("a", 1, 1);
    Add("b", 2, 1);
    Add("c", 3, 2);
    // The condition tests the same column that is being assigned. It is judged on the old values,
    // so a and b match and c is left alone.
    storage.update_all(set(assign(&Item::GetLevel, 9), assign(&Item::name, "z")),
                       where(c(&Item::GetLevel) == 1));
    EXPECT_EQ(storage.count<Item>(where(c(&Item::GetLevel) == 9 && c(&Item::name) == "z")), 2);
    // The count query in between does not disturb this number, which still belongs to the update.
    EXPECT_EQ(storage.changes(), 2);
    storage.remove_all<Item>(where(c(&Item::GetLevel) == 9));
    EXPECT_EQ(Names(storage.get_all<Item>()), std::vector<std::string>{"c"});
}

TEST_F(OrmQuery, TransactionCommitsOnlyWhenTheFunctionReturnsTrue) {
    struct Case {
        const char* name;
        bool result;
        bool throws;
        int rows_after;
    };
    const Case cases[] = {
        {"commit", true, false, 1}, {"rollback", false, false, 0}, {"exception", true, true, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one database, so the row committed by the first case has to be cleared
        // before the next one.
        storage.remove_all<Item>();
        bool returned = false;
        auto run = [&] {
            // When the function throws, the exception passes through transaction() and this
            // assignment never happens, so returned keeps its false.
            returned = storage.transaction([&] {
                Add("inside", 1);
                if (c.throws) throw std::runtime_error("boom");
                return c.result;
            });
        };
        if (c.throws)
            EXPECT_THROW(run(), std::runtime_error);
        else
            run();
        EXPECT_EQ(returned, c.result && !c.throws);
        EXPECT_FALSE(storage.in_transaction());
        EXPECT_EQ(storage.count<Item>(), c.rows_after);
    }
}

TEST_F(OrmQuery, TransactionGuardRollsBackUnlessCommitted) {
    {
        // The inner braces end the guard's life without a commit, and its destructor rolls the
        // insert back before the count runs.
        Transaction transaction(storage);
        Add("dropped", 1);
    }
    EXPECT_EQ(storage.count<Item>(), 0);
    {
        Transaction transaction(storage);
        Add("kept", 1);
        // After a commit, leaving the scope no longer undoes the insert.
        transaction.commit();
    }
    EXPECT_EQ(Names(storage.get_all<Item>()), std::vector<std::string>{"kept"});
}

TEST_F(OrmQuery, UnmappedMembersAreRejectedBeforeAnySql) {
    struct Unmapped {
        int value = 0;
    };
    // The failure is a std::logic_error, unlike errors reported by SQLite, which arrive as
    // std::system_error. A member of an undeclared type is refused in a condition just as the type
    // itself is refused as a row.
    EXPECT_THROW(storage.count<Item>(where(c(&Unmapped::value) == 1)), std::logic_error);
    EXPECT_THROW(storage.get_all<Unmapped>(), std::logic_error);
}
