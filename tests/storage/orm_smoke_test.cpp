/*
 * Takes one item through the mapping on an in-memory database: sync, insert, filtered read,
 * grouping, update, count and delete, with the id returned by the first insert carried into the
 * later steps.
 */
#include <gtest/gtest.h>

#include "orm_test_schema.h"

using namespace tw::orm;
using namespace orm_test;

TEST(OrmSmoke, Compiles) {
    Storage storage = MakeStorage(":memory:");
    storage.sync_schema();
    Item item;
    item.name = "a";
    int id = storage.insert(item);
    auto rows = storage.get_all<Item>(where(c(&Item::name) == "a" && c(&Item::GetLevel) >= 0), order_by(&Item::id).desc(), limit(3, offset(0)));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, id);
    auto bucket = as("a", abs(cast<std::int64_t>(c(&Item::weight) / 2)) * 2);
    auto groups = storage.select(columns(bucket, count(c(&Item::id))), group_by(bucket), order_by(bucket));
    ASSERT_EQ(groups.size(), 1u);
    storage.update_all(set(assign(&Item::name, "b")), where(c(&Item::id) == id));
    EXPECT_EQ(storage.get<Item>(id).name, "b");
    EXPECT_EQ(storage.count<Item>(where(in(c(&Item::id), std::vector<int>{id, 5}))), 1);
    Visit v; v.item_id = id; v.day = "x";
    EXPECT_TRUE(storage.insert_or_ignore(v, columns(&Visit::item_id, &Visit::day)));
    // The second call repeats the item_id and day pair, which the UNIQUE constraint of visits
    // refuses, so it reports false instead of throwing.
    EXPECT_FALSE(storage.insert_or_ignore(v, columns(&Visit::item_id, &Visit::day)));
    storage.remove<Item>(id);
    storage.remove_all<Visit>();
}
