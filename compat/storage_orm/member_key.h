// An identity for a record's data member or accessor, so that expressions
// and columns can refer to one another by the member they name.
#pragma once

#include <array>
#include <cstring>
#include <type_traits>
#include <typeindex>

namespace tw::orm {

// Identifies a data member or accessor of a record (a pointer to member) so
// that expressions can name columns by the member they are bound to. Equal
// pointers to members of the same type have equal representations.
struct MemberKey {
    std::type_index type = typeid(void);
    std::array<unsigned char, 16> bytes{};

    bool operator==(const MemberKey&) const = default;
};

template <class X>
concept MemberPointer = std::is_member_pointer_v<std::remove_cvref_t<X>>;

template <MemberPointer P>
MemberKey member_key(P pointer) {
    static_assert(sizeof(P) <= sizeof(MemberKey::bytes), "pointer to member larger than expected");
    MemberKey key{typeid(P)};
    std::memcpy(key.bytes.data(), &pointer, sizeof(P));
    return key;
}

// The value type a pointer to member stands for: the member's type, or what
// a const getter returns.
template <class P>
struct member_value;

template <class T, class M>
struct member_value<M T::*> {
    using type = M;
};

template <class T, class R>
struct member_value<R (T::*)() const> {
    using type = std::remove_cvref_t<R>;
};

template <class P>
using member_value_t = typename member_value<P>::type;

}  // namespace tw::orm
