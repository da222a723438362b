// One call on the program's database as the pages make it: under db_mtx for
// the call alone, db_last_error cleared when it returns, and an exception
// caught so that the caller can report it with SetDbError once the lock is
// released (SetDbError takes db_mtx itself).
//
// Threading: any thread; the caller must not hold db_mtx. `db` must be open.
#pragma once

#include <exception>
#include <optional>
#include <string>

#include "app/shell_globals.h"
#include "storage/database.h"

// Nothing when `call(*db)` returned; the exception's text when it threw
// (also a failure to take the lock).
template <typename Call>
std::optional<std::string> TryDatabaseCall(Call&& call) {
    try {
        std::lock_guard lock(db_mtx);
        call(*db);
        db_last_error.clear();
        return std::nullopt;
    } catch (const std::exception& e) {
        return std::string(e.what());
    } catch (...) {
        return std::string("unknown error");
    }
}
