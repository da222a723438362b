// A small schema over every mapped field type, for the storage mapping
// tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "compat/storage_orm/storage_orm.h"

// A small schema that exercises every mapped field type, an accessor pair,
// a key given by the writer and a table-level UNIQUE constraint.
namespace orm_test {

// The member initialisers differ from the DEFAULTs in MakeStorage, for instance ratio 0 against
// 7.5 and big 0 against -1, so a value read back shows whether it came from the struct or from
// SQLite.
struct Item {
    int id = -1;
    std::string name;
    double weight = 0;
    float ratio = 0;
    bool active = false;
    unsigned int skip = 0;
    std::int64_t big = 0;
    std::vector<char> payload;

    int GetLevel() const { return level; }
    void SetLevel(int value) { level = value; }
    int level = 0;
};

// The key here is an item's id set by the writer, not a number of the table's own.
struct Label {
    int item_id = 0;
    std::string text;
};

struct Visit {
    int id = -1;
    int item_id = -1;
    std::string day;
    std::string kind;
};

// Only describes the mapping; the tables exist once sync_schema has run. The order of the
// make_table calls is the order in which missing tables are created, and the sync tests depend on
// it. Level is mapped through its accessor pair, so queries name that column as &Item::GetLevel.
// The unique entry covers the pair, so one item may have many visits on different days.
inline tw::orm::Storage MakeStorage(const std::string& path) {
    using namespace tw::orm;
    return make_storage(
        path,
        make_table<Item>("items", make_column("id", &Item::id, primary_key()),
                         make_column("name", &Item::name, default_value(0)),
                         make_column("weight", &Item::weight, default_value(0.5)),
                         make_column("ratio", &Item::ratio, default_value(7.5f)),
                         make_column("active", &Item::active, default_value(true)),
                         make_column("skip", &Item::skip, default_value(0)),
                         make_column("big", &Item::big, default_value(-1)),
                         make_column("payload", &Item::payload, default_value("")),
                         make_column("level", &Item::GetLevel, &Item::SetLevel, default_value(99))),
        make_table<Label>("labels", make_column("item_id", &Label::item_id, primary_key()),
                          make_column("text", &Label::text, default_value("it's"))),
        make_table<Visit>("visits", make_column("id", &Visit::id, primary_key()),
                          make_column("item_id", &Visit::item_id, default_value(-1)),
                          make_column("day", &Visit::day, default_value("")),
                          make_column("kind", &Visit::kind, default_value("Open")),
                          unique(&Visit::item_id, &Visit::day)));
}

}  // namespace orm_test
