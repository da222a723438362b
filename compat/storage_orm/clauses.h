// The clauses of a query (where, order by, group by, limit, offset, column
// lists and assignments) as plain values that the statement writer turns into
// SQL. No SQLite calls here.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "expression.h"

namespace tw::orm {

struct WhereClause {
    NodePtr condition;
};
template <class X>
WhereClause where(const X& condition) {
    return {to_node(condition)};
}

struct OrderTerm {
    NodePtr expression;
    bool descending = false;
};
struct OrderByClause {
    std::vector<OrderTerm> terms;
    OrderByClause desc() const {
        OrderByClause copy = *this;
        copy.terms.back().descending = true;
        return copy;
    }
};
// ORDER BY an expression or a member's column, ascending unless .desc().
template <class X>
OrderByClause order_by(const X& expression) {
    return {{{to_node(expression), false}}};
}

struct GroupByClause {
    std::vector<NodePtr> expressions;
};
template <class... X>
GroupByClause group_by(const X&... expressions) {
    return {{to_node(expressions)...}};
}

struct OffsetClause {
    std::int64_t value;
};
inline OffsetClause offset(std::int64_t value) {
    return {value};
}

// LIMIT n [OFFSET m]; a negative limit means no limit and SQLite treats a
// negative offset as 0.
struct LimitClause {
    std::int64_t count;
    std::optional<std::int64_t> offset;
};
inline LimitClause limit(std::int64_t count) {
    return {count, std::nullopt};
}
inline LimitClause limit(std::int64_t count, OffsetClause offset) {
    return {count, offset.value};
}

// The result columns of a select, read as a std::tuple<V...>.
template <class... V>
struct ColumnList {
    std::vector<NodePtr> nodes;
};
template <class... X>
ColumnList<operand_value_t<X>...> columns(const X&... expressions) {
    return {{to_node(expressions)...}};
}

struct Assignment {
    MemberKey column;
    NodePtr value;
};
// "column" = value, for update_all.
template <MemberPointer P, class V>
Assignment assign(P member, const V& value) {
    return {member_key(member), to_node(value)};
}
struct SetClause {
    std::vector<Assignment> assignments;
};
template <class... A>
SetClause set(A... assignments) {
    return {{std::move(assignments)...}};
}

// The optional parts of a query, gathered from the clauses a caller passes.
struct QueryParts {
    NodePtr where;
    std::vector<NodePtr> group_by;
    std::vector<OrderTerm> order_by;
    std::optional<LimitClause> limit;
};

namespace detail {

void add_clause(QueryParts& parts, const WhereClause& clause);
void add_clause(QueryParts& parts, const OrderByClause& clause);
void add_clause(QueryParts& parts, const GroupByClause& clause);
void add_clause(QueryParts& parts, const LimitClause& clause);

}  // namespace detail

template <class... C>
QueryParts query_parts(const C&... clauses) {
    QueryParts parts;
    (detail::add_clause(parts, clauses), ...);
    return parts;
}

}  // namespace tw::orm
