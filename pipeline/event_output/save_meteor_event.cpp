#include "save_meteor_event.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <stdexcept>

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

// The first rows of "meteorExtra" written in a run are logged, so that a
// run's log shows what the classifier stored without a line per event.
constexpr int kLoggedExtraWrites = 5;
std::atomic<int> g_extra_write_log{0};

// A note that cannot be written leaves the save unprotected against a stop,
// not undone; said once per run, since a full disk would say it per event.
std::atomic<bool> g_note_failure_logged{false};

void Step(const DetectContext& ctx, const char* step) {
    if (ctx.after_save_step) ctx.after_save_step(step);
}

void SetPaths(Meteor& meteor, const std::string& stem) {
    meteor.picture = stem + kEventImageSuffix;
    meteor.video.clear();
}

ClassifyResult Verdict(const EventFiles& files) {
    ClassifyResult verdict;
    verdict.label = files.label;
    verdict.conf = files.conf;
    verdict.box = files.box;
    verdict.box_valid = files.box_valid;
    return verdict;
}

MeteorExtra ExtraRow(const Meteor& meteor, const EventFiles& files) {
    Simd::Rectangle<long> rect;
    if (files.label == YoloLabelConfirmed && files.box_valid)
        rect = files.box;
    else if (meteor.box.right > meteor.box.left && meteor.box.bottom > meteor.box.top)
        rect = meteor.box;
    MeteorExtra extra;
    extra.meteor_id = meteor.id;
    extra.rect_left = static_cast<std::int32_t>(rect.left);
    extra.rect_top = static_cast<std::int32_t>(rect.top);
    extra.rect_right = static_cast<std::int32_t>(rect.right);
    extra.rect_bottom = static_cast<std::int32_t>(rect.bottom);
    extra.yolo_label = files.label;
    extra.yolo_conf = files.conf;
    extra.yolo_time = files.label == YoloLabelNotClassified ? 0.0 : meteor.eventTime;
    return extra;
}

void NoteEvent(EventFiles& files, const DetectContext& ctx) {
    if (ctx.event_notes_dir.empty()) return;
    std::string error;
    if (tw::WriteEventNote(ctx.event_notes_dir, {{files.tentative_id, files.stem}}, &files.note,
                           &error))
        return;
    files.note.clear();
    if (!g_note_failure_logged.exchange(true))
        spdlog::warn(
            "Event notes: cannot note the event {} in {} ({}); a stop while an event is saved "
            "may leave a part of it",
            files.stem, ctx.event_notes_dir, error);
}

// The event cannot be saved: what it wrote goes, and so does its note.
void Abandon(EventFiles& files, const std::string& reason) {
    tw::RemoveEventFiles(files.stem);
    std::string error;
    if (!tw::RemoveEventNote(files.note, &error))
        spdlog::error("Event notes: cannot remove {}: {}", files.note, error);
    files.note.clear();
    files.failure = reason;
    files.meteor->id = -1;
    files.meteor->picture.clear();
    files.meteor->video.clear();
}

void WriteFiles(EventFiles& files, const DetectContext& ctx, View& stack,
                const ClassifyResult& result) {
    Meteor& meteor = *files.meteor;
    const Config& config = *ctx.cfg;
    NoteEvent(files, ctx);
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
    if (!SavePngImage(meteor.picture, stack, &why)) {
        spdlog::error("Write meteor image failed: {}", meteor.picture);
        Abandon(files, "the picture could not be written (" + why + ")");
        return;
    }
    Step(ctx, "picture");

    if (!WriteEventClip(meteor, ctx, stack, files.stem, files.out))
        spdlog::warn("Meteor video export skipped or failed for event_id={} cam={}", meteor.id,
                     meteor.camid);
    Step(ctx, "clip");

    if (HasPixels(result.roi)) SavePngImage(files.stem + kEventRoiSuffix, result.roi);
    if (HasPixels(result.net)) SavePngImage(files.stem + kEventNetSuffix, result.net);
    Step(ctx, "images");

    WriteEventSidecar(files.stem, meteor, result, files.out, config.detConf);
    Step(ctx, "sidecar");
}

// The database gave the row another id than the tentative one: the note
// learns the new stem first (so that a stop now removes both), then the files
// take it and the sidecar says it.
void MoveToId(EventFiles& files, std::int32_t id) {
    Meteor& meteor = *files.meteor;
    const std::string stem = EventStem(files.out, meteor.eventTime, id);
    if (!files.note.empty()) {
        std::string error;
        const std::string folder = std::filesystem::path(files.note).parent_path().string();
        if (!tw::WriteEventNote(folder, {{files.tentative_id, files.stem}, {id, stem}}, &files.note,
                                &error))
            throw std::runtime_error("cannot note the event's new id: " + error);
    }
    const std::string clip_rest =
        meteor.video.starts_with(files.stem) ? meteor.video.substr(files.stem.size()) : "";
    std::string error;
    if (!tw::RenameEventFiles(files.stem, stem, &error))
        throw std::runtime_error("cannot rename the event's files: " + error);
    files.stem = stem;
    meteor.id = id;
    meteor.picture = stem + kEventImageSuffix;
    if (!clip_rest.empty()) meteor.video = stem + clip_rest;
    WriteEventSidecar(stem, meteor, Verdict(files), files.out, files.det_conf);
}

std::string ExceptionText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace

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
    files.label = result.label;
    files.conf = result.conf;
    files.box = result.box;
    files.box_valid = result.box_valid;
    files.det_conf = config.detConf;

    if (ctx.db != nullptr) {
        const View thumbnail = MakeEventThumbnail(stack, meteor.box, result, config.detConf);
        if (HasPixels(thumbnail)) meteor.thumbnail = EncodeImage(thumbnail);
    }

    // Taken before any file is written, so two events of a run never share
    // a stem, with or without a database.
    files.tentative_id = ++last_id;
    meteor.id = files.tentative_id;
    files.stem = EventStem(out, meteor.eventTime, files.tentative_id);
    SetPaths(meteor, files.stem);

    try {
        WriteFiles(files, ctx, stack, result);
    } catch (...) {
        // Nothing of an event that failed halfway stays behind.
        Abandon(files, "");
        throw;
    }
    return files;
}

EventRowsOutcome StoreEventRows(EventFiles& files, const DetectContext& ctx) {
    EventRowsOutcome outcome;
    Meteor& meteor = *files.meteor;
    DataBase& database = *ctx.db;
    const char* operation = "DB AddMeteor failed";
    try {
        tw::orm::Transaction transaction(database.storage);
        const int stored_id = database.storage.insert(meteor);
        if (stored_id < 0) throw std::runtime_error("the database gave no row id");
        if (stored_id != files.tentative_id) {
            // Another program added rows: the files follow the row's id.
            operation = "DB UpdateMeteor path failed";
            MoveToId(files, stored_id);
            database.storage.update(meteor);
        }
        operation = "UpsertMeteorExtra exception";
        const MeteorExtra extra = ExtraRow(meteor, files);
        if (g_extra_write_log.fetch_add(1) < kLoggedExtraWrites)
            spdlog::warn("meteorExtra write: meteor_id={} yolo_label={} yolo_conf={}",
                         extra.meteor_id, extra.yolo_label, extra.yolo_conf);
        if (!database.UpsertMeteorExtra(extra)) {
            spdlog::error("UpsertMeteorExtra failed for meteor_id={}", extra.meteor_id);
            throw std::runtime_error("UpsertMeteorExtra failed for meteor_id=" +
                                     std::to_string(extra.meteor_id));
        }
        transaction.commit();
        outcome.stored = true;
    } catch (...) {
        outcome.failures.push_back({operation, std::current_exception()});
        outcome.reason = std::string(operation) + ": " + ExceptionText(std::current_exception());
    }
    last_id = std::max(last_id, meteor.id);
    return outcome;
}

SaveMeteorEventResult FinishEventSave(EventFiles& files, const EventRowsOutcome& rows,
                                      const DetectContext& ctx) {
    SaveMeteorEventResult saved;
    Meteor& meteor = *files.meteor;
    for (const EventRowsOutcome::Failure& failure : rows.failures) {
        try {
            std::rethrow_exception(failure.error);
        } catch (const std::exception& e) {
            if (ctx.report_database_error)
                ctx.report_database_error(failure.operation, e);
            else
                spdlog::error("{}: {}", failure.operation, e.what());
        } catch (...) {
            spdlog::error("{}: unknown exception", failure.operation);
        }
    }
    if (!files.failure.empty()) return saved;
    if (!rows.stored)
        spdlog::error("Event {} kept without its database rows: {}", files.stem,
                      ctx.db == nullptr ? std::string("no database") : rows.reason);
    std::string error;
    if (!tw::RemoveEventNote(files.note, &error))
        spdlog::error("Event notes: cannot remove {}: {}", files.note, error);
    files.note.clear();
    spdlog::info("Meteor Save !!");
    saved.ok = rows.stored;
    saved.event_id = meteor.id;
    saved.picture = meteor.picture;
    return saved;
}

SaveMeteorEventResult SaveMeteorEvent(Meteor& meteor, const DetectContext& ctx, View& stack,
                                      const ClassifyResult& result, const OutputPath& out) {
    EventFiles files = WriteEventFiles(meteor, ctx, stack, result, out);
    EventRowsOutcome rows;
    if (files.failure.empty() && ctx.db != nullptr) {
        const auto lock = LockIfSet(ctx.db_mtx);
        rows = StoreEventRows(files, ctx);
        Step(ctx, "rows");
    }
    return FinishEventSave(files, rows, ctx);
}
