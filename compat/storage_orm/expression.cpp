/*
 * Builds the nodes of SQL expression trees and folds a query's clauses into one QueryParts, in the
 * order they are passed. Finished nodes are const and shared, so one subtree can serve several
 * expressions.
 */
#include "clauses.h"

namespace tw::orm {

NodePtr column_node(const MemberKey& key) {
    auto node = std::make_shared<SqlNode>();
    node->kind = SqlNode::Kind::Column;
    node->column = key;
    return node;
}

NodePtr value_node(Value value) {
    auto node = std::make_shared<SqlNode>();
    node->kind = SqlNode::Kind::Value;
    node->value = std::move(value);
    return node;
}

NodePtr make_node(SqlNode::Kind kind, std::string text, std::vector<NodePtr> args) {
    auto node = std::make_shared<SqlNode>();
    node->kind = kind;
    node->text = std::move(text);
    node->args = std::move(args);
    return node;
}

namespace detail {

void add_clause(QueryParts& parts, const WhereClause& clause) {
    // Conditions accumulate to the left: a, b, then c gives (a AND b) AND c, and the first is
    // taken as it is.
    parts.where = parts.where
                      ? make_node(SqlNode::Kind::Infix, "AND", {parts.where, clause.condition})
                      : clause.condition;
}

void add_clause(QueryParts& parts, const OrderByClause& clause) {
    parts.order_by.insert(parts.order_by.end(), clause.terms.begin(), clause.terms.end());
}

void add_clause(QueryParts& parts, const GroupByClause& clause) {
    parts.group_by.insert(parts.group_by.end(), clause.expressions.begin(),
                          clause.expressions.end());
}

void add_clause(QueryParts& parts, const LimitClause& clause) {
    // The last limit replaces the earlier one whole: limit(10, offset(5)) followed by limit(3)
    // leaves no offset.
    parts.limit = clause;
}

}  // namespace detail

}  // namespace tw::orm
