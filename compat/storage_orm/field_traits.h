// How each C++ field type maps to SQLite: its column type, how it is bound
// and read, and its SQL literal for column defaults.
#pragma once

#include <cstdint>
#include <locale>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "statement.h"

namespace tw::orm {

// How a C++ field type is stored: its SQL type, how it is bound and read,
// and its form as a bound value in expressions.
template <class V>
struct FieldTraits;

template <>
struct FieldTraits<bool> {
    static constexpr const char* sql_type = "INTEGER";
    static void bind(Statement& s, int i, bool v) { s.bind_int(i, v ? 1 : 0); }
    static bool read(const Statement& s, int c) { return s.column_int(c) != 0; }
    static Value to_value(bool v) { return std::int64_t{v ? 1 : 0}; }
};

template <>
struct FieldTraits<int> {
    static constexpr const char* sql_type = "INTEGER";
    static void bind(Statement& s, int i, int v) { s.bind_int(i, v); }
    static int read(const Statement& s, int c) { return s.column_int(c); }
    static Value to_value(int v) { return std::int64_t{v}; }
};

// Unsigned 32-bit values travel as their signed 32-bit pattern, so
// 4294967295 is stored as -1 and reads back unchanged.
template <>
struct FieldTraits<unsigned int> {
    static constexpr const char* sql_type = "INTEGER";
    static void bind(Statement& s, int i, unsigned int v) { s.bind_int(i, static_cast<int>(v)); }
    static unsigned int read(const Statement& s, int c) {
        return static_cast<unsigned int>(s.column_int(c));
    }
    static Value to_value(unsigned int v) { return std::int64_t{static_cast<int>(v)}; }
};

template <>
struct FieldTraits<std::int64_t> {
    static constexpr const char* sql_type = "INTEGER";
    static void bind(Statement& s, int i, std::int64_t v) { s.bind_int64(i, v); }
    static std::int64_t read(const Statement& s, int c) { return s.column_int64(c); }
    static Value to_value(std::int64_t v) { return v; }
};

template <>
struct FieldTraits<float> {
    static constexpr const char* sql_type = "REAL";
    static void bind(Statement& s, int i, float v) { s.bind_double(i, static_cast<double>(v)); }
    static float read(const Statement& s, int c) { return static_cast<float>(s.column_double(c)); }
    static Value to_value(float v) { return static_cast<double>(v); }
};

template <>
struct FieldTraits<double> {
    static constexpr const char* sql_type = "REAL";
    static void bind(Statement& s, int i, double v) { s.bind_double(i, v); }
    static double read(const Statement& s, int c) { return s.column_double(c); }
    static Value to_value(double v) { return v; }
};

template <>
struct FieldTraits<std::string> {
    static constexpr const char* sql_type = "TEXT";
    static void bind(Statement& s, int i, const std::string& v) { s.bind_text(i, v); }
    static std::string read(const Statement& s, int c) { return s.column_text(c); }
    static Value to_value(std::string v) { return v; }
};

// Byte vectors are BLOBs. Reading accepts a TEXT value too, because a BLOB
// column's DEFAULT '' fills rows with the empty text.
template <class B>
concept Byte = sizeof(B) == 1 && std::is_integral_v<B>;

template <Byte B>
struct FieldTraits<std::vector<B>> {
    static constexpr const char* sql_type = "BLOB";
    static void bind(Statement& s, int i, const std::vector<B>& v) {
        s.bind_blob(i, v.data(), v.size());
    }
    static std::vector<B> read(const Statement& s, int c) {
        std::string_view bytes = s.column_bytes(c);
        return {reinterpret_cast<const B*>(bytes.data()),
                reinterpret_cast<const B*>(bytes.data() + bytes.size())};
    }
    static Value to_value(const std::vector<B>& v) { return Blob(v.begin(), v.end()); }
};

template <class V>
concept Mapped = requires {
    FieldTraits<V>::sql_type;
};

// The SQL literal of a DEFAULT: text single-quoted, booleans 1 or 0, numbers
// as std::ostream writes them at its default precision of 6 (0.5, 7.5, 99).
template <class V>
std::string sql_literal(const V& value) {
    if constexpr (std::is_convertible_v<const V&, std::string_view>) {
        std::string quoted = "'";
        for (char ch : std::string_view(value)) {
            quoted += ch;
            if (ch == '\'') quoted += '\'';
        }
        return quoted + "'";
    } else if constexpr (std::is_same_v<V, bool>) {
        return value ? "1" : "0";
    } else {
        static_assert(std::is_arithmetic_v<V>, "a DEFAULT is a text, a boolean or a number");
        std::ostringstream out;
        out.imbue(std::locale::classic());
        out << value;
        return out.str();
    }
}

}  // namespace tw::orm
