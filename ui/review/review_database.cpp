#include "review_database.h"

#include <mutex>
#include <stdexcept>
#include <string>

#include "app/database_error.h"
#include "app/shell_globals.h"
#include "pipeline/event_output/event_output_location.h"
#include "storage/database.h"

bool RemoveMeteorEvent(std::int32_t id) {
    if (!db) return true;
    // Where events are saved, copied before db_mtx is taken: DelMeteor
    // removes a file only inside the folders these give for the event's row.
    Config places;
    {
        std::lock_guard lock(cfg_mtx);
        places.data = cfg.data;
        places.storage_layout = cfg.storage_layout;
        places.storage_subdir_format = cfg.storage_subdir_format;
    }
    const std::unordered_map<int, CamStorageCfg> entries = StorageEntries();
    const DataBase::EventFolders folders = [&](const DataBase::Meteor& row) {
        return EventOutputFolders(row.camid, row.eventTime, places, entries);
    };
    return RunDatabaseCall("DelMeteor", [id, &folders] {
        // DelMeteor gives no reason of its own: the row could not be read,
        // or a file or row could not be removed.
        if (!db->DelMeteor(id, folders))
            throw std::runtime_error("meteor " + std::to_string(id) + " could not be deleted");
    });
}

void StoreMeteorExtra(const MeteorExtra& row) {
    if (!db) return;
    RunDatabaseCall("UpsertMeteorExtra", [&row] {
        if (!db->UpsertMeteorExtra(row))
            throw std::runtime_error("classification of meteor " + std::to_string(row.meteor_id) +
                                     " could not be stored");
    });
}

std::unordered_map<std::int32_t, MeteorExtra> FetchMeteorExtras(
    const std::vector<std::int32_t>& ids) {
    std::unordered_map<std::int32_t, MeteorExtra> extras;
    if (!db || ids.empty()) return extras;
    if (!RunDatabaseCall("GetMeteorExtras", [&] { extras = db->GetMeteorExtras(ids); }))
        extras.clear();
    return extras;
}
