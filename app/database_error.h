// The one place where a failed database call becomes the text the pages
// show (db_last_error) and an error line in the log. Callable from any
// thread; it takes db_mtx itself.
#pragma once

#include <exception>
#include <functional>
#include <string>

// Sets db_last_error to "<operation>: <error text>" under db_mtx and logs the
// same two parts at error level: at once the first time, then, while the
// operation keeps failing, as a count now and then (tw::RepeatedFailureLog).
// An error of a full disk also sets db_out_of_space. The caller must not
// hold db_mtx (it is not recursive); a failure to lock it leaves as
// std::system_error.
void SetDbError(const std::string& operation, const std::exception& error);

// One database call the way every caller makes it: `call` runs under db_mtx
// (it must not take the lock itself), db_last_error is cleared when it
// returns, and an exception it throws is reported through SetDbError with
// `operation` once the lock is released; a success after failures of the same
// operation is logged once. True when the call succeeded.
bool RunDatabaseCall(const std::string& operation, const std::function<void()>& call);
