#include "database_error.h"

#include <stdexcept>

#include "common/repeated_failure_log.h"
#include "shell_globals.h"
#include "storage/database.h"

namespace {

// A page polls its questions, so a broken table fails the same operation on
// every refresh; each operation's failures are logged as one episode.
tw::RepeatedFailureLog& OperationFailures() {
    static tw::RepeatedFailureLog failures;
    return failures;
}

}  // namespace

void SetDbError(const std::string& operation, const std::exception& error) {
    std::lock_guard lock(db_mtx);
    db_last_error = operation + ": " + error.what();
    if (IsOutOfSpace(error)) db_out_of_space.store(true);
    OperationFailures().Failed(operation, db_last_error);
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
    if (!failure) {
        OperationFailures().Succeeded(operation);
        return true;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        SetDbError(operation, error);
    } catch (...) {
        SetDbError(operation, std::runtime_error("unknown error"));
    }
    return false;
}
