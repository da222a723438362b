// Notes of the events being saved, so that a stop at any moment of a save
// (a kill, a crash, a power cut) loses no finished event and leaves no part
// of an unfinished one. Before an event's first file is written, a small
// note in a folder of the data folder names the stems its files share (with
// the id each stem stands for); once every file is whole the note is written
// again with the rows the event is to get (the "meteor" row with its
// thumbnail, the "meteorExtra" row) and the files it wrote. The note goes
// once the rows are in the database, or, when the event cannot get rows,
// once its files are whole.
//
// A note that a start finds belongs to an event a stop interrupted (or whose
// rows waited for a busy or full database): when the database holds the row
// of one of its stems, only the note goes; when the note carries the rows and
// every file it names is there, the rows are stored; otherwise every file of
// its stems (the pictures, the clip, the sidecar and any temporary file of
// theirs, all named "<stem>.<something>") is removed, with one log line.
//
// Notes are written whole (a temporary file renamed into place) and named
// "event-<id>.json" after the event's first id; a temporary file of a note
// that a stop cut short is removed by the next start. Event-consumer thread,
// and start-up before that thread exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "detector/meteor.h"
#include "storage/meteor_rows.h"

class DataBase;

namespace tw {

// The folder of the notes in the program's data folder: "<data folder>/saving".
std::string EventNotesFolder(const std::string& data_folder);

// One stem of an event with the id it stands for.
struct NotedStem {
    std::int32_t id = -1;
    std::string stem;  // the event folder joined with the files' common name
};

// What an event's rows need, noted once every file of the event is whole.
struct NotedRows {
    // The "meteor" row: its id, picture and video are those of the event's
    // last stem. Only the stored columns are noted.
    Simd::Motion::Meteor meteor;
    MeteorExtra extra;  // its meteor_id follows the meteor row's id
    // What follows the stem in the names of the files written (".png",
    // ".json", ...); the clip is the meteor row's video.
    std::vector<std::string> files;
};

struct EventNote {
    // Every stem the event's files had: first the one it began with, last
    // the one they have now.
    std::vector<NotedStem> stems;
    std::optional<NotedRows> rows;  // set once every file is whole
};

// The path of the note of the event first numbered `first_id`.
std::string EventNotePath(const std::string& folder, std::int32_t first_id);

// Writes (or rewrites) a note at `path`, making its folder when missing.
// False with the reason in *error (a full disk, a stem that is not valid
// UTF-8); an earlier note at `path` is then left as it was.
bool WriteEventNote(const std::string& path, const EventNote& note, std::string* error);

// Reads a note; nullopt with the reason in *error when the file is missing,
// cut short or names no stem.
std::optional<EventNote> ReadEventNote(const std::string& path, std::string* error);

// Removes a note; an empty path or a missing file is no failure. False with
// the reason in *error when the note stays.
bool RemoveEventNote(const std::string& path, std::string* error);

// Removes every file of the event folder whose name is the stem's name
// followed by '.', and nothing else; the number removed.
std::size_t RemoveEventFiles(const std::string& stem);

// Renames every file "<from>.<rest>" of the event folder to "<to>.<rest>"
// (the same folder); false with the reason in *error when one cannot be
// renamed (the files renamed so far keep their new names), and, before
// anything is renamed, when a file of such a name exists.
bool RenameEventFiles(const std::string& from, const std::string& to, std::string* error);

// What storing the rows of one event gave.
struct EventRowsOutcome {
    bool stored = false;  // the meteor row is in the database
    // Not stored for now, because the database was busy, locked or full: the
    // event stays whole on disk with its note, for a later try.
    bool wait = false;
    // Database failures to report once db_mtx is released: the operation's
    // message ("DB AddMeteor failed", ...) and the exception. A stored event
    // may carry one: its meteorExtra row failed and the meteor row was kept.
    struct Failure {
        std::string operation;
        std::exception_ptr error;
    };
    std::vector<Failure> failures;
    std::string reason;  // why the rows are missing, for the log; empty when stored
};

// Stores the rows a note carries (`note.rows` set), in one transaction; the
// caller holds db_mtx. The meteor row takes the id of the note's last stem
// when no row has it (the usual case, so that the files, the sidecar and the
// row agree). When a row of another event has it (rows added by another
// program), the event takes the first free id above every row and above
// `ids_in_use` (the largest id of the events in flight, so that no two share
// a stem), and within the transaction the note learns the new stem
// (rewritten at `note_path` when that is set), the files take it and the
// sidecar says it; `note` then holds the new stem and row. A meteorExtra row
// that fails is rolled back alone and reported; the meteor row stays. A
// busy, locked or full database sets `wait`; every other failure leaves the
// event without rows. Never throws.
EventRowsOutcome StoreNotedRows(EventNote& note, const std::string& note_path, DataBase& db,
                                std::int32_t ids_in_use);

// Every file a note's rows name (those after its last stem, and the clip)
// is there and not empty.
bool NotedFilesWhole(const EventNote& note);

// Logs how storing the rows of an event a stop interrupted ended ("Stored
// the rows of the event <stem> that a stop interrupted", the failures, or
// "Event <stem> kept without its database rows: <reason>") and removes its
// note unless the rows wait.
void SettleInterruptedEvent(const std::string& note_path, const EventNote& note,
                            const EventRowsOutcome& outcome);

// Start-up: removes the temporary files of notes a stop cut short, then
// settles the note of every event that a stop interrupted, as the head
// comment says, asking the database (under `db_mtx` when set) for the rows.
// Without a database nothing is stored: a noted event whose files are whole
// is left for a start with one, every other noted event is removed. One
// warning per removed event names it; a note that cannot be read is logged
// and left; a note whose rows wait for a busy or full database stays for the
// event consumer (ReadWaitingNotes). The number of events removed.
std::size_t RepairInterruptedEvents(const std::string& folder, DataBase* db, std::mutex* db_mtx);

// A noted event whose rows are still to be stored, as the event consumer
// takes it up.
struct WaitingNote {
    std::string path;
    EventNote note;
};

// The notes in `folder` that carry rows, by path; notes without rows and
// unreadable ones are left out. For the consumer's first pass, after the
// start-up repair: what it finds then waits for a database that was busy or
// full at the start.
std::vector<WaitingNote> ReadWaitingNotes(const std::string& folder);

}  // namespace tw
