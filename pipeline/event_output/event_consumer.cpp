#include "event_consumer.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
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
#include "event_images.h"
#include "event_output_location.h"
#include "event_recalibration_task.h"
#include "pipeline/classifier.h"
#include "pipeline/classifier_decision.h"
#include "pipeline/local_time.h"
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

std::string CurrentExceptionText() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

void SeedLastId(const DetectContext& ctx) {
    if (ctx.db == nullptr || last_id > 0) return;
    try {
        const auto lock = LockIfSet(ctx.db_mtx);
        last_id = std::max(last_id, ctx.db->MaxMeteorId());
    } catch (...) {
        spdlog::error("DB MaxMeteorId failed: {}", CurrentExceptionText());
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

// How log lines name a meteor that has no event (and so no stem) yet.
std::string MeteorName(const Meteor& meteor) {
    try {
        return fmt::format("of camera {} at {:%Y-%m-%d %H:%M:%S}", meteor.camid,
                           tw::LocalTime(meteor.eventTime));
    } catch (...) {
        return fmt::format("of camera {} at {}", meteor.camid, meteor.eventTime);
    }
}

// One meteor taken off the queue in this pass, in queue order: an event
// whose files are written and whose rows wait for the database, or a meteor
// that cannot be saved (no files; its reason in save_error).
struct PendingEvent {
    std::shared_ptr<Meteor> meteor;
    std::optional<EventFiles> files;
    std::optional<EventRecalibrationService::QueueReservation> reservation;
    RecalibrationImages recalibration_images;
};

// Events waiting for their rows beyond this count make the consumer wait for
// the database instead of writing more.
constexpr std::size_t kMaxEventsWaitingForRows = 16;

void NotSaved(std::vector<PendingEvent>& pending, const std::shared_ptr<Meteor>& meteor,
              const std::string& why) {
    spdlog::error("Meteor {} not saved: {}", MeteorName(*meteor), why);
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
    event.files = WriteEventFiles(*meteor, event_ctx, stack, result, out);
    ReleaseFrames(*meteor);
    if (!event.files->failure.empty()) {
        NotSaved(pending, meteor, event.files->failure);
        return;
    }
    pending.push_back(std::move(event));
}

// Stores the rows of the events written so far, all under one hold of
// db_mtx, then hands each event on and releases it. Without `wait`, a busy
// database leaves them for a later call.
void StorePendingRows(const DetectContext& ctx, std::vector<PendingEvent>& pending,
                      std::vector<std::shared_ptr<Meteor>>& done, bool wait) {
    if (pending.empty()) return;
    std::vector<EventRowsOutcome> rows(pending.size());
    if (ctx.db != nullptr) {
        std::unique_lock<std::mutex> lock;
        if (ctx.db_mtx != nullptr) {
            lock = std::unique_lock(*ctx.db_mtx, std::defer_lock);
            if (wait || pending.size() >= kMaxEventsWaitingForRows)
                lock.lock();
            else if (!lock.try_lock())
                return;
        }
        for (std::size_t i = 0; i < pending.size(); ++i) {
            if (!pending[i].files || !pending[i].files->failure.empty()) continue;
            rows[i] = StoreEventRows(*pending[i].files, ctx);
            if (ctx.after_save_step) ctx.after_save_step("rows");
        }
    }
    for (std::size_t i = 0; i < pending.size(); ++i) {
        PendingEvent& event = pending[i];
        if (event.files) {
            const SaveMeteorEventResult saved = FinishEventSave(*event.files, rows[i], ctx);
            if (event.reservation && saved.ok) {
                EventRecalibrationTask task;
                FillRecalibrationTask(*event.meteor, saved, event.recalibration_images, task);
                if (!ctx.recalibration_service->Submit(std::move(*event.reservation),
                                                       std::move(task)))
                    spdlog::warn("Event recalibration submit failed for event_id={} camera_id={}",
                                 saved.event_id, event.meteor->camid);
            }
            event.reservation.reset();
        }
        ReleaseSavedMeteor(*event.meteor);
        done.push_back(std::move(event.meteor));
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
    std::vector<PendingEvent> pending;
    std::vector<std::shared_ptr<Meteor>> done;
    std::shared_ptr<Meteor> meteor;
    while (queue.try_dequeue(meteor)) {
        if (meteor != nullptr) {
            try {
                HandleMeteor(meteor, ctx, pending);
            } catch (...) {
                const std::string why = CurrentExceptionText();
                spdlog::error("Fail to save meteor: {} (meteor {})", why, MeteorName(*meteor));
                meteor->save_error = why;
                ReleaseSavedMeteor(*meteor);
                done.push_back(meteor);
            }
        }
        meteor.reset();
        // The rows of the events written so far go in whenever the database
        // is free; a page's long query never holds up the next event's files.
        StorePendingRows(ctx, pending, done, false);
        Publish(ctx, done, false);
    }
    StorePendingRows(ctx, pending, done, true);
    Publish(ctx, done, true);
}
