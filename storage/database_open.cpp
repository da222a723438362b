// Opening the database: the storage's own connection, the schema sync, the
// marker that makes the repair of columns added to older files resumable
// across interrupted starts, the indexes of the pages' queries, and the mark
// that tells the next start whether this run closed the file (left for later
// when the disk has no room for it).

#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "database.h"

namespace {

constexpr const char* kEventRecalibrationMigrationName = "event_recalibration_v1";
constexpr const char* kEventRecalibrationMigrationPhase = "repair_pending";
constexpr std::int64_t kMaxColumnsMask = 16383;
// Room for the meteor table's pages of about 100,000 events, so that the
// statistics pages scan it from memory instead of reading it again on
// every query. Only used as pages are read.
constexpr int kPageCacheKib = 64 * 1024;
// PRAGMA user_version while a run holds the file open; closing it writes 0.
// The program writes no other value, so anything but 0 at opening means the
// last run that opened the file ended without closing it.
constexpr int kOpenUserVersion = 1;

// The columns the event recalibration relies on, by bit of the marker's
// mask. A file written by an older program may hold rows in which such a
// column stores its own name; the repair sets exactly those rows to the
// column's default (numeric columns compare through a cast to text).
struct GuardedColumn {
    const char* table;
    const char* column;
    const char* repair_sql;
};

constexpr std::array<GuardedColumn, 14> kGuardedColumns{{
    {"cameraCalibration", "gamma_est",
     "UPDATE \"cameraCalibration\" SET \"gamma_est\"=1.0 WHERE CAST(\"gamma_est\" AS "
     "TEXT)='gamma_est'"},
    {"cameraCalibration", "auto_generated",
     "UPDATE \"cameraCalibration\" SET \"auto_generated\"=0 WHERE CAST(\"auto_generated\" AS "
     "TEXT)='auto_generated'"},
    {"cameraCalibration", "parent_calibration_id",
     "UPDATE \"cameraCalibration\" SET \"parent_calibration_id\"=-1 WHERE "
     "CAST(\"parent_calibration_id\" AS "
     "TEXT)='parent_calibration_id'"},
    {"cameraCalibration", "root_fingerprint",
     "UPDATE \"cameraCalibration\" SET \"root_fingerprint\"='' WHERE "
     "\"root_fingerprint\"='root_fingerprint'"},
    {"cameraCalibration", "source_kind",
     "UPDATE \"cameraCalibration\" SET \"source_kind\"='' WHERE \"source_kind\"='source_kind'"},
    {"cameraCalibration", "source_event_id",
     "UPDATE \"cameraCalibration\" SET \"source_event_id\"=-1 WHERE CAST(\"source_event_id\" AS "
     "TEXT)='source_event_id'"},
    {"cameraCalibration", "source_image_path",
     "UPDATE \"cameraCalibration\" SET \"source_image_path\"='' WHERE "
     "\"source_image_path\"='source_image_path'"},
    {"cameraCalibration", "image_width",
     "UPDATE \"cameraCalibration\" SET \"image_width\"=0 WHERE CAST(\"image_width\" AS "
     "TEXT)='image_width'"},
    {"cameraCalibration", "image_height",
     "UPDATE \"cameraCalibration\" SET \"image_height\"=0 WHERE CAST(\"image_height\" AS "
     "TEXT)='image_height'"},
    {"cameraCalibration", "quality_json",
     "UPDATE \"cameraCalibration\" SET \"quality_json\"='' WHERE \"quality_json\"='quality_json'"},
    {"cameraCalibrationMatch", "residual_dx",
     "UPDATE \"cameraCalibrationMatch\" SET \"residual_dx\"=0.0 WHERE CAST(\"residual_dx\" AS "
     "TEXT)='residual_dx'"},
    {"cameraCalibrationMatch", "residual_dy",
     "UPDATE \"cameraCalibrationMatch\" SET \"residual_dy\"=0.0 WHERE CAST(\"residual_dy\" AS "
     "TEXT)='residual_dy'"},
    {"camera_calibration_state", "incarnation_id",
     "UPDATE \"camera_calibration_state\" SET \"incarnation_id\"='' WHERE "
     "\"incarnation_id\"='incarnation_id'"},
    {"camera_auto_calibration_night", "camera_incarnation_id",
     "UPDATE \"camera_auto_calibration_night\" SET \"camera_incarnation_id\"='' WHERE "
     "\"camera_incarnation_id\"='camera_incarnation_id'"},
}};

bool HasColumn(tw::orm::Storage& storage, const std::string& table, const std::string& column) {
    if (!storage.table_exists(table)) return false;
    for (const tw::orm::TableColumnInfo& info : storage.table_info(table))
        if (info.name == column) return true;
    return false;
}

std::runtime_error MigrationSqlError(sqlite3* db, const std::string& step) {
    return std::runtime_error(step + ": " + (db ? sqlite3_errmsg(db) : "no SQLite handle"));
}

void ExecuteMigrationSql(sqlite3* db, const char* sql, const std::string& step) {
    char* message = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return;
    std::string text = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    throw std::runtime_error(step + ": " + text);
}

// The second, raw connection that reads and writes the marker; closed on
// every way out of the constructor.
class MigrationConnection {
  public:
    explicit MigrationConnection(const std::string& path) {
        if (sqlite3_open(path.c_str(), &db_) == SQLITE_OK &&
            sqlite3_busy_timeout(db_, DataBase::kBusyTimeoutMs) == SQLITE_OK)
            return;
        std::runtime_error error = MigrationSqlError(db_, "open schema migration connection");
        sqlite3_close(db_);
        throw error;
    }
    ~MigrationConnection() { sqlite3_close(db_); }
    MigrationConnection(const MigrationConnection&) = delete;
    MigrationConnection& operator=(const MigrationConnection&) = delete;

    sqlite3* get() const { return db_; }

  private:
    sqlite3* db_ = nullptr;
};

// A statement of the marker steps, finalised with its owner.
class MarkerStatement {
  public:
    MarkerStatement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK)
            throw MigrationSqlError(db, "prepare schema migration marker");
    }
    ~MarkerStatement() { sqlite3_finalize(statement_); }
    MarkerStatement(const MarkerStatement&) = delete;
    MarkerStatement& operator=(const MarkerStatement&) = delete;

    sqlite3_stmt* get() const { return statement_; }
    void Check(int rc) const {
        if (rc != SQLITE_OK) throw MigrationSqlError(db_, "bind schema migration marker");
    }

  private:
    sqlite3* db_;
    sqlite3_stmt* statement_ = nullptr;
};

// The pending repair's mask from a stored marker, 0 when there is none.
std::uint32_t ReadMarker(sqlite3* db) {
    MarkerStatement select(
        db, "SELECT version, columns_mask, phase FROM tw_schema_migration WHERE name=?1");
    select.Check(
        sqlite3_bind_text(select.get(), 1, kEventRecalibrationMigrationName, -1, SQLITE_STATIC));
    int rc = sqlite3_step(select.get());
    if (rc == SQLITE_DONE) return 0;
    if (rc != SQLITE_ROW) throw MigrationSqlError(db, "read schema migration marker");
    const int version = sqlite3_column_int(select.get(), 0);
    const std::int64_t mask = sqlite3_column_int64(select.get(), 1);
    const unsigned char* phase = sqlite3_column_text(select.get(), 2);
    const std::string phase_text = phase ? reinterpret_cast<const char*>(phase) : "";
    if (version != 1 || phase_text != kEventRecalibrationMigrationPhase || mask < 1 ||
        mask > kMaxColumnsMask)
        throw std::runtime_error("invalid event recalibration schema migration marker");
    return static_cast<std::uint32_t>(mask);
}

void StoreMarker(sqlite3* db, std::uint32_t mask) {
    MarkerStatement insert(db,
                           "INSERT INTO tw_schema_migration(name, version, columns_mask, phase) "
                           "VALUES(?1, ?2, ?3, ?4)");
    insert.Check(
        sqlite3_bind_text(insert.get(), 1, kEventRecalibrationMigrationName, -1, SQLITE_STATIC));
    insert.Check(sqlite3_bind_int(insert.get(), 2, 1));
    insert.Check(sqlite3_bind_int64(insert.get(), 3, mask));
    insert.Check(
        sqlite3_bind_text(insert.get(), 4, kEventRecalibrationMigrationPhase, -1, SQLITE_STATIC));
    if (sqlite3_step(insert.get()) != SQLITE_DONE)
        throw MigrationSqlError(db, "store schema migration marker");
}

// Bits of the guarded columns absent from tables that exist.
std::uint32_t AbsentColumnsMask(tw::orm::Storage& storage) {
    std::uint32_t mask = 0;
    for (std::size_t bit = 0; bit < kGuardedColumns.size(); ++bit)
        if (storage.table_exists(kGuardedColumns[bit].table) &&
            !HasColumn(storage, kGuardedColumns[bit].table, kGuardedColumns[bit].column))
            mask |= 1u << bit;
    return mask;
}

// A file with damaged pages opens without complaint and fails later, at some
// query, possibly half-way through a save; it is refused at once instead.
// The check reads every page, seconds for a station's years of thumbnails.
void CheckIntegrity(sqlite3* db) {
    const auto fail = [](const std::string& reason) {
        return std::runtime_error("database integrity check failed: " + reason);
    };
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        throw fail(sqlite3_errmsg(db));
    }
    const std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> check(raw, sqlite3_finalize);
    const int rc = sqlite3_step(check.get());
    if (rc != SQLITE_ROW) throw fail(sqlite3_errmsg(db));
    const unsigned char* verdict = sqlite3_column_text(check.get(), 0);
    const std::string text = verdict ? reinterpret_cast<const char*>(verdict) : "";
    if (text != "ok") throw fail(text);
}

// One integer the statement yields; `step` names it in the error.
int ReadInteger(sqlite3* db, const char* sql, const std::string& step) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        throw MigrationSqlError(db, step);
    }
    const std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw,
                                                                               sqlite3_finalize);
    if (sqlite3_step(statement.get()) != SQLITE_ROW) throw MigrationSqlError(db, step);
    return sqlite3_column_int(statement.get(), 0);
}

// Creates the indexes the file lacks. Indexing a large table reads all of
// it once, so a file made by an older build takes a while on its first open;
// that is said in the log.
void CreateMissingIndexes(tw::orm::Storage& storage, sqlite3* db) {
    for (const SchemaIndex& index : MeteorIndexes()) {
        const std::string exists =
            std::string("SELECT count(*) FROM sqlite_master WHERE type='index' AND name='") +
            index.name + "'";
        if (ReadInteger(db, exists.c_str(), "read the index list") > 0) continue;
        spdlog::info("Database: building the index {} (once for this file)", index.name);
        storage.execute(index.create_sql);
    }
}

// The indexes the file lacks, then the mark that the file is open. Both only
// mark the file (the pages' queries read it without the indexes, only
// slower), so a disk without room for them leaves them for later.
void MarkFileOpen(tw::orm::Storage& storage, sqlite3* reader) {
    CreateMissingIndexes(storage, reader);
    storage.execute("PRAGMA user_version = " + std::to_string(kOpenUserVersion));
}

}  // namespace

bool IsOutOfSpace(const std::exception& error) {
    const auto* system = dynamic_cast<const std::system_error*>(&error);
    return system != nullptr && system->code().category() == tw::orm::sqlite_category() &&
           (system->code().value() & 0xff) == SQLITE_FULL;
}

DataBase::DataBase(const std::string& path, IntegrityCheck check) : storage(initStorage(path)) {
    storage.open_forever();
    storage.busy_timeout(DataBase::kBusyTimeoutMs);
    storage.page_cache_kib(kPageCacheKib);

    MigrationConnection migration(path);
    // SQLite falls back to reading a file it may not write; every later save
    // would fail, so that is said now.
    if (sqlite3_db_readonly(migration.get(), "main") == 1)
        throw std::runtime_error("database file is read-only: " + path);
    // Checking the whole file costs seconds per gigabyte, so it is done when
    // damage is likely: after a run that never closed the file (killed,
    // crashed, power lost), in the middle of whatever it was writing.
    const bool left_open =
        ReadInteger(migration.get(), "PRAGMA user_version", "read the open mark") != 0;
    if (left_open && check == IntegrityCheck::kAfterUncleanClose)
        spdlog::warn("Database: the last run did not close {}; checking it whole", path);
    if (left_open || check == IntegrityCheck::kAlways) CheckIntegrity(migration.get());
    // A file whose tables cannot be brought to the current schema is refused
    // before anything is written to it, the marker table included: a file
    // this program does not take is left byte for byte as it was.
    storage.sync_schema_trial();
    ExecuteMigrationSql(
        migration.get(),
        "CREATE TABLE IF NOT EXISTS tw_schema_migration(name TEXT PRIMARY KEY,version INTEGER NOT "
        "NULL,columns_mask INTEGER NOT NULL,phase TEXT NOT NULL)",
        "create schema migration marker table");

    std::uint32_t pending_repair = ReadMarker(migration.get());
    if (pending_repair == 0) {
        pending_repair = AbsentColumnsMask(storage);
        // Durable before the schema changes, so an interrupted start repairs
        // on the next one.
        if (pending_repair != 0) StoreMarker(migration.get(), pending_repair);
    }

    storage.sync_schema();

    if (pending_repair != 0) {
        storage.transaction([&] {
            for (std::size_t bit = 0; bit < kGuardedColumns.size(); ++bit)
                if (pending_repair & (1u << bit)) storage.execute(kGuardedColumns[bit].repair_sql);
            return true;
        });
        ExecuteMigrationSql(migration.get(),
                            "DELETE FROM tw_schema_migration WHERE name='event_recalibration_v1'",
                            "clear schema migration marker");
    }

    // After the sync: rebuilding a table drops its indexes. A station whose
    // data disk is full must still start, read its events and save new ones
    // as files, so opening does not fail for want of room for its marks.
    try {
        MarkFileOpen(storage, migration.get());
    } catch (const std::exception& e) {
        if (!IsOutOfSpace(e)) throw;
        marks_waiting_ = true;
        spdlog::warn(
            "Database: {} cannot be written ({}); opened all the same, its open mark waits for "
            "space",
            path, e.what());
    }
}

void DataBase::MarkOpen() {
    MigrationConnection reader(storage.filename());
    MarkFileOpen(storage, reader.get());
    marks_waiting_ = false;
}

DataBase::~DataBase() {
    try {
        storage.execute("PRAGMA user_version = 0");
    } catch (const std::exception& e) {
        spdlog::warn(
            "Database: could not mark the file closed ({}); the next start checks it whole",
            e.what());
    }
}

bool IsTransientStorageError(const std::exception& error) {
    const auto* failure = dynamic_cast<const std::system_error*>(&error);
    if (failure == nullptr || failure->code().category() != tw::orm::sqlite_category())
        return false;
    // Extended result codes keep the primary one in their low byte.
    switch (failure->code().value() & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_FULL:
            return true;
        default:
            return false;
    }
}
