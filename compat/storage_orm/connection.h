// One SQLite connection with its cache of prepared statements, and the lease
// through which an operation borrows one. Not thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "statement.h"

namespace tw::orm {

class Connection;

// A cached statement lent for one operation; it is reset and its bindings
// cleared when the lease ends, so the next borrower starts clean.
class StatementLease : public Statement {
  public:
    explicit StatementLease(sqlite3_stmt* statement) : Statement(statement) {}
    ~StatementLease();
    StatementLease(const StatementLease&) = delete;
    StatementLease& operator=(const StatementLease&) = delete;
};

// One SQLite connection with a cache of prepared statements keyed by their
// SQL text. Not thread-safe: callers serialise their use.
class Connection {
  public:
    // Opens (creating when missing) the database file; throws std::system_error.
    explicit Connection(const std::string& filename);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* handle() const { return db_; }

    void busy_timeout(int milliseconds);
    void page_cache_kib(int kib);
    // Runs SQL text that carries no values (schema statements, fixed updates).
    void execute(const std::string& sql);
    StatementLease lease(const std::string& sql);

    std::int64_t last_insert_rowid() const;
    int changes() const;

  private:
    // Statements whose text embeds a varying number of parameters (IN
    // lists) would otherwise grow the cache without bound.
    static constexpr std::size_t kMaxCachedStatements = 128;

    void clear_cache();

    sqlite3* db_ = nullptr;
    std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

}  // namespace tw::orm
