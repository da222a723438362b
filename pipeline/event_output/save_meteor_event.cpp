#include "save_meteor_event.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include "common/replace_file.h"
#include "event_clip.h"
#include "event_images.h"
#include "event_notes.h"
#include "event_sidecar.h"
#include "pipeline/local_time.h"
#include "pipeline/text_overlay.h"
#include "storage/database.h"

using View = Simd::View<Simd::MiAllocator>;
using Simd::Motion::Meteor;

std::int32_t last_id = 0;

namespace {

// A note that cannot be written leaves the save unprotected against a stop,
// not undone; said once per run, since a full disk would say it per event.
std::atomic<bool> g_note_failure_logged{false};
// Notes go beside the events while the data folder's disk is full; said
// once per run for the same reason.
std::atomic<bool> g_spare_note_logged{false};

void Step(const DetectContext& ctx, const char* step) {
    if (ctx.after_save_step) ctx.after_save_step(step);
}

void TellRoom(const DetectContext& ctx, const EventFiles& files, SaveRoom room) {
    if (ctx.report_save_room) ctx.report_save_room(files.meteor->camid, files.out.event_dir, room);
}

void SetPaths(Meteor& meteor, const std::string& stem) {
    meteor.picture = stem + kEventImageSuffix;
    meteor.video.clear();
}

MeteorExtra ExtraRow(const Meteor& meteor, const ClassifyResult& result) {
    Simd::Rectangle<long> rect;
    if (result.label == YoloLabelConfirmed && result.box_valid)
        rect = result.box;
    else if (meteor.box.right > meteor.box.left && meteor.box.bottom > meteor.box.top)
        rect = meteor.box;
    MeteorExtra extra;
    extra.meteor_id = meteor.id;
    extra.rect_left = static_cast<std::int32_t>(rect.left);
    extra.rect_top = static_cast<std::int32_t>(rect.top);
    extra.rect_right = static_cast<std::int32_t>(rect.right);
    extra.rect_bottom = static_cast<std::int32_t>(rect.bottom);
    extra.yolo_label = result.label;
    extra.yolo_conf = result.conf;
    extra.yolo_time = result.label == YoloLabelNotClassified ? 0.0 : meteor.eventTime;
    return extra;
}

// What the rows are to hold, as far as the meteor knows it; without its
// frames and track, which no row keeps.
tw::NotedRows RowsOf(const Meteor& meteor, const ClassifyResult& result) {
    tw::NotedRows rows{meteor, ExtraRow(meteor, result), {}};
    std::vector<std::shared_ptr<Simd::Motion::twFrame>>().swap(rows.meteor.frames);
    std::vector<Simd::Motion::TPoint>().swap(rows.meteor.track);
    return rows;
}

// The event cannot be saved: what it wrote goes, and so does its note.
void Abandon(EventFiles& files, const std::string& reason) {
    tw::RemoveEventFiles(files.Stem(), files.meteor->video);
    std::string error;
    if (!tw::RemoveEventNote(files.note_path, &error))
        spdlog::error("Event notes: cannot remove {}: {}", files.note_path, error);
    files.note_path.clear();
    files.failure = reason;
    files.meteor->id = -1;
    files.meteor->picture.clear();
    files.meteor->video.clear();
}

void WriteFiles(EventFiles& files, const DetectContext& ctx, View& stack,
                const ClassifyResult& result) {
    Meteor& meteor = *files.meteor;
    const Config& config = *ctx.cfg;
    // The first note carries the rows but the clip and the thumbnail, which
    // a start makes again from the files: it stays small for a full disk.
    files.note.rows = RowsOf(meteor, result);
    std::vector<std::uint8_t>().swap(files.note.rows->meteor.thumbnail);
    NoteEventFiles(files, ctx);
    Step(ctx, "note");

    if (!HasPixels(stack)) {
        spdlog::error("Meteor image empty");
        Abandon(files, "the stacked picture is empty");
        return;
    }
    if (config.overlayWatermark)
        StampWatermark(stack, BuildWatermarkText(config.station.name, files.out.camera_name,
                                                 meteor.eventTime));
    std::string why;
    int error_number = 0;
    if (!SavePngImage(meteor.picture, stack, &why, &error_number)) {
        spdlog::error("Write meteor image failed: {}", meteor.picture);
        Abandon(files, "the picture could not be written (" + why + ")");
        files.out_of_room = tw::IsOutOfRoom(error_number);
        return;
    }
    std::vector<std::string> written = {kEventImageSuffix};
    Step(ctx, "picture");

    std::string clip_error;
    if (!WriteEventClip(meteor, ctx, stack, files.Stem(), files.out, &clip_error)) {
        spdlog::warn("Meteor video export skipped or failed for event_id={} cam={}", meteor.id,
                     meteor.camid);
        // The exporter says why only in words.
        files.out_of_room = files.out_of_room || tw::SaysOutOfRoom(clip_error);
    }
    Step(ctx, "clip");

    for (const auto& [suffix, image] :
         {std::pair{kEventRoiSuffix, &result.roi}, std::pair{kEventNetSuffix, &result.net}}) {
        if (!HasPixels(*image)) continue;
        if (SavePngImage(files.Stem() + suffix, *image, nullptr, &error_number))
            written.push_back(suffix);
        else
            files.out_of_room = files.out_of_room || tw::IsOutOfRoom(error_number);
    }
    Step(ctx, "images");

    if (WriteEventSidecar(files.Stem(), meteor, result, files.out, config.detConf, &error_number))
        written.push_back(kEventSidecarSuffix);
    else
        files.out_of_room = files.out_of_room || tw::IsOutOfRoom(error_number);
    Step(ctx, "sidecar");

    // Every file is whole: the note says so with the whole rows (a stop
    // since the sidecar already leaves the event to be stored, not removed).
    tw::NotedRows rows = RowsOf(meteor, result);
    rows.files = std::move(written);
    rows.whole = true;
    files.note.rows = std::move(rows);
    NoteEventFiles(files, ctx);
    Step(ctx, "rows noted");
}

}  // namespace

bool NoteEventFiles(EventFiles& files, const DetectContext& ctx) {
    if (ctx.event_notes_dir.empty()) return false;
    const tw::NotedRows& rows = *files.note.rows;
    const bool named = !files.note_path.empty();
    std::string error;
    if (named) {
        if (tw::WriteEventNote(files.note_path, files.note, &error, tw::NotePurpose::kComplete))
            return true;
    } else {
        const std::int32_t id = files.note.stems.front().id;
        const std::string path = tw::EventNotePath(ctx.event_notes_dir, id);
        if (tw::WriteEventNote(path, files.note, &error)) {
            files.note_path = path;
            return true;
        }
        // Not even the reserve had room: the disk that took the event's
        // files may take its note, where the next start looks too.
        const std::string spare =
            tw::SpareEventNotesFolder(files.out.event_dir, EventSaveFolders(*ctx.cfg));
        std::string spare_error;
        if (!spare.empty() &&
            tw::WriteEventNote(tw::EventNotePath(spare, id), files.note, &spare_error)) {
            files.note_path = tw::EventNotePath(spare, id);
            if (!g_spare_note_logged.exchange(true))
                spdlog::warn(
                    "Event notes: no room for the note of the event {} in {} ({}); it is noted in "
                    "{}, as are the next events that find no room",
                    files.Stem(), ctx.event_notes_dir, error, spare);
            return true;
        }
    }
    // The earlier note stays: a start finds the whole event by its sidecar
    // and completes its rows. Without a sidecar it would take the whole
    // event for a half-written one and remove it, so then the note goes and
    // the whole files stay without one.
    const bool sidecar =
        std::find(rows.files.begin(), rows.files.end(), kEventSidecarSuffix) != rows.files.end();
    std::string removal_error;
    if (named && !sidecar && tw::RemoveEventNote(files.note_path, &removal_error))
        files.note_path.clear();
    if (files.note_path.empty() && !g_note_failure_logged.exchange(true))
        spdlog::warn(
            "Event notes: cannot note the event {} in {} ({}); a stop while an event is saved "
            "may leave a part of it",
            files.Stem(), ctx.event_notes_dir, error);
    return !files.note_path.empty();
}

std::string EventStem(const OutputPath& out, double event_time, std::int32_t id) {
    const std::string name =
        fmt::format("{:%Y%m%d_%H%M%S}_{}_{}", tw::LocalTime(event_time), out.safe_camera_name, id);
    return (std::filesystem::path(out.event_dir) / name).string();
}

EventFiles WriteEventFiles(Meteor& meteor, const DetectContext& ctx, View& stack,
                           const ClassifyResult& result, const OutputPath& out) {
    const Config& config = *ctx.cfg;
    EventFiles files;
    files.meteor = &meteor;
    files.out = out;

    if (ctx.db != nullptr) {
        const View thumbnail = MakeEventThumbnail(stack, meteor.box, result, config.detConf);
        if (HasPixels(thumbnail)) meteor.thumbnail = EncodeImage(thumbnail);
    }

    // Taken before any file is written, so two events of a run never share
    // an id or a stem, with or without a database.
    meteor.id = ++last_id;
    files.note.stems.push_back({meteor.id, EventStem(out, meteor.eventTime, meteor.id)});
    SetPaths(meteor, files.Stem());

    try {
        WriteFiles(files, ctx, stack, result);
    } catch (...) {
        // Nothing of an event that failed halfway stays behind.
        Abandon(files, "");
        throw;
    }
    if (files.failure.empty())
        TellRoom(ctx, files,
                 files.out_of_room ? SaveRoom::kFilesIncomplete : SaveRoom::kFilesWhole);
    else if (files.out_of_room)
        TellRoom(ctx, files, SaveRoom::kFilesNotSaved);
    return files;
}

tw::EventRowsOutcome StoreEventRows(EventFiles& files, const DetectContext& ctx) {
    tw::EventRowsOutcome outcome =
        tw::StoreNotedRows(files.note, files.note_path, *ctx.db, last_id);
    // The files may have taken another id, whether or not the rows went in.
    const Meteor& row = files.note.rows->meteor;
    Meteor& meteor = *files.meteor;
    meteor.id = row.id;
    meteor.picture = row.picture;
    meteor.video = row.video;
    last_id = std::max(last_id, meteor.id);
    return outcome;
}

SaveMeteorEventResult FinishEventSave(EventFiles& files, const tw::EventRowsOutcome& rows,
                                      const DetectContext& ctx) {
    SaveMeteorEventResult saved;
    Meteor& meteor = *files.meteor;
    bool rows_out_of_room = false;
    for (const tw::EventRowsOutcome::Failure& failure : rows.failures) {
        try {
            std::rethrow_exception(failure.error);
        } catch (const std::exception& e) {
            rows_out_of_room = rows_out_of_room || IsOutOfSpace(e);
            if (ctx.report_database_error)
                ctx.report_database_error(failure.operation, e);
            else
                spdlog::error("{}: {}", failure.operation, e.what());
        } catch (...) {
            spdlog::error("{}: unknown exception", failure.operation);
        }
    }
    if (!files.failure.empty()) return saved;
    saved.event_id = meteor.id;
    saved.picture = meteor.picture;
    if (rows.stored)
        TellRoom(ctx, files, SaveRoom::kRowsStored);
    else if (rows.wait && rows_out_of_room)
        TellRoom(ctx, files, SaveRoom::kRowsWait);
    if (rows.wait) {
        // Without a note no start can know the event: this line is all that
        // names it should the program stop before its rows are in.
        if (files.note_path.empty())
            spdlog::error(
                "Event {} waits for the database to store its rows: {} (it has no note: a "
                "stop before then leaves its files without rows)",
                files.Stem(), rows.reason);
        else
            spdlog::warn("Event {} waits for the database to store its rows: {}", files.Stem(),
                         rows.reason);
        return saved;
    }
    if (!rows.stored)
        spdlog::error("Event {} kept without its database rows: {}", files.Stem(),
                      ctx.db == nullptr ? std::string("no database") : rows.reason);
    std::string error;
    if (!tw::RemoveEventNote(files.note_path, &error))
        spdlog::error("Event notes: cannot remove {}: {}", files.note_path, error);
    files.note_path.clear();
    if (!rows.stored) return saved;
    spdlog::info("Meteor Save !!");
    saved.ok = true;
    return saved;
}

SaveMeteorEventResult SaveMeteorEvent(Meteor& meteor, const DetectContext& ctx, View& stack,
                                      const ClassifyResult& result, const OutputPath& out) {
    EventFiles files = WriteEventFiles(meteor, ctx, stack, result, out);
    tw::EventRowsOutcome rows;
    if (files.failure.empty() && ctx.db != nullptr) {
        const auto lock = LockIfSet(ctx.db_mtx);
        rows = StoreEventRows(files, ctx);
        Step(ctx, "rows");
    }
    return FinishEventSave(files, rows, ctx);
}
