/*
 * Turns expression trees into SQL text by walking them recursively and appending to one string. A
 * value is written as "?" and stored in the same step, so the nth "?" belongs to the nth stored
 * value. Text only grows at the end, so callers must write the parts in statement order. Columns
 * are looked up through the resolver, and the tables met on the way are remembered for building a
 * FROM list.
 */
#include "sql_writer.h"

#include <algorithm>

#include "table.h"

namespace tw::orm {

void SqlWriter::identifier(const std::string& name) {
    sql_ += quote_identifier(name);
}

void SqlWriter::parameter(Value value) {
    sql_ += '?';
    parameters_.push_back(std::move(value));
}

void SqlWriter::column(const MemberKey& key) {
    ColumnLocation location = resolver_.locate(key);
    // Each table is listed once, at the place of its first use.
    if (std::find(tables_.begin(), tables_.end(), *location.table) == tables_.end())
        tables_.push_back(*location.table);
    identifier(*location.column);
}

void SqlWriter::expression(const SqlNode& node) {
    switch (node.kind) {
        case SqlNode::Kind::Column:
            column(node.column);
            break;
        case SqlNode::Kind::Value:
            parameter(node.value);
            break;
        case SqlNode::Kind::Prefix:
            sql_ += node.text + " (";
            expression(*node.args[0]);
            sql_ += ')';
            break;
        case SqlNode::Kind::Infix:
            // The parentheses make the tree's shape decide the grouping, not SQL precedence: an
            // AND over an OR comes out as (("a" OR "b") AND "c").
            sql_ += '(';
            expression(*node.args[0]);
            sql_ += ' ' + node.text + ' ';
            expression(*node.args[1]);
            sql_ += ')';
            break;
        case SqlNode::Kind::Call:
            sql_ += node.text + '(';
            for (std::size_t i = 0; i < node.args.size(); ++i) {
                if (i) sql_ += ", ";
                expression(*node.args[i]);
            }
            sql_ += ')';
            break;
        case SqlNode::Kind::Cast:
            sql_ += "CAST(";
            expression(*node.args[0]);
            sql_ += " AS " + node.text + ')';
            break;
        case SqlNode::Kind::In:
            sql_ += '(';
            expression(*node.args[0]);
            sql_ += " IN (";
            // args[0] is the tested operand and the list starts at 1, so a column with two values
            // gives ("x" IN (?, ?)). With no further args the list is empty, which SQLite accepts
            // and evaluates as false.
            for (std::size_t i = 1; i < node.args.size(); ++i) {
                if (i > 1) sql_ += ", ";
                expression(*node.args[i]);
            }
            sql_ += "))";
            break;
        case SqlNode::Kind::Alias:
            identifier(node.text);
            break;
    }
}

void SqlWriter::select_item(const SqlNode& node) {
    if (node.kind != SqlNode::Kind::Alias) {
        expression(node);
        return;
    }
    expression(*node.args[0]);
    sql_ += " AS ";
    identifier(node.text);
}

void SqlWriter::clauses(const QueryParts& parts) {
    if (parts.where) {
        sql_ += " WHERE ";
        expression(*parts.where);
    }
    for (std::size_t i = 0; i < parts.group_by.size(); ++i) {
        // The keyword is written together with the first item, so an empty list leaves no trace in
        // the text.
        sql_ += i ? ", " : " GROUP BY ";
        expression(*parts.group_by[i]);
    }
    for (std::size_t i = 0; i < parts.order_by.size(); ++i) {
        sql_ += i ? ", " : " ORDER BY ";
        expression(*parts.order_by[i].expression);
        if (parts.order_by[i].descending) sql_ += " DESC";
    }
    if (parts.limit) {
        sql_ += " LIMIT ";
        parameter(parts.limit->count);
        // OFFSET is only valid after LIMIT, hence the nesting. A limit of 10 with offset 20 adds
        // "LIMIT ? OFFSET ?" and the values 10 and 20, in that order.
        if (parts.limit->offset) {
            sql_ += " OFFSET ";
            parameter(*parts.limit->offset);
        }
    }
}

}  // namespace tw::orm
