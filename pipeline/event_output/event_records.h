// The records that travel along the path of one saved event: the context the
// event consumer works in, the classifier's verdict on one meteor, the
// outcome of saving one event and the consumer's id counter, with the two
// small helpers every step of a save uses (LockIfSet, ExceptionText).
// Everything here belongs to the event-consumer thread; the context only
// points at objects that outlive that thread and lock themselves, or at the
// mutex that guards them. Image coordinates are stack-image pixels, right and
// bottom exclusive.
#pragma once

#include <Simd/Simd.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "detector/meteor.h"
#include "storage/meteor_rows.h"

class CalibrationStore;
struct EventRowsBacklog;
class CameraMaskSnapshotStore;
class Classifier;
class DataBase;
class EventConsumerStop;
class EventRecalibrationService;
class VideoExporter;
struct Config;

// What one event's save found of the room on its disks, as the shell hears
// it (DetectContext::report_save_room): of its files once they are written
// (or refused), of its rows once the database took them or they wait. A
// failure for another reason says nothing of the room and is not told.
enum class SaveRoom {
    kFilesWhole,       // every file was written: the event's disk had room
    kFilesNotSaved,    // the picture found no room: the event is not saved
    kFilesIncomplete,  // a crop, the clip or the sidecar found no room
    kRowsStored,       // the rows are in the database
    kRowsWait,         // the rows wait for room in the database
};

// Everything Detect needs; the consumer thread builds it once from the
// application's globals. Every pointer may be null unless said otherwise.
struct DetectContext {
    DataBase* db = nullptr;  // id seeding and the event's rows
    Classifier* classifier = nullptr;
    VideoExporter* video_exporter = nullptr;
    Config* cfg = nullptr;  // required
    CalibrationStore* calibration_store = nullptr;
    // Null while the recalibration service does not run.
    EventRecalibrationService* recalibration_service = nullptr;
    CameraMaskSnapshotStore* camMasks = nullptr;
    // Classifier diagnostics of cameras that are not in cfg's camera list
    // (file detection's cameras).
    bool debug_tsv_enable = false;
    std::string debug_dir;
    std::mutex* live_mtx = nullptr;  // guards latest_meteors
    std::mutex* db_mtx = nullptr;    // serialises every call on db
    std::vector<std::shared_ptr<Simd::Motion::Meteor>>* latest_meteors = nullptr;
    // Guards cfg's texts and camera list, which the GUI thread edits; the
    // consumer copies what one meteor needs under it.
    std::mutex* cfg_mtx = nullptr;
    // Reports a failed database call with the operation's name, so that the
    // shell shows it (SetDbError); called with no lock held. When empty the
    // failure is only logged.
    std::function<void(const std::string& operation, const std::exception& error)>
        report_database_error;
    // Tells the shell what a save found of the room on its disks, with the
    // event's camera and folder, so that the window says when saves fail for
    // want of room; called with no lock held, in the order the files and the
    // rows were written. When empty nothing is told.
    std::function<void(int camera_id, const std::string& event_dir, SaveRoom room)>
        report_save_room;
    // The folder of the notes of events being saved (pipeline/event_output/
    // event_notes.h); empty: no notes, so a stop in the middle of a save may
    // leave a part of the event.
    std::string event_notes_dir;
    // The folders events are saved in, as the configuration named them when
    // the consumer began (EventSaveFolders): its first pass takes up the
    // notes that the start-up repair left waiting for their rows in their
    // notes folders too, trusting no stem outside them.
    std::vector<std::string> event_folders;
    // Tests: called on the consumer thread after each step of a save with the
    // step's name ("note", "picture", "clip frame", "clip", "images",
    // "sidecar", "rows noted", "rows"), so that a test can stop the program
    // there.
    std::function<void(const char* step)> after_save_step;
    // A stop that must be over in time (consumer_stop.h): Detect begins no
    // event's files that it could not finish by the stop's deadline and
    // leaves such meteors to it to be named. Null: no stop watches.
    EventConsumerStop* stop = nullptr;
    // The events whose rows wait for a busy, locked or full database; Detect
    // makes it on its first call and keeps it between calls (the context's
    // copies share it).
    std::shared_ptr<EventRowsBacklog> rows_backlog;
};

// The classifier's verdict on one meteor; owns its two images.
struct ClassifyResult {
    std::int32_t label = YoloLabelNotClassified;  // a YoloLabel
    float conf = -1.0f;                           // the classifier's score; -1 when not classified
    Simd::Rectangle<long> box;
    bool box_valid = false;  // box holds a usable box
    // The square crop of the stack the classifier looks at, and the
    // letterboxed network input made from it; empty when none was made.
    Simd::View<Simd::MiAllocator> roi;
    Simd::View<Simd::MiAllocator> net;
};

struct SaveMeteorEventResult {
    // The stacked picture was written and the meteor row matches the
    // event's files (inserted, and updated when the database chose another id).
    bool ok = false;
    std::int32_t event_id = -1;  // the meteor's final id; -1 until known
    std::string picture;         // path of the stacked picture
};

// Locks one of the context's mutexes when it is set.
inline std::unique_lock<std::mutex> LockIfSet(std::mutex* mutex) {
    return mutex != nullptr ? std::unique_lock(*mutex) : std::unique_lock<std::mutex>();
}

// What a caught exception says, for a log line; "unknown exception" for one
// that is not a std::exception.
inline std::string ExceptionText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

// The highest meteor id the consumer knows: seeded from the database by
// Detect, raised by every save. Only grows; event-consumer thread only.
extern std::int32_t last_id;
