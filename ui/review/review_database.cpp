#include "review_database.h"

#include <stdexcept>
#include <string>

#include "app/database_error.h"
#include "app/shell_globals.h"
#include "storage/database.h"

bool RemoveMeteorEvent(std::int32_t id) {
    std::string error;
    {
        std::lock_guard<std::mutex> lock(db_mtx);
        if (!db) return true;
        try {
            if (db->DelMeteor(id)) {
                db_last_error.clear();
                return true;
            }
            // DelMeteor gives no reason of its own: the row could not be
            // read, or a file or row could not be removed.
            error = "meteor " + std::to_string(id) + " could not be deleted";
        } catch (const std::exception& e) {
            error = e.what();
        }
    }
    SetDbError("DelMeteor", std::runtime_error(error));
    return false;
}

void StoreMeteorExtra(const MeteorExtra& row) {
    std::string error;
    {
        std::lock_guard<std::mutex> lock(db_mtx);
        if (!db) return;
        try {
            if (db->UpsertMeteorExtra(row)) {
                db_last_error.clear();
                return;
            }
            error = "classification of meteor " + std::to_string(row.meteor_id) +
                    " could not be stored";
        } catch (const std::exception& e) {
            error = e.what();
        }
    }
    SetDbError("UpsertMeteorExtra", std::runtime_error(error));
}

std::unordered_map<std::int32_t, MeteorExtra> FetchMeteorExtras(
    const std::vector<std::int32_t>& ids) {
    std::string error;
    {
        std::lock_guard<std::mutex> lock(db_mtx);
        if (!db || ids.empty()) return {};
        try {
            auto extras = db->GetMeteorExtras(ids);
            db_last_error.clear();
            return extras;
        } catch (const std::exception& e) {
            error = e.what();
        }
    }
    SetDbError("GetMeteorExtras", std::runtime_error(error));
    return {};
}
