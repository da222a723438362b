#include "database_error.h"

#include <spdlog/spdlog.h>

#include "shell_globals.h"

void SetDbError(const std::string& operation, const std::exception& error) {
    std::lock_guard lock(db_mtx);
    db_last_error = operation + ": " + error.what();
    spdlog::error("{}: {}", operation, error.what());
}
