// Notes of the events being saved, so that a stop at any moment of a save
// (a kill, a crash, a power cut) leaves the event whole or absent. Before an
// event's first file is written, a small note in a folder of the data folder
// names the stems its files share (with the id each stem stands for); the
// note goes once the event's rows are in the database, or, when it gets no
// rows, once its files are whole. A note that a start finds belongs to an
// event a stop interrupted: when the database holds the row of one of its
// stems, the event is whole and only the note goes; otherwise every file of
// its stems (the pictures, the clip, the sidecar and any temporary file of
// theirs, all named "<stem>.<something>") is removed, with one log line.
//
// Notes are written whole (a temporary file renamed into place) and named
// "event-<id>.json" after the event's first id. Event-consumer thread, and
// start-up before that thread exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class DataBase;

namespace tw {

// The folder of the notes in the program's data folder: "<data folder>/saving".
std::string EventNotesFolder(const std::string& data_folder);

// One stem of an event with the id it stands for.
struct NotedStem {
    std::int32_t id = -1;
    std::string stem;  // the event folder joined with the files' common name
};

// Writes (or rewrites) the note of the event first numbered `stems[0].id`
// in `folder`, which is made when missing. False with the reason in *error;
// *path is the note's path either way.
bool WriteEventNote(const std::string& folder, const std::vector<NotedStem>& stems,
                    std::string* path, std::string* error);

// Removes a note; an empty path or a missing file is no failure. False with
// the reason in *error when the note stays.
bool RemoveEventNote(const std::string& path, std::string* error);

// Removes every file of the event folder whose name is the stem's name
// followed by '.', and nothing else; the number removed.
std::size_t RemoveEventFiles(const std::string& stem);

// Renames every file "<from>.<rest>" of the event folder to "<to>.<rest>"
// (the same folder); false with the reason in *error when one cannot be
// renamed (the files renamed so far keep their new names).
bool RenameEventFiles(const std::string& from, const std::string& to, std::string* error);

// Start-up: settles the note of every event that a stop interrupted, as the
// head comment says, asking the database (under `db_mtx` when set) for the
// rows; without a database every noted event is removed. One warning per
// removed event names it; a note that cannot be read is logged and left.
// The number of events removed.
std::size_t RepairInterruptedEvents(const std::string& folder, DataBase* db, std::mutex* db_mtx);

}  // namespace tw
