// Writing the text of one SQL statement from expression trees and clauses,
// with the values to bind to its parameters in order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "clauses.h"

namespace tw::orm {

struct ColumnLocation {
    const std::string* table;
    const std::string* column;
};

// Maps a member to the table and column it is bound to.
class ColumnResolver {
  public:
    // Throws std::logic_error for a member no table maps.
    virtual ColumnLocation locate(const MemberKey& key) const = 0;

  protected:
    ~ColumnResolver() = default;
};

// Builds the text of one statement and the values bound to its "?"s, in
// order. Identifiers are double-quoted.
class SqlWriter {
  public:
    explicit SqlWriter(const ColumnResolver& resolver) : resolver_(resolver) {}

    void text(std::string_view sql) { sql_ += sql; }
    void identifier(const std::string& name);
    void parameter(Value value);
    void column(const MemberKey& key);
    void expression(const SqlNode& node);
    // An aliased expression is written as "x AS alias" here, by name elsewhere.
    void select_item(const SqlNode& node);
    // [WHERE ...] [GROUP BY ...] [ORDER BY ...] [LIMIT ? [OFFSET ?]]
    void clauses(const QueryParts& parts);

    const std::string& sql() const { return sql_; }
    const std::vector<Value>& parameters() const { return parameters_; }
    // Tables whose columns were written, in order of first use.
    const std::vector<std::string>& tables() const { return tables_; }

  private:
    const ColumnResolver& resolver_;
    std::string sql_;
    std::vector<Value> parameters_;
    std::vector<std::string> tables_;
};

}  // namespace tw::orm
