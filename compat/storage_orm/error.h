// How SQLite and mapping errors reach the caller: error categories for
// std::system_error and the one function that throws them.
#pragma once

#include <system_error>

struct sqlite3;

namespace tw::orm {

// SQLite result codes as error codes: message() is sqlite3_errstr(code).
const std::error_category& sqlite_category();

enum class orm_errc { not_found = 1 };

// Errors of the mapping layer itself; not_found reads "Not found".
const std::error_category& orm_category();
std::error_code make_error_code(orm_errc e);

// Throws std::system_error(rc in sqlite_category(), sqlite3_errmsg(db)), so
// what() reads "<SQLite message>: <SQLite result text>".
[[noreturn]] void throw_sqlite_error(sqlite3* db, int rc);

}  // namespace tw::orm

template <>
struct std::is_error_code_enum<tw::orm::orm_errc> : std::true_type {};
