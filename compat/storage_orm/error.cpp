/*
 * Turns SQLite result codes and the mapping layer's own codes into std::error_code values, each
 * under its own category, and throws the SQLite ones as std::system_error.
 */
#include "error.h"

#include <sqlite3.h>

#include <string>

namespace tw::orm {
namespace {

class SqliteCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "sqlite"; }
    std::string message(int code) const override { return sqlite3_errstr(code); }
};

class OrmCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "storage_orm"; }
    std::string message(int code) const override {
        return code == static_cast<int>(orm_errc::not_found) ? "Not found"
                                                             : "unknown storage mapping error";
    }
};

}  // namespace

const std::error_category& sqlite_category() {
    // One static instance serves every caller, because error codes compare equal only when their
    // categories are the same object.
    static const SqliteCategory category;
    return category;
}

const std::error_category& orm_category() {
    static const OrmCategory category;
    return category;
}

std::error_code make_error_code(orm_errc e) {
    return {static_cast<int>(e), orm_category()};
}

void throw_sqlite_error(sqlite3* db, int rc) {
    // Without a handle only the generic text for rc is available; the exception copies the
    // message, so it outlives the connection's next call.
    const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    throw std::system_error(std::error_code(rc, sqlite_category()), message);
}

}  // namespace tw::orm
