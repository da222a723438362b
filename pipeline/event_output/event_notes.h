// Notes of the events being saved, so that a stop at any moment of a save
// (a kill, a crash, a power cut) loses no finished event and leaves no part
// of an unfinished one. Before an event's first file is written, a small
// note in a folder of the data folder names the stems its files share (with
// the id each stem stands for) and carries what the rows are to hold but the
// clip and the thumbnail; once every file is whole the note is written again
// with the whole rows (the "meteor" row with its thumbnail, the
// "meteorExtra" row) and the files it wrote. The note goes once the rows are
// in the database, or, when the event cannot get rows, once its files are
// whole.
//
// A note that a start finds belongs to an event a stop interrupted (or whose
// rows waited for a busy or full database): when the database holds the row
// of one of its stems, only the note goes; when the event is whole, its
// rows are stored; otherwise the event's files are removed, with one log
// line. The rows are whole when the note carries them so, or when a stop
// came before the note with the whole rows but the event's sidecar (its
// last file) is in place and names it: the rows are then completed from
// the files (the clip the sidecar names, the thumbnail made again from the
// pictures as the save made it). Either way the event is whole when, in
// addition, its picture, the clip the rows name and the sidecar (when the
// save wrote one) are there and not empty (NotedFilesWhole); the crop and
// the network input are not needed for that, since no row names them.
// Only an event's own files are ever removed or renamed: its stem followed
// by one of the suffixes of storage/event_file_names.h (or by the clip's,
// as the rows name it, when that is one of kEventClipSuffixes), and
// temporary files of those; never any other file of the folder.
//
// A start acts on a note (removes, renames, rewrites, stores rows) only when
// it trusts it: each of its stems looks like one the save makes
// ("<YYYYmmdd_HHMMSS>_<camera>_<id>", ending with the id noted beside it),
// the folder of each stem, resolved (symbolic links followed, "." and ".."
// folded), lies at or below one of the folders the program saves events in,
// resolved alike (EventSaveFolders: the data folder of the settings, each
// camera's output root as its record names it, and with the custom layout
// the template's folder before its first date placeholder), and its rows
// name the last stem's picture and no clip but that stem followed by one of
// kEventClipSuffixes. A data folder copied from another machine, or a
// damaged note, must not reach files of the user's. A note it does not
// trust stays where it is, with one error line at each start, and nothing
// it names is touched; so do the notes of a file detection whose output
// folder lies outside those folders. A note that cannot be read (not a
// regular file, larger than kEventNoteMaxBytes, not a note) is reported
// once and moved to the notes folder's sub-folder "unreadable" (one too
// large without a byte of it parsed), where it waits for a look and no
// later start reports it again. A notes folder the program cannot write is
// said in one error line at a start, and its notes are left as they are.
//
// A full disk must not keep an event from its note: the notes folder of the
// data folder holds a reserve file ("reserve", kEventNoteReserveBytes) that
// gives the room a note naming an event needs when the disk has no other.
// A start makes it whole once the disk has room for it and as much again,
// and so does every note written or removed while it is there. Only a
// regular file of one link serves as the reserve, opened without following
// a link or waiting for a FIFO; anything else of that name is set aside in
// "unreadable" (never opened for writing) and a new one made. When not even
// the reserve has room, the note goes into the notes folder of the folder
// events are saved in that holds the event's folder, on the disk that had
// room for its files (SpareEventNotesFolder), where the next start looks
// too. An event whose note still cannot be written is named by the event
// consumer when its rows wait, and noted, with a line that says so, once a
// disk has room while they wait (save_meteor_event.h).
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

// What an event's rows need: noted before the event's first file without
// the clip and the thumbnail, and whole once every file of the event is.
struct NotedRows {
    // The "meteor" row: its id, picture and video are those of the event's
    // last stem. Only the stored columns are noted.
    Simd::Motion::Meteor meteor;
    MeteorExtra extra;  // its meteor_id follows the meteor row's id
    // What follows the stem in the names of the files written (".png",
    // ".json", ...); the clip is the meteor row's video. Empty until whole.
    std::vector<std::string> files;
    // Every file is whole: `files`, the clip and the thumbnail are set.
    bool whole = false;
};

struct EventNote {
    // Every stem the event's files had: first the one it began with, last
    // the one they have now.
    std::vector<NotedStem> stems;
    // Set from the first note on (a note of an earlier version lacks them
    // until every file is whole).
    std::optional<NotedRows> rows;
};

// The room a full disk keeps for the notes that name events: each takes
// two or three blocks of it, so it names a hundred events or more.
inline constexpr std::uint64_t kEventNoteReserveBytes = std::uint64_t{1} << 20;

// The largest note there is: a note holds one thumbnail (at most the
// classifier's input as PNG, in base64) besides a few lines of text, and
// WriteEventNote writes none larger. A larger file is no note of the
// program's and is never parsed.
inline constexpr std::uint64_t kEventNoteMaxBytes = std::uint64_t{16} << 20;

// Where a start looks for notes, and what their stems may name.
struct EventNotePlaces {
    std::string notes;  // the data folder's notes folder (EventNotesFolder), with the reserve
    // The folders the program saves events in (EventSaveFolders of the
    // settings): only stems inside them are acted on, and the notes folder
    // of each is read too (SpareEventNotesFolder).
    std::vector<std::string> event_folders;
};

// The path of the note of the event first numbered `first_id`.
std::string EventNotePath(const std::string& folder, std::int32_t first_id);

// What a note is written for. One that names an event, or the new stem its
// files are about to take, must be written: without it a stop could leave
// files that no start knows of. One that only makes the rows of a note that
// stands whole can do without: a start completes them from the files.
enum class NotePurpose { kName, kComplete };

// Writes (or rewrites) a note at `path`, making its folder when missing. On
// a full disk a note that names takes the room it needs from the folder's
// reserve (one warning each time). False with the reason in *error (a full
// disk, a stem that is not valid UTF-8, a note larger than
// kEventNoteMaxBytes); an earlier note at `path` is then left as it was.
bool WriteEventNote(const std::string& path, const EventNote& note, std::string* error,
                    NotePurpose purpose = NotePurpose::kName);

// The notes folder for a note the data folder's has no room for: the one of
// the first of `event_folders` (EventSaveFolders) that holds `event_dir`,
// or empty when none does (a file detection's folder elsewhere).
std::string SpareEventNotesFolder(const std::string& event_dir,
                                  const std::vector<std::string>& event_folders);

// Reads a note; nullopt with the reason in *error when the file is missing,
// is not a regular file (a link, a FIFO: nothing waits), is larger than
// kEventNoteMaxBytes (looked at before a byte is read), is cut short or
// names no stem.
std::optional<EventNote> ReadEventNote(const std::string& path, std::string* error);

// Removes a note (and makes the reserve whole when the disk has room again);
// an empty path or a missing file is no failure. False with the reason in
// *error when the note stays.
bool RemoveEventNote(const std::string& path, std::string* error);

// Removes the event's own files under `stem` (the head comment says which;
// `clip` is the clip's path as the row names it, or empty) and nothing
// else; the number removed. A stem whose file-name part is empty has none.
std::size_t RemoveEventFiles(const std::string& stem, const std::string& clip = {});

// Renames the event's own files under `from` ("<from><suffix>", as
// RemoveEventFiles finds them) to "<to><suffix>" (the same folder); false
// with the reason in *error when one cannot be renamed (the files renamed so
// far keep their new names), and, before anything is renamed, when a file of
// such a name exists or `to` has no file-name part.
bool RenameEventFiles(const std::string& from, const std::string& to, std::string* error,
                      const std::string& clip = {});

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

// The note's rows are whole and the files that make its last stem's event
// whole are there and not empty: the picture and the clip the rows name,
// and the sidecar when the save wrote one (the crop and the network input
// are not needed: no row names them). What the start-up repair judges an
// event by, whether its rows were noted whole or completed from its files.
bool NotedFilesWhole(const EventNote& note);

// Logs how storing the rows of an event a stop interrupted ended ("Stored
// the rows of the event <stem> that a stop interrupted", the failures, or
// "Event <stem> kept without its database rows: <reason>") and removes its
// note unless the rows wait.
void SettleInterruptedEvent(const std::string& note_path, const EventNote& note,
                            const EventRowsOutcome& outcome);

// Start-up: in each notes folder of `places` (the data folder's first, then
// the spare ones), removes the temporary files of notes a stop cut short,
// then settles the note of every event that a stop interrupted, as the head
// comment says, asking the database (under `db_mtx` when set) for the rows,
// and last makes the reserve of `places.notes` whole. Without a database
// nothing is stored: a noted event whose files are whole is left for a
// start with one, every other noted event is removed. One warning per
// removed event names it; so does one error per event kept without rows
// (its note carries none), per note not trusted (left), per note that
// cannot be read (set aside) and per notes folder that cannot be written
// (left as it is); a note whose rows wait for a busy or full database stays
// for the event consumer (ReadWaitingNotes). The number of events removed.
std::size_t RepairInterruptedEvents(const EventNotePlaces& places, DataBase* db,
                                    std::mutex* db_mtx);

// A noted event whose rows are still to be stored, as the event consumer
// takes it up.
struct WaitingNote {
    std::string path;
    EventNote note;
};

// The trusted notes in the notes folders of `places` that can be written
// whose rows are whole, or are completed from the event's files as the
// start-up repair completes them, in the order the events were numbered;
// the others are left out. For the consumer's first pass, after the
// start-up repair: what it finds then waits for a database that was busy or
// full at the start.
std::vector<WaitingNote> ReadWaitingNotes(const EventNotePlaces& places);

}  // namespace tw
