// Typed SQL expressions built from record members and values, as trees of
// nodes; every value becomes a bound parameter, never SQL text.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "field_traits.h"
#include "member_key.h"

namespace tw::orm {

// One node of an SQL expression. Values are never written into the SQL
// text: each Value node becomes a "?" and a bound parameter.
struct SqlNode {
    enum class Kind { Column, Value, Prefix, Infix, Call, Cast, In, Alias };
    Kind kind;
    MemberKey column;  // Column
    orm::Value value;  // Value
    std::string text;  // operator, function, type or alias name
    std::vector<std::shared_ptr<const SqlNode>> args;
};
using NodePtr = std::shared_ptr<const SqlNode>;

// A typed expression; V is the C++ type its result is read as.
template <class V>
struct Expr {
    NodePtr node;
};

template <class X>
struct is_expr : std::false_type {};
template <class V>
struct is_expr<Expr<V>> : std::true_type {};
template <class X>
concept AnyExpr = is_expr<std::remove_cvref_t<X>>::value;

// The C++ type an operand stands for: an expression's type, a member's
// type, or the value's own type (texts as std::string).
template <class X>
struct operand_value {
    using type =
        std::conditional_t<std::is_convertible_v<const X&, std::string_view>, std::string, X>;
};
template <class V>
struct operand_value<Expr<V>> {
    using type = V;
};
template <MemberPointer X>
struct operand_value<X> {
    using type = member_value_t<X>;
};
template <class X>
using operand_value_t = typename operand_value<std::remove_cvref_t<X>>::type;

NodePtr column_node(const MemberKey& key);
NodePtr value_node(Value value);
NodePtr make_node(SqlNode::Kind kind, std::string text, std::vector<NodePtr> args);

// A plain C++ value as it is bound.
template <class X>
Value bound_value(const X& value) {
    using V = operand_value_t<X>;
    return FieldTraits<V>::to_value(V(value));
}

template <class X>
NodePtr to_node(const X& operand) {
    if constexpr (AnyExpr<X>) {
        return operand.node;
    } else if constexpr (MemberPointer<X>) {
        return column_node(member_key(operand));
    } else {
        return value_node(bound_value(operand));
    }
}

// The column bound to a data member or accessor.
template <MemberPointer P>
Expr<member_value_t<P>> c(P member) {
    return {column_node(member_key(member))};
}

namespace detail {

template <class R, class L, class Rhs>
Expr<R> infix(const char* op, const L& lhs, const Rhs& rhs) {
    return {make_node(SqlNode::Kind::Infix, op, {to_node(lhs), to_node(rhs)})};
}

template <class L, class R>
concept ExprOperands = AnyExpr<L> || AnyExpr<R>;

template <class L, class R>
using arithmetic_t =
    decltype(std::declval<operand_value_t<L>>() * std::declval<operand_value_t<R>>());

}  // namespace detail

// clang-format off
#define TW_ORM_COMPARISON(op, sql)                          \
    template <class L, class R>                             \
        requires detail::ExprOperands<L, R>                 \
    Expr<bool> operator op(const L& lhs, const R& rhs) {    \
        return detail::infix<bool>(sql, lhs, rhs);          \
    }
TW_ORM_COMPARISON(==, "=")
TW_ORM_COMPARISON(!=, "<>")
TW_ORM_COMPARISON(<, "<")
TW_ORM_COMPARISON(<=, "<=")
TW_ORM_COMPARISON(>, ">")
TW_ORM_COMPARISON(>=, ">=")
#undef TW_ORM_COMPARISON

#define TW_ORM_ARITHMETIC(op, sql)                                                 \
    template <class L, class R>                                                    \
        requires detail::ExprOperands<L, R>                                        \
    Expr<detail::arithmetic_t<L, R>> operator op(const L& lhs, const R& rhs) {     \
        return detail::infix<detail::arithmetic_t<L, R>>(sql, lhs, rhs);           \
    }
TW_ORM_ARITHMETIC(+, "+")
TW_ORM_ARITHMETIC(-, "-")
TW_ORM_ARITHMETIC(*, "*")
TW_ORM_ARITHMETIC(/, "/")
#undef TW_ORM_ARITHMETIC
// clang-format on

inline Expr<bool> operator&&(const Expr<bool>& lhs, const Expr<bool>& rhs) {
    return detail::infix<bool>("AND", lhs, rhs);
}
inline Expr<bool> operator||(const Expr<bool>& lhs, const Expr<bool>& rhs) {
    return detail::infix<bool>("OR", lhs, rhs);
}
inline Expr<bool> operator!(const Expr<bool>& operand) {
    return {make_node(SqlNode::Kind::Prefix, "NOT", {operand.node})};
}

// COUNT(x): the number of rows where x is not NULL.
template <class X>
Expr<int> count(const X& operand) {
    return {make_node(SqlNode::Kind::Call, "COUNT", {to_node(operand)})};
}

template <class X>
Expr<operand_value_t<X>> abs(const X& operand) {
    return {make_node(SqlNode::Kind::Call, "ABS", {to_node(operand)})};
}

// CAST(x AS <SQL type of V>).
template <class V, class X>
Expr<V> cast(const X& operand) {
    return {make_node(SqlNode::Kind::Cast, FieldTraits<V>::sql_type, {to_node(operand)})};
}

// x IN (?, ?, ...), one bound parameter per value.
template <class X, class Range>
Expr<bool> in(const X& operand, const Range& values) {
    std::vector<NodePtr> args{to_node(operand)};
    for (const auto& value : values) args.push_back(to_node(value));
    return {make_node(SqlNode::Kind::In, "", std::move(args))};
}

// An expression named in the select list ("x AS alias") and referred to by
// that name wherever else the same Expr is used (GROUP BY, ORDER BY).
template <class X>
Expr<operand_value_t<X>> as(std::string alias, const X& operand) {
    return {make_node(SqlNode::Kind::Alias, std::move(alias), {to_node(operand)})};
}

}  // namespace tw::orm
