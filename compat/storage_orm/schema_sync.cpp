/*
 * Brings one table of the database file to its declaration by the least change that suffices:
 * create it, add columns, or rebuild it through a second table. sync_table reads the file's
 * columns once, notes which declared ones are missing and whether some difference calls for a
 * rebuild, and then takes a single path. A rebuild wins over adding columns, since the new table
 * is made from the declaration and has them already. The rebuild works from the same column list,
 * so the table must not change in between.
 */
#include "schema_sync.h"

#include <algorithm>
#include <cctype>

namespace tw::orm {
namespace {

// The pointer leads into the given vector and is valid only while that vector lives unchanged.
const TableColumnInfo* find_file_column(const std::vector<TableColumnInfo>& columns,
                                        const std::string& name) {
    for (const TableColumnInfo& column : columns)
        if (column.name == name) return &column;
    return nullptr;
}

bool same_type_name(const std::string& a, const std::string& b) {
    // Taking unsigned char keeps toupper defined for bytes above 127. The four-iterator form also
    // compares lengths, so INT does not match INTEGER.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
        return std::toupper(x) == std::toupper(y);
    });
}

// The type of a key column counts: only a key declared exactly INTEGER is the
// row id that an insert without the key fills in; under a key of another
// type every insert of this program would fail on the key's NOT NULL.
bool same_attributes(const ColumnSchema& declared, const TableColumnInfo& file) {
    // A declared column must be NOT NULL in the file, whatever else agrees. Defaults are compared
    // by presence only, so DEFAULT 0 in the file matches a declared DEFAULT 1. A generated or
    // hidden column never matches.
    return file.not_null && file.default_sql.has_value() == declared.default_literal.has_value() &&
           (file.primary_key > 0) == declared.primary_key && file.hidden == 0 &&
           (!declared.primary_key || same_type_name(file.type, declared.sql_type));
}

bool declared(const TableBase& table, const std::string& name) {
    for (std::size_t i = 0; i < table.column_count(); ++i)
        if (table.column(i).name == name) return true;
    return false;
}

bool has_unique_constraint(Connection& connection, const std::string& table,
                           const std::vector<std::string>& names) {
    PreparedStatement indexes(connection.handle(),
                              "SELECT name, \"unique\", origin FROM pragma_index_list(?)");
    indexes.bind_text(1, table);
    while (indexes.step()) {
        // Origin "u" marks an index that comes from a UNIQUE constraint; one made by CREATE UNIQUE
        // INDEX has origin "c" and does not count.
        if (indexes.column_int(1) != 1 || indexes.column_text(2) != "u") continue;
        PreparedStatement columns(connection.handle(),
                                  "SELECT name FROM pragma_index_info(?) ORDER BY seqno");
        columns.bind_text(1, indexes.column_text(0));
        std::vector<std::string> indexed;
        while (columns.step()) indexed.push_back(columns.column_text(0));
        // Column order matters: a constraint on (a, b) does not satisfy a declared (b, a).
        if (indexed == names) return true;
    }
    return false;
}

// A declared type as the file gives it is reused only when it is plain
// type-name text.
bool plain_type(const std::string& type) {
    return std::all_of(type.begin(), type.end(), [](unsigned char ch) {
        return std::isalnum(ch) || ch == ' ' || ch == '_' || ch == '(' || ch == ')' || ch == ',' ||
               ch == '+' || ch == '-';
    });
}

// An extra column of the file as it is re-declared in a rebuilt table. NOT
// NULL without a DEFAULT would make every insert of this program fail, so
// such a column comes back nullable, with its data.
std::string extra_column_definition(const TableColumnInfo& column) {
    std::string sql = quote_identifier(column.name);
    if (!column.type.empty() && plain_type(column.type)) sql += " " + column.type;
    // The default is already SQL text, so it goes in unquoted. A column note TEXT NOT NULL DEFAULT
    // 'x' keeps all three parts, while note TEXT NOT NULL becomes just "note" TEXT.
    if (column.default_sql) sql += " DEFAULT " + *column.default_sql;
    if (column.not_null && column.default_sql) sql += " NOT NULL";
    return sql;
}

bool blocks_inserts(const TableColumnInfo& extra) {
    // SQLite computes generated columns itself, so they need no value from an insert.
    return extra.not_null && !extra.default_sql && extra.hidden == 0;
}

std::string free_backup_name(Connection& connection, const std::string& table) {
    // For a table t the names tried are t_backup, t_backup1, t_backup2 and so on, until one is not
    // taken by a table in the file.
    std::string name = table + "_backup";
    for (int suffix = 1; table_exists(connection, name); ++suffix)
        name = table + "_backup" + std::to_string(suffix);
    return name;
}

void rebuild(Connection& connection, const TableBase& table,
             const std::vector<TableColumnInfo>& file_columns) {
    // Holds declared and extra columns alike. A declared column missing from the file is not in it
    // and takes its DEFAULT in the new table.
    std::vector<std::string> copied;
    std::vector<std::string> kept_extra_definitions;
    for (const TableColumnInfo& column : file_columns) {
        if (column.hidden != 0) continue;  // generated values are derived, not data
        copied.push_back(column.name);
        if (!declared(table, column.name))
            kept_extra_definitions.push_back(extra_column_definition(column));
    }

    const std::string backup = free_backup_name(connection, table.name());
    std::string create = table.create_sql(backup);
    if (!kept_extra_definitions.empty()) {
        // This relies on create_sql ending in that parenthesis, which is put back after the extra
        // definitions.
        create.pop_back();  // the closing parenthesis
        for (const std::string& definition : kept_extra_definitions) create += ", " + definition;
        create += ")";
    }
    std::string names;
    for (const std::string& name : copied)
        names += (names.empty() ? "" : ", ") + quote_identifier(name);
    // With UNIQUE constraints, rows are read by ascending rowid and a later duplicate is ignored:
    // of rowids 3 and 7 with equal values, 3 stays. Without them a plain INSERT is used, so a
    // refused row fails the rebuild.
    const bool deduplicate = !table.unique_constraints().empty();
    const std::string copy = std::string(deduplicate ? "INSERT OR IGNORE INTO " : "INSERT INTO ") +
                             quote_identifier(backup) + " (" + names + ") SELECT " + names +
                             " FROM " + quote_identifier(table.name()) +
                             (deduplicate ? " ORDER BY _rowid_" : "");

    // A savepoint can nest inside a transaction or savepoint the caller has open, where BEGIN
    // would fail.
    connection.execute("SAVEPOINT tw_orm_rebuild");
    try {
        connection.execute(create);
        if (!copied.empty()) connection.execute(copy);
        // The old table must go before the rename, which needs its name to be free.
        connection.execute("DROP TABLE " + quote_identifier(table.name()));
        connection.execute("ALTER TABLE " + quote_identifier(backup) + " RENAME TO " +
                           quote_identifier(table.name()));
        connection.execute("RELEASE tw_orm_rebuild");
    } catch (...) {
        // ROLLBACK TO undoes the work but leaves the savepoint open; RELEASE then removes it.
        connection.execute("ROLLBACK TO tw_orm_rebuild");
        connection.execute("RELEASE tw_orm_rebuild");
        throw;
    }
}

}  // namespace

bool table_exists(Connection& connection, const std::string& table) {
    PreparedStatement query(connection.handle(),
                            "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?");
    query.bind_text(1, table);
    return query.step() && query.column_int(0) > 0;
}

std::vector<TableColumnInfo> table_columns(Connection& connection, const std::string& table) {
    PreparedStatement query(
        connection.handle(),
        "SELECT cid, name, type, \"notnull\", dflt_value, pk, hidden FROM pragma_table_xinfo(?)");
    query.bind_text(1, table);
    std::vector<TableColumnInfo> columns;
    while (query.step()) {
        TableColumnInfo column;
        column.cid = query.column_int(0);
        column.name = query.column_text(1);
        column.type = query.column_text(2);
        column.not_null = query.column_int(3) != 0;
        // column_text reads NULL as empty text, so this check is what keeps a column without a
        // DEFAULT recognisable.
        if (!query.column_is_null(4)) column.default_sql = query.column_text(4);
        column.primary_key = query.column_int(5);
        column.hidden = query.column_int(6);
        columns.push_back(std::move(column));
    }
    return columns;
}

SyncResult sync_table(Connection& connection, const TableBase& table) {
    if (!table_exists(connection, table.name())) {
        connection.execute(table.create_sql(table.name()));
        return SyncResult::new_table_created;
    }

    const std::vector<TableColumnInfo> file_columns = table_columns(connection, table.name());
    bool needs_rebuild = false;
    std::vector<const ColumnSchema*> missing;
    for (std::size_t i = 0; i < table.column_count(); ++i) {
        const ColumnSchema& column = table.column(i);
        const TableColumnInfo* file_column = find_file_column(file_columns, column.name);
        if (!file_column) {
            missing.push_back(&column);
            needs_rebuild = needs_rebuild || column.primary_key;  // a key cannot be added
        } else if (!same_attributes(column, *file_column)) {
            needs_rebuild = true;
        }
    }
    for (const TableColumnInfo& file_column : file_columns)
        if (!declared(table, file_column.name) && blocks_inserts(file_column)) needs_rebuild = true;
    // ADD COLUMN cannot bring in a UNIQUE constraint, so a missing one forces the rebuild.
    for (const std::vector<std::string>& names : table.unique_constraints())
        if (!has_unique_constraint(connection, table.name(), names)) needs_rebuild = true;

    if (needs_rebuild) {
        rebuild(connection, table, file_columns);
        return SyncResult::table_rebuilt;
    }
    if (missing.empty()) return SyncResult::already_in_sync;
    // Each column is its own statement. Undoing the earlier ones when a later one fails is left to
    // a savepoint of the caller, as in Storage::sync_schema.
    for (const ColumnSchema* column : missing)
        connection.execute("ALTER TABLE " + quote_identifier(table.name()) + " ADD COLUMN " +
                           column->definition());
    return SyncResult::new_columns_added;
}

}  // namespace tw::orm
