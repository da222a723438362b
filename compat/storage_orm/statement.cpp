/*
 * Wraps SQLite's C calls for binding, stepping and reading so that a failed bind, step or prepare
 * becomes an exception. Values are bound first, then step moves to a row, and the column readers
 * look at that current row; they do not report errors themselves. The base class only borrows the
 * statement handle, while PreparedStatement creates and finalises its own.
 */
#include "statement.h"

#include <sqlite3.h>

#include "error.h"

namespace tw::orm {

void Statement::fail(int rc) const {
    // The connection, which holds the error message, is found through the statement, so no
    // separate pointer to it is kept.
    throw_sqlite_error(sqlite3_db_handle(statement_), rc);
}

void Statement::bind_null(int index) {
    if (int rc = sqlite3_bind_null(statement_, index); rc != SQLITE_OK) fail(rc);
}

void Statement::bind_int(int index, int value) {
    if (int rc = sqlite3_bind_int(statement_, index, value); rc != SQLITE_OK) fail(rc);
}

void Statement::bind_int64(int index, std::int64_t value) {
    if (int rc = sqlite3_bind_int64(statement_, index, value); rc != SQLITE_OK) fail(rc);
}

void Statement::bind_double(int index, double value) {
    if (int rc = sqlite3_bind_double(statement_, index, value); rc != SQLITE_OK) fail(rc);
}

void Statement::bind_text(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's text may go away right after
    // the call. The explicit length means it need not be null-terminated.
    int rc = sqlite3_bind_text64(statement_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
    if (rc != SQLITE_OK) fail(rc);
}

void Statement::bind_blob(int index, const void* data, std::size_t size) {
    // sqlite3_bind_blob with a null pointer would store NULL.
    int rc = size == 0 ? sqlite3_bind_zeroblob(statement_, index, 0)
                       : sqlite3_bind_blob64(statement_, index, data, size, SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) fail(rc);
}

void Statement::bind(int index, const Value& value) {
    struct Binder {
        Statement& statement;
        int index;
        void operator()(std::nullptr_t) const { statement.bind_null(index); }
        void operator()(std::int64_t v) const { statement.bind_int64(index, v); }
        void operator()(double v) const { statement.bind_double(index, v); }
        void operator()(const std::string& v) const { statement.bind_text(index, v); }
        void operator()(const Blob& v) const { statement.bind_blob(index, v.data(), v.size()); }
    };
    // The alternative held by the value alone decides which SQLite type is bound.
    std::visit(Binder{*this, index}, value);
}

void Statement::bind_all(const std::vector<Value>& values) {
    // Vector positions start at 0 and parameters at 1, so values[0] goes to the first "?".
    for (std::size_t i = 0; i < values.size(); ++i) bind(static_cast<int>(i) + 1, values[i]);
}

bool Statement::step() {
    int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // No return follows because fail never returns; SQLITE_BUSY ends up here too.
    fail(rc);
}

void Statement::run() {
    while (step()) {
    }
}

bool Statement::column_is_null(int column) const {
    // Ask this before reading the value: SQLite leaves the reported type undefined once a reader
    // has converted it.
    return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

int Statement::column_int(int column) const {
    // NULL reads as 0, and an integer wider than 32 bits keeps only its low 32 bits.
    return sqlite3_column_int(statement_, column);
}

std::int64_t Statement::column_int64(int column) const {
    return sqlite3_column_int64(statement_, column);
}

double Statement::column_double(int column) const {
    return sqlite3_column_double(statement_, column);
}

std::string Statement::column_text(int column) const {
    // The copy outlives the next step, which the view from column_bytes does not.
    return std::string(column_bytes(column));
}

std::string_view Statement::column_bytes(int column) const {
    // Ask for the pointer first: it fixes the representation that the byte
    // count then describes.
    const void* data = sqlite3_column_blob(statement_, column);
    int size = sqlite3_column_bytes(statement_, column);
    if (!data || size <= 0) return {};
    return {static_cast<const char*>(data), static_cast<std::size_t>(size)};
}

PreparedStatement::PreparedStatement(sqlite3* db, const std::string& sql) : Statement(nullptr) {
    int rc =
        sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &statement_, nullptr);
    if (rc != SQLITE_OK) {
        // The destructor does not run when the constructor throws, so cleanup happens here;
        // finalising a null statement does nothing. The error is taken from db because a failed
        // prepare leaves no statement to ask.
        sqlite3_finalize(statement_);
        throw_sqlite_error(db, rc);
    }
}

PreparedStatement::~PreparedStatement() {
    sqlite3_finalize(statement_);
}

}  // namespace tw::orm
