#include "review_database.h"

#include <stdexcept>
#include <string>

#include "app/database_error.h"
#include "app/shell_globals.h"
#include "storage/database.h"

bool RemoveMeteorEvent(std::int32_t id) {
    if (!db) return true;
    return RunDatabaseCall("DelMeteor", [id] {
        // DelMeteor gives no reason of its own: the row could not be read,
        // or a file or row could not be removed.
        if (!db->DelMeteor(id))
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
