/*
 * Turns the outcome of each event save into marks per camera, and answers from them how a camera's
 * meteors fare and whether the bar reports a full disk. Note changes the marks and then calls
 * Refresh, which drops entries with nothing left to report and republishes the flag behind Any.
 * The map is touched only under the mutex, while DataDiskFull reads two flags without it.
 */
#include "save_room_marks.h"

#include <sys/stat.h>

#include "shell_globals.h"

namespace {

std::optional<dev_t> DiskOf(const std::string& folder) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return std::nullopt;
    return info.st_dev;
}

}  // namespace

SaveRoomMarks save_room_marks;

void SaveRoomMarks::Note(int camera_id, const std::string& event_dir, SaveRoom room) {
    // Asked before the lock is taken, so a slow stat does not hold up Of. Row outcomes concern the
    // database, not a folder.
    const std::optional<dev_t> disk = room == SaveRoom::kRowsStored || room == SaveRoom::kRowsWait
                                          ? std::nullopt
                                          : DiskOf(event_dir);
    std::lock_guard lock(mutex_);
    switch (room) {
        case SaveRoom::kFilesWhole:
            // Two empty optionals compare equal, so without the test on `disk` an unknown disk
            // would clear every mark whose disk is also unknown.
            for (auto& [camera, mark] : marks_)
                if (camera == camera_id || (disk && mark.disk == disk))
                    mark.files = MeteorSaving::kSaved;
            break;
        case SaveRoom::kFilesNotSaved:
        case SaveRoom::kFilesIncomplete: {
            Mark& mark = marks_[camera_id];
            mark.files = room == SaveRoom::kFilesNotSaved ? MeteorSaving::kNotSaved
                                                          : MeteorSaving::kIncomplete;
            mark.disk = disk;
            break;
        }
        case SaveRoom::kRowsStored:
            for (auto& entry : marks_) entry.second.rows_wait = false;
            break;
        case SaveRoom::kRowsWait:
            marks_[camera_id].rows_wait = true;
            break;
    }
    Refresh();
}

MeteorSaving SaveRoomMarks::Of(int camera_id) const {
    std::lock_guard lock(mutex_);
    const auto found = marks_.find(camera_id);
    if (found == marks_.end()) return MeteorSaving::kSaved;
    const Mark& mark = found->second;
    // A files mark outranks waiting rows, so a lost event is not shown as merely incomplete.
    if (mark.files != MeteorSaving::kSaved) return mark.files;
    return mark.rows_wait ? MeteorSaving::kIncomplete : MeteorSaving::kSaved;
}

void SaveRoomMarks::Clear() {
    std::lock_guard lock(mutex_);
    marks_.clear();
    Refresh();
}

void SaveRoomMarks::Refresh() {
    // A camera whose files mark was cleared stays while its rows still wait.
    std::erase_if(marks_, [](const auto& entry) {
        return entry.second.files == MeteorSaving::kSaved && !entry.second.rows_wait;
    });
    any_.store(!marks_.empty());
}

bool DataDiskFull() {
    return db_out_of_space.load() || save_room_marks.Any();
}
