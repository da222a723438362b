// Saving one kept event: the meteor's final id, the stacked picture with the
// optional watermark line, the clip, the classifier's crop and input
// pictures, the sidecar and, last, its rows in "meteor" (with a PNG
// thumbnail) and "meteorExtra". Every file shares one stem: the event folder
// plus "<local YYYYmmdd_HHMMSS>_<safe camera name>_<id>".
//
// An event is whole or absent whenever the program stops: a note names the
// event before its first file (event_notes.h), every file is written under a
// temporary name and moved into place (the clip by the exporter), and the
// two rows go into the database in one transaction after the files, so that
// no row ever names a file that is not there. The note goes with the rows.
// An event whose picture cannot be written is not saved at all: its files go
// and it gets no rows.
//
// The save comes in two halves so that the event consumer never waits for
// the database while it could write the next event's files: WriteEventFiles
// writes the files without touching the database, StoreEventRows writes the
// rows with db_mtx held by its caller (and then only the database is
// touched, apart from renaming the files in the rare case below), and
// FinishEventSave reports and ends the save. SaveMeteorEvent runs the three
// in a row. The id is tentative (last_id + 1) until the rows are stored; when
// the database chooses another (rows added by another program), the files
// are renamed to the database's id within the rows' transaction.
// Event-consumer thread only.
#pragma once

#include <Simd/Simd.h>

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "detector/meteor.h"
#include "event_output_location.h"
#include "event_records.h"
#include "storage/meteor_rows.h"

// What the files of one event leave for its rows and its report.
struct EventFiles {
    Simd::Motion::Meteor* meteor = nullptr;
    OutputPath out;
    std::int32_t tentative_id = -1;
    std::string stem;
    std::string note;  // the note's path; empty when no note was written
    // Why the event cannot be saved (its picture could not be written); its
    // files are gone then. Empty for an event whose files are written.
    std::string failure;
    // The classifier's verdict without its images, for the extra row and a
    // sidecar written again under another id.
    std::int32_t label = YoloLabelNotClassified;
    float conf = -1.0f;
    Simd::Rectangle<long> box;
    bool box_valid = false;
    float det_conf = 0.0f;
};

// What storing the rows of one event gave.
struct EventRowsOutcome {
    bool stored = false;  // both rows are in the database
    // Database failures to report once db_mtx is released: the operation's
    // message ("DB AddMeteor failed", ...) and the exception.
    struct Failure {
        std::string operation;
        std::exception_ptr error;
    };
    std::vector<Failure> failures;
    std::string reason;  // why the rows are missing, for the log; empty when stored
};

// Writes the event's files and gives the meteor its tentative id, picture,
// video and thumbnail (the thumbnail only with a database); draws the
// watermark onto `stack` when the configuration asks for it. A picture that
// cannot be written ends the save: "Write meteor image failed: <path>" (or
// "Meteor image empty") is logged, every file of the stem is removed and
// `failure` says why. A clip, crop or sidecar that cannot be written is
// logged and the save goes on. Touches no database. A time without a local
// date, a failed clip watermark and the like leave as exceptions; the note
// then stays, so the next start removes what was written.
EventFiles WriteEventFiles(Simd::Motion::Meteor& meteor, const DetectContext& ctx,
                           Simd::View<Simd::MiAllocator>& stack, const ClassifyResult& result,
                           const OutputPath& out);

// Stores the rows of an event whose files are written, in one transaction;
// the caller holds db_mtx (when the context has one) and the context has a
// database. Gives the meteor its final id (raising last_id to it); when the
// database chose another id than the tentative one, the note is rewritten,
// the files are renamed and the sidecar rewritten before the transaction
// ends. Database failures are collected in the outcome; never throws for
// them.
EventRowsOutcome StoreEventRows(EventFiles& files, const DetectContext& ctx);

// Ends the save: reports the collected database failures through the
// context (call with no lock held), logs an event that stays as files only
// (no database, or its rows failed: "Event <stem> kept without its database
// rows: <reason>"), removes the note and logs "Meteor Save !!". The result is
// `ok` when the rows were stored; an event with a failure keeps ok false.
SaveMeteorEventResult FinishEventSave(EventFiles& files, const EventRowsOutcome& rows,
                                      const DetectContext& ctx);

// WriteEventFiles, then (with a database, under db_mtx) StoreEventRows, then
// FinishEventSave.
SaveMeteorEventResult SaveMeteorEvent(Simd::Motion::Meteor& meteor, const DetectContext& ctx,
                                      Simd::View<Simd::MiAllocator>& stack,
                                      const ClassifyResult& result, const OutputPath& out);

// The stem of an event's files: `event_dir` joined with the local time of
// `event_time` as "%Y%m%d_%H%M%S", the safe camera name and the id, joined
// by "_". Throws std::runtime_error for a time without a local date.
std::string EventStem(const OutputPath& out, double event_time, std::int32_t id);
