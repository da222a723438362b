/*
 * Carries the parts of the storage that do not depend on a record type: the connection, schema
 * syncing, transactions and running finished SQL. Database work goes through connection(), which
 * opens the file on first use and applies the settings remembered until then. The templates in the
 * header build SQL with a SqlWriter, which calls back into locate to turn members into names, and
 * pass the result to query or run.
 */
#include "storage.h"

#include <sqlite3.h>

#include <string>
#include <string_view>
#include <system_error>

namespace tw::orm {
namespace {

// sync_table, with the table's name in front of the SQLite message of a
// failure: "datatype mismatch" alone does not say where.
SyncResult sync_table_named(Connection& db, const TableBase& table) {
    try {
        return sync_table(db, table);
    } catch (const std::system_error& error) {
        std::string message = error.what();
        // system_error appends ": " and the code's message to the text it is given. Cutting that
        // ending off first keeps it from appearing twice: "m: c" is reduced to "m", and the new
        // error adds ": c" again.
        const std::string result_text = ": " + error.code().message();
        if (std::string_view(message).ends_with(result_text))
            message.resize(message.size() - result_text.size());
        throw std::system_error(
            error.code(),
            "table \"" + table.name() + "\" cannot be brought to the current schema: " + message);
    }
}

}  // namespace

Storage::Storage(std::string filename, std::vector<std::unique_ptr<TableBase>> tables)
    : filename_(std::move(filename)), tables_(std::move(tables)) {
    // Compares each pair once. table_of finds a table by its record type alone, so a second table
    // of the same type could never be reached.
    for (std::size_t i = 0; i < tables_.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (tables_[i]->row_type() == tables_[j]->row_type())
                throw std::logic_error("two tables map the same record type: " +
                                       tables_[j]->name() + ", " + tables_[i]->name());
}

Storage::Storage(Storage&&) noexcept = default;
Storage& Storage::operator=(Storage&&) noexcept = default;
Storage::~Storage() = default;

Connection& Storage::connection() {
    if (!connection_) {
        auto opened = std::make_unique<Connection>(filename_);
        // The settings are applied before the connection is stored, so if one throws, connection_
        // stays empty and the next call starts afresh.
        if (busy_timeout_ms_) opened->busy_timeout(*busy_timeout_ms_);
        if (page_cache_kib_) opened->page_cache_kib(*page_cache_kib_);
        connection_ = std::move(opened);
    }
    return *connection_;
}

void Storage::open_forever() {
    connection();
}

void Storage::busy_timeout(int milliseconds) {
    // Remembered for a connection opened later, and applied at once to one already open.
    busy_timeout_ms_ = milliseconds;
    if (connection_) connection_->busy_timeout(milliseconds);
}

void Storage::page_cache_kib(int kib) {
    page_cache_kib_ = kib;
    if (connection_) connection_->page_cache_kib(kib);
}

bool Storage::table_exists(const std::string& table) {
    // The qualifier is needed: an unqualified name would find this member function itself.
    return orm::table_exists(connection(), table);
}

std::vector<TableColumnInfo> Storage::table_info(const std::string& table) {
    return table_columns(connection(), table);
}

std::map<std::string, SyncResult> Storage::sync_schema() {
    // One savepoint over all tables: a sync that fails at a later table does
    // not leave the earlier ones migrated.
    Connection& db = connection();
    // sync_schema_trial calls this inside a transaction, where a second BEGIN would fail but a
    // savepoint nests. The savepoints of single table rebuilds nest inside this one in turn.
    db.execute("SAVEPOINT tw_orm_sync");
    std::map<std::string, SyncResult> results;
    try {
        for (const auto& table : tables_) results[table->name()] = sync_table_named(db, *table);
        db.execute("RELEASE tw_orm_sync");
    } catch (...) {
        db.execute("ROLLBACK TO tw_orm_sync");
        db.execute("RELEASE tw_orm_sync");
        throw;
    }
    return results;
}

std::map<std::string, SyncResult> Storage::sync_schema_trial() {
    // SQLite refuses BEGIN inside a transaction, so this cannot be called while one is open.
    begin_transaction();
    std::map<std::string, SyncResult> results;
    try {
        // Releasing a savepoint inside a transaction commits nothing, so the rollback below still
        // undoes all of the sync.
        results = sync_schema();
    } catch (...) {
        rollback();
        throw;
    }
    rollback();
    return results;
}

void Storage::execute(const std::string& sql) {
    connection().execute(sql);
}

bool Storage::transaction(const std::function<bool()>& fn) {
    begin_transaction();
    bool committed = false;
    try {
        committed = fn();
        if (committed) commit();
    } catch (...) {
        // fn may have ended the transaction, and SQLite itself rolls back on some errors. A
        // ROLLBACK would then fail and hide the original exception. A failed commit also lands
        // here.
        if (in_transaction()) rollback();
        throw;
    }
    if (!committed) rollback();
    return committed;
}

void Storage::begin_transaction() {
    connection().execute("BEGIN");
}

void Storage::commit() {
    connection().execute("COMMIT");
}

void Storage::rollback() {
    connection().execute("ROLLBACK");
}

bool Storage::in_transaction() {
    // Autocommit is off while a transaction is open, including one started by an outermost
    // SAVEPOINT.
    return sqlite3_get_autocommit(connection().handle()) == 0;
}

int Storage::changes() {
    return connection().changes();
}

ColumnLocation Storage::locate(const MemberKey& key) const {
    for (const auto& table : tables_) {
        int index = table->find_column(key);
        // The first table in declaration order that maps the member wins. The pointers lead into
        // that table's own strings, so they must not outlive it.
        if (index >= 0) return {&table->name(), &table->column(index).name};
    }
    throw std::logic_error("the member is not mapped to any column");
}

const TableBase& Storage::table_of(std::type_index row_type) const {
    for (const auto& table : tables_)
        if (table->row_type() == row_type) return *table;
    throw std::logic_error(std::string("no table maps the record type ") + row_type.name());
}

void Storage::query(const std::string& sql, const std::vector<Value>& parameters,
                    const std::function<void(const Statement&)>& on_row) {
    // All values are bound before the first step. on_row gets the live statement and must take
    // what it needs before returning, as the next step replaces the row.
    StatementLease statement = connection().lease(sql);
    statement.bind_all(parameters);
    while (statement.step()) on_row(statement);
}

void Storage::run(const std::string& sql, const std::vector<Value>& parameters) {
    StatementLease statement = connection().lease(sql);
    statement.bind_all(parameters);
    statement.run();
}

}  // namespace tw::orm
