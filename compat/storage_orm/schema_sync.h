// Bringing a database file's tables to the declared schema without losing
// rows: creating, adding columns and rebuilding tables as needed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "connection.h"
#include "table.h"

namespace tw::orm {

enum class SyncResult { already_in_sync, new_table_created, new_columns_added, table_rebuilt };

// One column as the database file declares it (PRAGMA table_xinfo).
struct TableColumnInfo {
    int cid = 0;
    std::string name;
    std::string type;
    bool not_null = false;
    std::optional<std::string> default_sql;
    int primary_key = 0;  // position within the key, 0 when not part of it
    int hidden = 0;
};

bool table_exists(Connection& connection, const std::string& table);
std::vector<TableColumnInfo> table_columns(Connection& connection, const std::string& table);

// Brings one table of the file to the declared schema without losing data:
// - a missing table is created;
// - declared columns missing from the file are added (each has a DEFAULT,
//   which the existing rows then hold);
// - columns the file has beyond the declaration are kept with their data; one
//   that is NOT NULL without a DEFAULT (it would make every insert fail) is
//   kept as a nullable column;
// - a column whose NOT NULL, DEFAULT presence or key role differs, a missing
//   key column, a missing UNIQUE constraint or a blocking extra column makes
//   the table be rebuilt: a new table is created, the columns present in both
//   tables and the extra columns are copied, the old table dropped and the
//   new one renamed, all in one savepoint. A table with UNIQUE constraints
//   keeps the first (lowest rowid) of any duplicate rows.
// Declared types and default values are not compared, but for the key: a
// key of another type than declared makes the table be rebuilt.
SyncResult sync_table(Connection& connection, const TableBase& table);

}  // namespace tw::orm
