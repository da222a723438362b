#include "event_consumer.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "astrometry/meteor_astrometry.h"
#include "camera/kept_frame_spill.h"
#include "config/config.h"
#include "consumer_stop.h"
#include "event_images.h"
#include "event_output_location.h"
#include "event_recalibration_task.h"
#include "meteor_name.h"
#include "pipeline/classifier.h"
#include "pipeline/classifier_decision.h"
#include "recalibration/event_recalibration_service.h"
#include "save_meteor_event.h"
#include "storage/database.h"

namespace fs = std::filesystem;
using View = Simd::View<Simd::MiAllocator>;
using Simd::Motion::Meteor;

namespace {

constexpr const char* kClassifierDebugFile = "builtin_classifier.tsv";
constexpr const char* kClassifierDebugHeader =
    "time\tcam_id\tdecision\tlabel\tconf\tleft\ttop\tright\tbottom\tduration\tspeed\tlength\n";
constexpr int kClassifierDebugPrecision = 15;

// What the diagnostics row records as the classifier's decision.
namespace decision {
constexpr const char* kAccept = "accept";  // ran and confirmed: kept
constexpr const char* kReject = "reject";  // ran and did not confirm, or failed: dropped
constexpr const char* kUnavailable = "classifier_unavailable";  // wanted, no model: kept
constexpr const char* kPreviewOnly = "preview_only";            // classification off: kept
}  // namespace decision

void SeedLastId(const DetectContext& ctx) {
    if (ctx.db == nullptr || last_id > 0) return;
    try {
        const auto lock = LockIfSet(ctx.db_mtx);
        last_id = std::max(last_id, ctx.db->MaxMeteorId());
    } catch (...) {
        spdlog::error("DB MaxMeteorId failed: {}", ExceptionText(std::current_exception()));
    }
}

// What handling one meteor reads of the configuration. The GUI thread edits
// the configuration's texts and camera list in place, so they are copied
// under cfg_mtx; of the camera list only the meteor's camera is kept.
Config SnapshotConfig(const DetectContext& ctx, int camera_id) {
    const auto lock = LockIfSet(ctx.cfg_mtx);
    const Config& source = *ctx.cfg;
    Config copy;
    copy.data = source.data;
    copy.detConf = source.detConf;
    copy.showerMaxRadiantSepDeg = source.showerMaxRadiantSepDeg;
    copy.showerScoreHeightWeight = source.showerScoreHeightWeight;
    copy.overlayWatermark = source.overlayWatermark;
    copy.storage_layout = source.storage_layout;
    copy.storage_subdir_format = source.storage_subdir_format;
    copy.station = source.station;
    for (const CamCfg& camera : source.cameras) {
        if (camera.id != camera_id) continue;
        copy.cameras.push_back(camera);
        break;
    }
    return copy;
}

// Runs the classifier when it is wanted and ready, otherwise only prepares
// the crop and network input; returns the decision.
const char* Classify(const DetectContext& ctx, const Meteor& meteor, const View& stack,
                     ClassifyResult& result) {
    const float threshold = ctx.cfg->detConf;
    const bool ready = ctx.classifier != nullptr && ctx.classifier->IsLoaded();
    if (threshold >= 0 && ready) {
        std::vector<Classifier::Output> outputs;
        if (!ctx.classifier->Detect(stack, meteor.box, outputs, result.roi, result.net)) {
            spdlog::trace("Yolo detect failed");
            result.label = YoloLabelNotConfirmed;
            return decision::kReject;
        }
        for (const Classifier::Output& output : outputs)
            spdlog::debug("Cam {} : {}->{}", meteor.camid, output.class_id, output.score);
        const ClassifierSelection selection =
            tw::SelectClassifierOutput(outputs, meteor, threshold);
        result.label = selection.accepted ? YoloLabelConfirmed : YoloLabelNotConfirmed;
        result.conf = selection.score;
        result.box = selection.box;
        result.box_valid = selection.box_valid;
        if (selection.accepted) {
            spdlog::info("Cam {} : classifier meteor confidence {}", meteor.camid, selection.score);
            return decision::kAccept;
        }
        if (selection.geometry_mismatch)
            spdlog::debug(
                "Cam {} : classifier geometry mismatch at confidence {} (classifier box [{}, {}, "
                "{}, {}], builtin box [{}, {}, {}, {}], margin {}, trajectory checked {})",
                meteor.camid, selection.score, selection.box.left, selection.box.top,
                selection.box.right, selection.box.bottom, meteor.box.left, meteor.box.top,
                meteor.box.right, meteor.box.bottom, selection.margin,
                selection.trajectory_checked);
        return decision::kReject;
    }
    if (ctx.classifier != nullptr) {
        ctx.classifier->Prepare(stack, meteor.box, result.roi, result.net);
    } else {
        Classifier defaults;
        defaults.Prepare(stack, meteor.box, result.roi, result.net);
    }
    return threshold >= 0 ? decision::kUnavailable : decision::kPreviewOnly;
}

// Appends one row to the classifier diagnostics of the meteor's camera (or
// of the context, for cameras not in the configuration); every failure is
// swallowed, diagnostics never stop an event.
void WriteClassifierDebug(const DetectContext& ctx, const Meteor& meteor,
                          const ClassifyResult& result, const char* decision) {
    try {
        bool enabled = ctx.debug_tsv_enable;
        std::string folder = ctx.debug_dir;
        for (const CamCfg& camera : ctx.cfg->cameras) {
            if (camera.id != meteor.camid) continue;
            enabled = camera.debugTsvEnable;
            folder = camera.debugDir;
            break;
        }
        if (!enabled || folder.empty()) return;
        std::error_code error;
        fs::create_directories(folder, error);
        const fs::path path = fs::path(folder) / kClassifierDebugFile;
        const bool needs_header = fs::file_size(path, error) == 0 || error;
        std::ofstream file(path, std::ios::app);
        if (!file) return;
        if (needs_header) file << kClassifierDebugHeader;
        file.precision(kClassifierDebugPrecision);
        file << meteor.eventTime << '\t' << meteor.camid << '\t' << decision << '\t' << result.label
             << '\t' << result.conf << '\t' << meteor.box.left << '\t' << meteor.box.top << '\t'
             << meteor.box.right << '\t' << meteor.box.bottom << '\t' << meteor.duration << '\t'
             << meteor.speed << '\t' << meteor.length << '\n';
    } catch (...) {
    }
}

// Letting go of the frames as soon as the clip is written keeps the memory
// of events that wait for their rows small.
void ReleaseFrames(Meteor& meteor) {
    std::vector<std::shared_ptr<Simd::Motion::twFrame>>().swap(meteor.frames);
}

// The saved meteor keeps its paths but lets go of its frames, thumbnail
// bytes and track, so that memory does not grow with the events shown.
void ReleaseSavedMeteor(Meteor& meteor) {
    ReleaseFrames(meteor);
    std::vector<std::uint8_t>().swap(meteor.thumbnail);
    std::vector<Simd::Motion::TPoint>().swap(meteor.track);
}

// One meteor taken off the queue in this pass, in queue order: an event
// whose files are written and whose rows wait for the database, or a meteor
// that cannot be saved (no files; its reason in save_error). In the backlog,
// an event a previous run left has no meteor and only its note in `files`.
struct PendingEvent {
    std::shared_ptr<Meteor> meteor;
    std::optional<EventFiles> files;
    std::optional<EventRecalibrationService::QueueReservation> reservation;
    RecalibrationImages recalibration_images;
};

}  // namespace

// The events whose rows a busy, locked or full database refused, oldest
// first, and when to try them again. Their meteors are published once the
// rows are in: until then their ids and paths may still change.
struct EventRowsBacklog {
    std::deque<PendingEvent> events;
    std::chrono::steady_clock::time_point next_try;
};

namespace {

// Events waiting for their rows beyond this count make the consumer wait for
// the database instead of writing more.
constexpr std::size_t kMaxEventsWaitingForRows = 16;
// How often rows that wait are tried again, and how long such a try waits
// for another connection's lock: short, so that db_mtx is never held long
// while the database stays busy.
constexpr std::chrono::seconds kRowsRetryPeriod{1};
constexpr int kRowsRetryBusyTimeoutMs = 100;

// The backlog of the context, made on the first call: it takes up the
// events whose rows the start-up repair could not store.
EventRowsBacklog& Backlog(DetectContext& ctx) {
    if (ctx.rows_backlog) return *ctx.rows_backlog;
    ctx.rows_backlog = std::make_shared<EventRowsBacklog>();
    if (ctx.db == nullptr || ctx.event_notes_dir.empty()) return *ctx.rows_backlog;
    for (tw::WaitingNote& waiting :
         tw::ReadWaitingNotes({ctx.event_notes_dir, ctx.event_folders})) {
        last_id = std::max(last_id, waiting.note.stems.back().id);
        EventFiles files;
        files.note = std::move(waiting.note);
        files.note_path = std::move(waiting.path);
        ctx.rows_backlog->events.push_back(
            PendingEvent{nullptr, std::move(files), std::nullopt, {}});
    }
    if (!ctx.rows_backlog->events.empty())
        spdlog::warn("Event notes: the rows of {} event(s) wait for the database",
                     ctx.rows_backlog->events.size());
    return *ctx.rows_backlog;
}

// Makes the statements of a retry wait only briefly for another connection.
class BriefBusyWait {
  public:
    explicit BriefBusyWait(DataBase& db) : db_(db) {
        db_.storage.busy_timeout(kRowsRetryBusyTimeoutMs);
    }
    ~BriefBusyWait() {
        try {
            db_.storage.busy_timeout(DataBase::kBusyTimeoutMs);
        } catch (...) {
        }
    }
    BriefBusyWait(const BriefBusyWait&) = delete;
    BriefBusyWait& operator=(const BriefBusyWait&) = delete;

  private:
    DataBase& db_;
};

// An event whose rows went in or failed for good, with the outcome.
struct SettledEvent {
    PendingEvent event;
    tw::EventRowsOutcome rows;
};

// Tries the rows of the backlog in order, under db_mtx (held by the caller);
// stops at the first the database still refuses.
void RetryBacklog(const DetectContext& ctx, EventRowsBacklog& backlog,
                  std::vector<SettledEvent>& settled) {
    const BriefBusyWait brief(*ctx.db);
    while (!backlog.events.empty()) {
        PendingEvent& event = backlog.events.front();
        EventFiles& files = *event.files;
        tw::EventRowsOutcome rows;
        if (event.meteor != nullptr) {
            rows = StoreEventRows(files, ctx);
        } else {
            rows = tw::StoreNotedRows(files.note, files.note_path, *ctx.db, last_id);
            last_id = std::max(last_id, files.note.rows->meteor.id);
        }
        if (rows.wait) {
            backlog.next_try = std::chrono::steady_clock::now() + kRowsRetryPeriod;
            return;
        }
        settled.push_back({std::move(event), std::move(rows)});
        backlog.events.pop_front();
    }
}

// Hands a settled event on and releases it: a saved event goes to the
// recalibration service, every event of this run is published.
void Settle(const DetectContext& ctx, SettledEvent& settled,
            std::vector<std::shared_ptr<Meteor>>& done) {
    PendingEvent& event = settled.event;
    if (event.meteor == nullptr) {
        tw::SettleInterruptedEvent(event.files->note_path, event.files->note, settled.rows);
        return;
    }
    if (event.files) {
        const SaveMeteorEventResult saved = FinishEventSave(*event.files, settled.rows, ctx);
        if (event.reservation && saved.ok) {
            EventRecalibrationTask task;
            FillRecalibrationTask(*event.meteor, saved, event.recalibration_images, task);
            if (!ctx.recalibration_service->Submit(std::move(*event.reservation), std::move(task)))
                spdlog::warn("Event recalibration submit failed for event_id={} camera_id={}",
                             saved.event_id, event.meteor->camid);
        }
        event.reservation.reset();
    }
    ReleaseSavedMeteor(*event.meteor);
    done.push_back(std::move(event.meteor));
}

void NotSaved(std::vector<PendingEvent>& pending, const std::shared_ptr<Meteor>& meteor,
              const std::string& why) {
    LogMeteorNotSaved(*meteor, why);
    meteor->save_error = why;
    pending.push_back(PendingEvent{meteor, std::nullopt, std::nullopt, {}});
}

void HandleMeteor(const std::shared_ptr<Meteor>& meteor, const DetectContext& ctx,
                  std::vector<PendingEvent>& pending) {
    if (meteor->frames.empty()) {
        NotSaved(pending, meteor, "it kept no frames");
        return;
    }
    // Frames that an offline scan kept on disk come back first; a frame that
    // cannot be read back is left out of the event (and logged).
    RestoreSpilledFrames(*meteor);
    View stack = StackMeteorFrames(*meteor);
    if (!HasPixels(stack)) {
        NotSaved(pending, meteor, "none of its frames has pixels");
        return;
    }

    Config settings = SnapshotConfig(ctx, meteor->camid);
    DetectContext event_ctx = ctx;
    event_ctx.cfg = &settings;

    ClassifyResult result;
    const char* verdict = Classify(event_ctx, *meteor, stack, result);
    WriteClassifierDebug(event_ctx, *meteor, result, verdict);
    if (result.label == YoloLabelNotConfirmed) {
        spdlog::info("Meteor {} rejected by the classifier (confidence {})", MeteorName(*meteor),
                     result.conf);
        return;
    }

    ComputeMeteorAstrometry(*meteor, ctx.calibration_store, settings, stack);
    const OutputPath out = ResolveOutputPath(meteor->camid, meteor->eventTime, settings);
    if (out.event_dir.empty()) {
        NotSaved(pending, meteor, "its event folder could not be made");
        return;
    }

    // The recalibration slot is taken before the save, and the grey copy made
    // before the watermark goes onto the stack; a slot that is not handed
    // over (no copy, a failed save, an exception) is given back when the
    // reservation goes out of scope.
    PendingEvent event{meteor, std::nullopt, std::nullopt, {}};
    if (ctx.recalibration_service != nullptr) {
        event.reservation = ctx.recalibration_service->TryReserve(meteor->camid);
        if (event.reservation && !PrepareRecalibrationImages(stack, ctx.camMasks, meteor->camid,
                                                             event.recalibration_images))
            event.reservation.reset();
    }
    // Files begun at a stop that cannot finish them would only be removed
    // again; such a meteor is named instead.
    if (ctx.stop != nullptr && !ctx.stop->BeginFiles()) return;
    event.files = WriteEventFiles(*meteor, event_ctx, stack, result, out);
    ReleaseFrames(*meteor);
    if (!event.files->failure.empty()) {
        NotSaved(pending, meteor, event.files->failure);
        return;
    }
    pending.push_back(std::move(event));
}

// An event of this run that waits for its rows without a note (no disk had
// room for one) is noted as soon as a disk has, so that a stop no longer
// leaves it without rows; the line names it, now that the log may have room
// too.
void NoteWaitingEvents(const DetectContext& ctx, EventRowsBacklog& backlog) {
    for (PendingEvent& event : backlog.events) {
        if (event.meteor == nullptr || !event.files->note_path.empty()) continue;
        Config settings = SnapshotConfig(ctx, event.meteor->camid);
        DetectContext event_ctx = ctx;
        event_ctx.cfg = &settings;
        if (NoteEventFiles(*event.files, event_ctx))
            spdlog::warn(
                "Event {} is noted now: a stop before its rows are stored leaves it to the next "
                "start",
                event.files->Stem());
    }
}

// Stores the rows of the events written so far, all under one hold of
// db_mtx, after those of the backlog when it is time to try them again; then
// hands each event on and releases it. Without `wait`, a busy db_mtx leaves
// the events for a later call; a retry alone never waits for it. While
// rows wait, the rows of later events join them untried, in order.
void StorePendingRows(const DetectContext& ctx, EventRowsBacklog& backlog,
                      std::vector<PendingEvent>& pending,
                      std::vector<std::shared_ptr<Meteor>>& done, bool wait) {
    const bool retry = ctx.db != nullptr && !backlog.events.empty() &&
                       std::chrono::steady_clock::now() >= backlog.next_try;
    if (pending.empty() && !retry) return;
    if (retry) NoteWaitingEvents(ctx, backlog);
    std::vector<SettledEvent> retried;
    std::vector<tw::EventRowsOutcome> rows(pending.size());
    if (ctx.db != nullptr) {
        std::unique_lock<std::mutex> lock;
        if (ctx.db_mtx != nullptr) {
            lock = std::unique_lock(*ctx.db_mtx, std::defer_lock);
            if (!pending.empty() && (wait || pending.size() >= kMaxEventsWaitingForRows))
                lock.lock();
            else if (!lock.try_lock())
                return;
        }
        if (retry) RetryBacklog(ctx, backlog, retried);
        bool waiting = !backlog.events.empty();
        for (std::size_t i = 0; i < pending.size(); ++i) {
            if (!pending[i].files || !pending[i].files->failure.empty()) continue;
            if (waiting) {
                rows[i].wait = true;
                rows[i].reason = "the rows of earlier events wait for the database";
                continue;
            }
            rows[i] = StoreEventRows(*pending[i].files, ctx);
            if (ctx.after_save_step) ctx.after_save_step("rows");
            waiting = rows[i].wait;
        }
    }
    for (SettledEvent& event : retried) Settle(ctx, event, done);
    for (std::size_t i = 0; i < pending.size(); ++i) {
        PendingEvent& event = pending[i];
        if (!rows[i].wait) {
            SettledEvent settled{std::move(event), std::move(rows[i])};
            Settle(ctx, settled, done);
            continue;
        }
        // Said once; the event stays whole on disk with its note. Its
        // recalibration slot goes back, and what the note holds is let go.
        FinishEventSave(*event.files, rows[i], ctx);
        event.reservation.reset();
        event.recalibration_images = {};
        ReleaseSavedMeteor(*event.meteor);
        if (backlog.events.empty())
            backlog.next_try = std::chrono::steady_clock::now() + kRowsRetryPeriod;
        backlog.events.push_back(std::move(event));
    }
    pending.clear();
}

// Appends the finished meteors to the published list; without `wait`, a
// page that holds live_mtx leaves them for a later call.
void Publish(const DetectContext& ctx, std::vector<std::shared_ptr<Meteor>>& done, bool wait) {
    if (done.empty()) return;
    std::unique_lock<std::mutex> lock;
    if (ctx.live_mtx != nullptr) {
        lock = std::unique_lock(*ctx.live_mtx, std::defer_lock);
        if (wait)
            lock.lock();
        else if (!lock.try_lock())
            return;
    }
    if (ctx.latest_meteors != nullptr)
        ctx.latest_meteors->insert(ctx.latest_meteors->end(), done.begin(), done.end());
    done.clear();
}

}  // namespace

View StackMeteorFrames(const Meteor& meteor) {
    View stack;
    for (const auto& frame : meteor.frames) {
        if (frame == nullptr) continue;
        const View& view =
            frame->color != nullptr && HasPixels(*frame->color) ? *frame->color : frame->gray;
        if (!HasPixels(view)) continue;
        if (!HasPixels(stack)) {
            stack = view.Clone();
            continue;
        }
        if (view.width != stack.width || view.height != stack.height || view.format != stack.format)
            continue;
        // The stack is this function's own copy, so the maximum goes in place.
        SimdOperationBinary8u(stack.data, stack.stride, view.data, view.stride, stack.width,
                              stack.height, stack.PixelSize(), stack.data, stack.stride,
                              SimdOperationBinary8uMaximum);
    }
    return stack;
}

void Detect(MeteorQueue& queue, DetectContext& ctx) {
    SeedLastId(ctx);
    EventRowsBacklog& backlog = Backlog(ctx);
    std::vector<PendingEvent> pending;
    std::vector<std::shared_ptr<Meteor>> done;
    std::shared_ptr<Meteor> meteor;
    while (queue.try_dequeue(meteor)) {
        const bool taken = meteor != nullptr && (ctx.stop == nullptr || ctx.stop->Take(meteor));
        if (taken) {
            try {
                HandleMeteor(meteor, ctx, pending);
            } catch (...) {
                const std::string why = ExceptionText(std::current_exception());
                spdlog::error("Fail to save meteor: {} (meteor {})", why, MeteorName(*meteor));
                meteor->save_error = why;
                ReleaseSavedMeteor(*meteor);
                done.push_back(meteor);
            }
        }
        meteor.reset();
        // The rows of the events written so far go in whenever the database
        // is free; a page's long query never holds up the next event's files.
        StorePendingRows(ctx, backlog, pending, done, false);
        Publish(ctx, done, false);
        if (taken && ctx.stop != nullptr) ctx.stop->Done();
    }
    StorePendingRows(ctx, backlog, pending, done, true);
    Publish(ctx, done, true);
}
