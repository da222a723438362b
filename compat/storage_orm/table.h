// A mapped table: its name, columns and constraints, and the SQL of its
// whole-row statements, for one record type.
#pragma once

#include <memory>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "column.h"

namespace tw::orm {

// A table-level UNIQUE constraint over the columns of the given members.
struct UniqueConstraint {
    std::vector<MemberKey> members;
};
template <class... P>
UniqueConstraint unique(P... members) {
    return {{member_key(members)...}};
}

// The record-independent side of a table: its name, columns, constraints
// and the SQL texts of its whole-row statements. Every statement names its
// columns, because older files hold them in another physical order.
class TableBase {
  public:
    TableBase(std::string name, std::type_index row_type);
    virtual ~TableBase() = default;
    TableBase(TableBase&&) = default;
    TableBase& operator=(TableBase&&) = default;

    const std::string& name() const { return name_; }
    std::type_index row_type() const { return row_type_; }
    virtual std::size_t column_count() const = 0;
    virtual const ColumnSchema& column(std::size_t index) const = 0;
    // Index of the column bound to the member, or -1.
    virtual int find_column(const MemberKey& key) const = 0;
    int primary_key_index() const { return primary_key_index_; }
    const std::vector<std::vector<std::string>>& unique_constraints() const { return uniques_; }

    // CREATE TABLE under the given name with every column and constraint.
    std::string create_sql(const std::string& table_name) const;

    const std::string& select_sql() const { return select_sql_; }    // SELECT all columns FROM t
    const std::string& insert_sql() const { return insert_sql_; }    // all but the key
    const std::string& replace_sql() const { return replace_sql_; }  // REPLACE with every column
    const std::string& update_sql() const { return update_sql_; }    // all but the key, by key
    const std::string& where_key_sql() const { return where_key_sql_; }  // " WHERE "key" = ?"

    // An INSERT naming the given columns, with an optional conflict clause
    // ("OR IGNORE", "OR REPLACE").
    std::string insert_sql(const std::vector<int>& columns, const std::string& conflict) const;
    // select_sql() with NULL selected in place of the given columns, so that
    // their values are never read from the file.
    std::string select_sql_without(const std::vector<int>& columns) const;

  protected:
    // Called once the columns are in place.
    void complete(const std::vector<UniqueConstraint>& uniques);

  private:
    std::string name_;
    std::type_index row_type_;
    int primary_key_index_ = -1;
    std::vector<std::vector<std::string>> uniques_;
    std::string select_sql_;
    std::string insert_sql_;
    std::string replace_sql_;
    std::string update_sql_;
    std::string where_key_sql_;
};

std::string quote_identifier(const std::string& name);

template <class T>
class Table final : public TableBase {
  public:
    Table(std::string name, std::vector<std::unique_ptr<Column<T>>> columns,
          const std::vector<UniqueConstraint>& uniques)
        : TableBase(std::move(name), typeid(T)), columns_(std::move(columns)) {
        complete(uniques);
    }

    std::size_t column_count() const override { return columns_.size(); }
    const ColumnSchema& column(std::size_t index) const override { return *columns_[index]; }
    int find_column(const MemberKey& key) const override {
        for (std::size_t i = 0; i < columns_.size(); ++i)
            if (columns_[i]->refers_to(key)) return static_cast<int>(i);
        return -1;
    }
    const Column<T>& typed_column(std::size_t index) const { return *columns_[index]; }

    // Binds the columns in order from parameter 1; returns the next index.
    int bind_columns(Statement& statement, const T& row, const std::vector<int>& columns) const {
        int parameter = 1;
        for (int index : columns) columns_[index]->bind(statement, parameter++, row);
        return parameter;
    }
    int bind_all_but_key(Statement& statement, const T& row) const {
        int parameter = 1;
        for (std::size_t i = 0; i < columns_.size(); ++i)
            if (static_cast<int>(i) != primary_key_index())
                columns_[i]->bind(statement, parameter++, row);
        return parameter;
    }
    void bind_every_column(Statement& statement, const T& row) const {
        for (std::size_t i = 0; i < columns_.size(); ++i)
            columns_[i]->bind(statement, static_cast<int>(i) + 1, row);
    }
    // Reads a row selected with select_sql().
    T read_row(const Statement& statement) const {
        T row{};
        for (std::size_t i = 0; i < columns_.size(); ++i)
            columns_[i]->read(statement, static_cast<int>(i), row);
        return row;
    }

  private:
    std::vector<std::unique_ptr<Column<T>>> columns_;
};

namespace detail {

template <class T>
void add_table_part(std::vector<std::unique_ptr<Column<T>>>& columns,
                    std::vector<UniqueConstraint>&, std::unique_ptr<Column<T>> column) {
    columns.push_back(std::move(column));
}

template <class T>
void add_table_part(std::vector<std::unique_ptr<Column<T>>>&,
                    std::vector<UniqueConstraint>& uniques, UniqueConstraint constraint) {
    uniques.push_back(std::move(constraint));
}

}  // namespace detail

// Declares a table of records T: columns in order, then table constraints.
template <class T, class... Parts>
Table<T> make_table(std::string name, Parts... parts) {
    std::vector<std::unique_ptr<Column<T>>> columns;
    std::vector<UniqueConstraint> uniques;
    (detail::add_table_part<T>(columns, uniques, std::move(parts)), ...);
    return Table<T>(std::move(name), std::move(columns), uniques);
}

}  // namespace tw::orm
