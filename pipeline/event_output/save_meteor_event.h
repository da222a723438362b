// Saving one kept event: the meteor's final id, the stacked picture with the
// optional watermark line, the clip, the classifier's crop and input
// pictures, the sidecar and, last, its rows in "meteor" (with a PNG
// thumbnail) and "meteorExtra". Every file shares one stem: the event folder
// plus "<local YYYYmmdd_HHMMSS>_<safe camera name>_<id>".
//
// An event is whole or absent whenever the program stops, and a finished
// event is never lost: a note names the event before its first file, with
// what its rows are to hold but the clip and the thumbnail (event_notes.h;
// on a full disk it takes the room kept for notes), every file is written
// under a temporary name and moved into place (the clip by the exporter, the
// sidecar last), the note is written again with the whole rows once every
// file is whole, and the two rows go into the database in one transaction
// after the files, so that no row ever names a file that is not there. A
// stop after the sidecar leaves the event to be stored by the next start,
// with or without the second note. The note goes with the rows. An event
// whose picture cannot be written is not saved at all: its files go and it
// gets no rows. Rows that a busy, locked or full database refuses wait, the
// event whole on disk with its note, until the database takes them (the
// event consumer tries again; a start stores what a stop left waiting). A
// note the data folder's disk has no room for, not even in the reserve, goes
// beside the events (tw::SpareEventNotesFolder); an event that waits without
// a note all the same is named in an error line, since no start could find
// it, and is noted (NoteEventFiles) once a disk has room.
//
// The save comes in two halves so that the event consumer never waits for
// the database while it could write the next event's files: WriteEventFiles
// writes the files without touching the database, StoreEventRows writes the
// rows with db_mtx held by its caller (and then only the database is
// touched, apart from renaming the files in the rare case below), and
// FinishEventSave reports and ends the save. SaveMeteorEvent runs the three
// in a row. The id is last_id + 1, taken before the first file; the row gets
// that id, unless another program gave it to a row of its own, in which case
// the database chooses another and the files are renamed to it within the
// rows' transaction. So each event of a run has its own id, also when it
// gets no rows.
// Event-consumer thread only.
#pragma once

#include <Simd/Simd.h>

#include <cstdint>
#include <string>

#include "detector/meteor.h"
#include "event_notes.h"
#include "event_output_location.h"
#include "event_records.h"

// What the files of one event leave for its rows and its report.
struct EventFiles {
    Simd::Motion::Meteor* meteor = nullptr;
    OutputPath out;
    // The event's stems and, once its files are whole, its rows: what the
    // note on disk says, also when no note could be written.
    tw::EventNote note;
    std::string note_path;  // empty when no note was written
    // Why the event cannot be saved (its picture could not be written); its
    // files are gone then. Empty for an event whose files are written.
    std::string failure;
    // A file of the event (the picture, the clip, a crop or the sidecar)
    // found no room on its disk.
    bool out_of_room = false;

    const std::string& Stem() const { return note.stems.back().stem; }
};

// Writes the event's files and gives the meteor its id, picture, video and
// thumbnail (the thumbnail only with a database); draws the watermark onto
// `stack` when the configuration asks for it; then notes the rows. A
// picture that cannot be written ends the save: "Write meteor image failed:
// <path>" (or "Meteor image empty") is logged, every file of the stem is
// removed and `failure` says why. A clip, crop or sidecar that cannot be written is
// logged and the save goes on. What the files found of the room on their disk
// is told through the context's report_save_room (kFilesWhole,
// kFilesIncomplete or, for a picture refused for want of room,
// kFilesNotSaved). Touches no database. A time without a local date, a failed
// clip watermark and the like leave as exceptions, once what was written and
// the note are removed.
EventFiles WriteEventFiles(Simd::Motion::Meteor& meteor, const DetectContext& ctx,
                           Simd::View<Simd::MiAllocator>& stack, const ClassifyResult& result,
                           const OutputPath& out);

// Writes the event's note as files.note has it: again where it is
// (files.note_path), or, for an event not noted yet, in the context's notes
// folder (drawing on its reserve on a full disk) or else in the spare one of
// the folder events are saved in that holds the event (the context's
// configuration names those). A note that cannot be written is said once per
// run; a second note that cannot be written leaves the first, or removes it
// when no sidecar was written (a start would take the whole event for a
// half-written one). True when the event has a note now. Touches no
// database; never throws for a failed write.
bool NoteEventFiles(EventFiles& files, const DetectContext& ctx);

// Stores the rows of an event whose files are written (tw::StoreNotedRows);
// the caller holds db_mtx (when the context has one) and the context has a
// database. The meteor takes the id and paths its files have then (raising
// last_id to the id). Database failures are collected in the outcome, a
// busy, locked or full database sets its `wait`; never throws for them.
tw::EventRowsOutcome StoreEventRows(EventFiles& files, const DetectContext& ctx);

// Ends the save, or its first try: reports the collected database failures
// through the context (call with no lock held). Rows that wait: "Event
// <stem> waits for the database to store its rows: <reason>" (a warning; an
// error that says so when the event has no note), the note stays, and this
// is called again once they are stored. Otherwise the note
// goes, and an event that stays as files only (no database, or its rows
// failed) is logged as "Event <stem> kept without its database rows:
// <reason>", one whose rows were stored with "Meteor Save !!". Rows stored,
// and rows that wait for room in the database, are told through the
// context's report_save_room. The result is `ok` when the rows were stored;
// an event with a failure keeps ok false.
SaveMeteorEventResult FinishEventSave(EventFiles& files, const tw::EventRowsOutcome& rows,
                                      const DetectContext& ctx);

// WriteEventFiles, then (with a database, under db_mtx) StoreEventRows, then
// FinishEventSave. Rows that wait are left to the next start, with the note.
SaveMeteorEventResult SaveMeteorEvent(Simd::Motion::Meteor& meteor, const DetectContext& ctx,
                                      Simd::View<Simd::MiAllocator>& stack,
                                      const ClassifyResult& result, const OutputPath& out);

// The stem of an event's files: `event_dir` joined with the local time of
// `event_time` as "%Y%m%d_%H%M%S", the safe camera name and the id, joined
// by "_". Throws std::runtime_error for a time without a local date.
std::string EventStem(const OutputPath& out, double event_time, std::int32_t id);
