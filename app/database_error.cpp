#include "database_error.h"

#include <spdlog/spdlog.h>

#include <stdexcept>

#include "shell_globals.h"

void SetDbError(const std::string& operation, const std::exception& error) {
    std::lock_guard lock(db_mtx);
    db_last_error = operation + ": " + error.what();
    spdlog::error("{}: {}", operation, error.what());
}

bool RunDatabaseCall(const std::string& operation, const std::function<void()>& call) {
    std::exception_ptr failure;
    {
        std::lock_guard lock(db_mtx);
        try {
            call();
            db_last_error.clear();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (!failure) return true;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        SetDbError(operation, error);
    } catch (...) {
        SetDbError(operation, std::runtime_error("unknown error"));
    }
    return false;
}
