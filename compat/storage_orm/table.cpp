/*
 * Generates the SQL text for one mapped table. The derived table calls complete once its columns
 * are in place, and that builds the fixed statements which the accessors later return; the other
 * builders assemble text on each call. Placeholders follow the same column order as the bind
 * functions, so the two must change together.
 */
#include "table.h"

#include <algorithm>
#include <stdexcept>

namespace tw::orm {

// Doubles embedded quotes so that a name cannot end its own quoting: a"b becomes "a""b".
std::string quote_identifier(const std::string& name) {
    std::string quoted = "\"";
    for (char ch : name) {
        quoted += ch;
        if (ch == '"') quoted += '"';
    }
    return quoted + "\"";
}

// The type and the default literal are pasted in as raw SQL, so a text default must already carry
// its own quotes.
std::string ColumnSchema::definition() const {
    std::string sql = quote_identifier(name) + " " + sql_type;
    if (primary_key) sql += " PRIMARY KEY";
    if (default_literal) sql += " DEFAULT " + *default_literal;
    return sql + " NOT NULL";
}

// The statements stay empty here, because the column accessors are virtual and the derived object
// does not exist yet.
TableBase::TableBase(std::string name, std::type_index row_type)
    : name_(std::move(name)), row_type_(row_type) {}

namespace {

std::string joined_names(const TableBase& table, const std::vector<int>& columns) {
    std::string sql;
    for (int index : columns) {
        if (!sql.empty()) sql += ", ";
        sql += quote_identifier(table.column(index).name);
    }
    return sql;
}

// A count of 3 gives "?, ?, ?", and zero gives an empty string.
std::string placeholders(std::size_t count) {
    std::string sql;
    for (std::size_t i = 0; i < count; ++i) sql += i ? ", ?" : "?";
    return sql;
}

}  // namespace

void TableBase::complete(const std::vector<UniqueConstraint>& uniques) {
    std::vector<int> every_column;
    std::vector<int> non_key;
    for (std::size_t i = 0; i < column_count(); ++i) {
        every_column.push_back(static_cast<int>(i));
        if (column(i).primary_key) {
            // The index starts at -1, so a value of zero or more means an earlier column already
            // claimed the key.
            if (primary_key_index_ >= 0)
                throw std::logic_error("table " + name_ + " declares two primary keys");
            primary_key_index_ = static_cast<int>(i);
        } else {
            non_key.push_back(static_cast<int>(i));
        }
    }
    for (const UniqueConstraint& constraint : uniques) {
        std::vector<std::string> names;
        for (const MemberKey& key : constraint.members) {
            int index = find_column(key);
            if (index < 0)
                throw std::logic_error("UNIQUE constraint of table " + name_ +
                                       " names an unmapped member");
            names.push_back(column(index).name);
        }
        uniques_.push_back(std::move(names));
    }

    const std::string table = quote_identifier(name_);
    select_sql_ = "SELECT " + joined_names(*this, every_column) + " FROM " + table;
    insert_sql_ = insert_sql(non_key, "");
    replace_sql_ = "REPLACE INTO " + table + " (" + joined_names(*this, every_column) +
                   ") VALUES (" + placeholders(every_column.size()) + ")";
    // Without a key, both the WHERE text and the UPDATE text stay empty.
    if (primary_key_index_ >= 0) {
        where_key_sql_ = " WHERE " + quote_identifier(column(primary_key_index_).name) + " = ?";
        std::string assignments;
        for (int index : non_key) {
            if (!assignments.empty()) assignments += ", ";
            assignments += quote_identifier(column(index).name) + " = ?";
        }
        // A table holding only its key has nothing to set, so its UPDATE stays empty. Otherwise
        // the key's placeholder comes last, at the index that bind_all_but_key returns.
        if (!assignments.empty())
            update_sql_ = "UPDATE " + table + " SET " + assignments + where_key_sql_;
    }
}

std::string TableBase::insert_sql(const std::vector<int>& columns,
                                  const std::string& conflict) const {
    std::string sql = "INSERT " + (conflict.empty() ? std::string() : conflict + " ") + "INTO " +
                      quote_identifier(name_);
    // SQLite accepts no empty column list, so a table with only a key column inserts a row through
    // DEFAULT VALUES.
    if (columns.empty()) return sql + " DEFAULT VALUES";
    return sql + " (" + joined_names(*this, columns) + ") VALUES (" + placeholders(columns.size()) +
           ")";
}

// Skipped columns keep their position in the result, so readers that go by index still line up:
// leaving out index 1 of a, b, c selects "a", NULL, "c".
std::string TableBase::select_sql_without(const std::vector<int>& columns) const {
    std::string sql = "SELECT ";
    for (std::size_t i = 0; i < column_count(); ++i) {
        if (i) sql += ", ";
        const bool skipped =
            std::find(columns.begin(), columns.end(), static_cast<int>(i)) != columns.end();
        sql += skipped ? std::string("NULL") : quote_identifier(column(i).name);
    }
    return sql + " FROM " + quote_identifier(name_);
}

// The name is a parameter, so the same layout can be created under a name other than the table's
// own.
std::string TableBase::create_sql(const std::string& table_name) const {
    std::string sql = "CREATE TABLE " + quote_identifier(table_name) + " (";
    for (std::size_t i = 0; i < column_count(); ++i) {
        if (i) sql += ", ";
        sql += column(i).definition();
    }
    for (const std::vector<std::string>& names : uniques_) {
        sql += ", UNIQUE (";
        for (std::size_t i = 0; i < names.size(); ++i)
            sql += (i ? ", " : "") + quote_identifier(names[i]);
        sql += ")";
    }
    return sql + ")";
}

}  // namespace tw::orm
