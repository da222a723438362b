// Columns of a mapped table: the schema text of a column and the binding of
// a record's data member or accessor pair to it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "field_traits.h"
#include "member_key.h"

namespace tw::orm {

// What the schema says of one column, independent of the record type.
struct ColumnSchema {
    std::string name;
    std::string sql_type;
    bool primary_key = false;
    std::optional<std::string> default_literal;

    // "name" TYPE [PRIMARY KEY] [DEFAULT literal] NOT NULL; every mapped
    // column is NOT NULL, the key included.
    std::string definition() const;
};

struct PrimaryKey {};
inline PrimaryKey primary_key() {
    return {};
}

struct DefaultValue {
    std::string literal;
};
// The literal's type need not match the column's: a TEXT column may carry
// the integer default 0.
template <class V>
DefaultValue default_value(const V& value) {
    return {sql_literal(value)};
}

// A column of records of type T.
template <class T>
class Column : public ColumnSchema {
  public:
    virtual ~Column() = default;
    virtual void bind(Statement& statement, int index, const T& row) const = 0;
    virtual void read(const Statement& statement, int column, T& row) const = 0;
    virtual bool refers_to(const MemberKey& key) const = 0;
};

template <class T, class M>
class MemberColumn final : public Column<T> {
  public:
    explicit MemberColumn(M T::*member) : member_(member), key_(member_key(member)) {}
    void bind(Statement& statement, int index, const T& row) const override {
        FieldTraits<M>::bind(statement, index, row.*member_);
    }
    void read(const Statement& statement, int column, T& row) const override {
        row.*member_ = FieldTraits<M>::read(statement, column);
    }
    bool refers_to(const MemberKey& key) const override { return key == key_; }

  private:
    M T::*member_;
    MemberKey key_;
};

template <class T, class Getter, class Setter>
class AccessorColumn final : public Column<T> {
  public:
    using Value = member_value_t<Getter>;
    AccessorColumn(Getter getter, Setter setter)
        : getter_(getter),
          setter_(setter),
          getter_key_(member_key(getter)),
          setter_key_(member_key(setter)) {}
    void bind(Statement& statement, int index, const T& row) const override {
        FieldTraits<Value>::bind(statement, index, (row.*getter_)());
    }
    void read(const Statement& statement, int column, T& row) const override {
        (row.*setter_)(FieldTraits<Value>::read(statement, column));
    }
    bool refers_to(const MemberKey& key) const override {
        return key == getter_key_ || key == setter_key_;
    }

  private:
    Getter getter_;
    Setter setter_;
    MemberKey getter_key_;
    MemberKey setter_key_;
};

namespace detail {

inline void apply_constraint(ColumnSchema& column, PrimaryKey) {
    column.primary_key = true;
}
inline void apply_constraint(ColumnSchema& column, DefaultValue value) {
    column.default_literal = std::move(value.literal);
}

template <class T, class V, class ColumnType, class... Constraints>
std::unique_ptr<Column<T>> finish_column(std::unique_ptr<ColumnType> column, std::string name,
                                         Constraints... constraints) {
    static_assert(Mapped<V>, "no SQL mapping for this field type");
    column->name = std::move(name);
    column->sql_type = FieldTraits<V>::sql_type;
    (apply_constraint(*column, std::move(constraints)), ...);
    return column;
}

}  // namespace detail

// A column bound to a data member.
template <class T, class M, class... Constraints>
std::unique_ptr<Column<T>> make_column(std::string name, M T::*member, Constraints... constraints) {
    return detail::finish_column<T, M>(std::make_unique<MemberColumn<T, M>>(member),
                                       std::move(name), std::move(constraints)...);
}

// A column bound to a const getter and a setter of the same value type.
template <class T, class R, class S, class... Constraints>
std::unique_ptr<Column<T>> make_column(std::string name, R (T::*getter)() const,
                                       void (T::*setter)(S), Constraints... constraints) {
    using Getter = R (T::*)() const;
    using Setter = void (T::*)(S);
    static_assert(std::is_same_v<std::remove_cvref_t<R>, std::remove_cvref_t<S>>,
                  "getter and setter must agree on the value type");
    return detail::finish_column<T, std::remove_cvref_t<R>>(
        std::make_unique<AccessorColumn<T, Getter, Setter>>(getter, setter), std::move(name),
        std::move(constraints)...);
}

}  // namespace tw::orm
