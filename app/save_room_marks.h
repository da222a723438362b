// Whether meteors are being saved, as far as room on the disks goes: what the
// event consumer tells of each save (SaveRoom, pipeline/event_output/
// event_records.h) kept per camera, for the bar's "Data disk full" and the
// camera's line. A camera is marked when its event's picture, crop, clip or
// sidecar found no room, with the disk (file system) of the event's folder,
// or when its rows wait for room in the database. An event whose files were
// all written clears the file marks of its camera and of every camera whose
// mark is on the same disk (cameras may save to other disks); rows stored
// clear every camera's rows mark (there is one database). So a mark goes when
// a save succeeds again, not when the disk is seen to have room. Any thread;
// the store has its own lock.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "pipeline/event_output/event_records.h"

// What a camera's line says of its meteors.
enum class MeteorSaving {
    kSaved,       // nothing refused for want of room
    kNotSaved,    // its last event's picture found no room: the event is lost
    kIncomplete,  // a file of its last event found no room, or its rows wait for room
};

class SaveRoomMarks {
  public:
    // One fact of a save of `camera_id`'s event in `event_dir`; the disk is
    // the file system `event_dir` is on (unknown when it cannot be asked,
    // in which case only the camera's own mark is cleared). Never throws but
    // for memory.
    void Note(int camera_id, const std::string& event_dir, SaveRoom room);
    MeteorSaving Of(int camera_id) const;
    // Some camera is marked; lock-free, for the bar's every frame.
    bool Any() const { return any_.load(); }
    void Clear();

  private:
    struct Mark {
        MeteorSaving files = MeteorSaving::kSaved;
        std::optional<dev_t> disk;  // of the files mark
        bool rows_wait = false;
    };
    void Refresh();  // under mutex_

    mutable std::mutex mutex_;
    std::map<int, Mark> marks_;  // only marked cameras
    std::atomic<bool> any_{false};
};

// The shell's store, filled by the event consumer (app/startup.cpp).
extern SaveRoomMarks save_room_marks;

// The bar's "Data disk full": the database's open mark could not be written
// (db_out_of_space) or a save found no room (save_room_marks).
bool DataDiskFull();
