/*
 * Opens an SQLite database and runs SQL on it, either directly through execute or through prepared
 * statements kept by SQL text. A lease borrows a cached statement and hands it back reset, while
 * the connection stays its owner and finalizes it. SQLite failures in opening, executing and
 * preparing surface as std::system_error.
 */
#include "connection.h"

#include <sqlite3.h>

#include "error.h"

namespace tw::orm {

StatementLease::~StatementLease() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
}

Connection::Connection(const std::string& filename) {
    int rc = sqlite3_open(filename.c_str(), &db_);
    if (rc != SQLITE_OK) {
        // The text is copied before the close because it belongs to the handle, which is null if
        // SQLite could not allocate one. The close must happen here, since a throwing constructor
        // never reaches the destructor.
        std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close(db_);
        throw std::system_error(std::error_code(rc, sqlite_category()), message);
    }
}

Connection::~Connection() {
    // Statements go first: sqlite3_close refuses with SQLITE_BUSY while any remain unfinalized.
    clear_cache();
    sqlite3_close(db_);
}

void Connection::clear_cache() {
    for (auto& [sql, statement] : cache_) sqlite3_finalize(statement);
    cache_.clear();
}

void Connection::busy_timeout(int milliseconds) {
    if (int rc = sqlite3_busy_timeout(db_, milliseconds); rc != SQLITE_OK)
        throw_sqlite_error(db_, rc);
}

void Connection::page_cache_kib(int kib) {
    // A negative cache_size is a size in KiB rather than in pages.
    execute("PRAGMA cache_size = " + std::to_string(-kib));
}

void Connection::execute(const std::string& sql) {
    if (int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); rc != SQLITE_OK)
        throw_sqlite_error(db_, rc);
}

StatementLease Connection::lease(const std::string& sql) {
    if (auto found = cache_.find(sql); found != cache_.end()) return StatementLease(found->second);
    // A full cache is dropped whole: with 128 entries, a new text leaves just itself cached.
    if (cache_.size() >= kMaxCachedStatements) clear_cache();
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(statement);
        throw_sqlite_error(db_, rc);
    }
    cache_.emplace(sql, statement);
    return StatementLease(statement);
}

std::int64_t Connection::last_insert_rowid() const {
    return sqlite3_last_insert_rowid(db_);
}

int Connection::changes() const {
    return sqlite3_changes(db_);
}

}  // namespace tw::orm
