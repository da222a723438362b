#include "save_meteor_event.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>
#include <mutex>

#include "event_clip.h"
#include "event_images.h"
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

// Runs one database call under db_mtx; a standard exception is reported
// through the context (after the lock is released), or only logged when it
// has no reporter, and gives false.
template <typename Call>
bool DatabaseCall(const DetectContext& ctx, const char* failure, Call&& call) {
    try {
        const auto lock = LockIfSet(ctx.db_mtx);
        call(*ctx.db);
        return true;
    } catch (const std::exception& e) {
        if (ctx.report_database_error)
            ctx.report_database_error(failure, e);
        else
            spdlog::error("{}: {}", failure, e.what());
        return false;
    }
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

void WriteExtraRow(const DetectContext& ctx, const Meteor& meteor, const ClassifyResult& result) {
    const MeteorExtra extra = ExtraRow(meteor, result);
    bool stored = true;
    DatabaseCall(ctx, "UpsertMeteorExtra exception", [&](DataBase& database) {
        if (g_extra_write_log.fetch_add(1) < kLoggedExtraWrites)
            spdlog::warn("meteorExtra write: meteor_id={} yolo_label={} yolo_conf={}",
                         extra.meteor_id, extra.yolo_label, extra.yolo_conf);
        stored = database.UpsertMeteorExtra(extra);
    });
    if (!stored) spdlog::error("UpsertMeteorExtra failed for meteor_id={}", extra.meteor_id);
}

}  // namespace

std::string EventStem(const OutputPath& out, double event_time, std::int32_t id) {
    const std::string name =
        fmt::format("{:%Y%m%d_%H%M%S}_{}_{}", tw::LocalTime(event_time), out.safe_camera_name, id);
    return (std::filesystem::path(out.event_dir) / name).string();
}

SaveMeteorEventResult SaveMeteorEvent(Meteor& meteor, const DetectContext& ctx, View& stack,
                                      const ClassifyResult& result, const OutputPath& out) {
    const Config& config = *ctx.cfg;
    SaveMeteorEventResult saved;

    if (ctx.db != nullptr) {
        const View thumbnail = MakeEventThumbnail(stack, meteor.box, result, config.detConf);
        if (HasPixels(thumbnail)) meteor.thumbnail = EncodeImage(thumbnail);
    }

    // Taken before any file is written, so two events of a run never share
    // a stem, with or without a database.
    const std::int32_t tentative_id = ++last_id;
    meteor.id = tentative_id;
    std::string stem = EventStem(out, meteor.eventTime, tentative_id);
    SetPaths(meteor, stem);

    bool row_exists = false;
    bool row_consistent = false;
    std::int32_t final_id = tentative_id;
    if (ctx.db != nullptr) {
        int stored_id = -1;
        DatabaseCall(ctx, "DB AddMeteor failed",
                     [&](DataBase& database) { stored_id = database.storage.insert(meteor); });
        if (stored_id >= 0) {
            row_exists = true;
            final_id = stored_id;
            row_consistent = stored_id == tentative_id;
            if (!row_consistent) {
                // Another program added rows: the files follow the row's id.
                meteor.id = stored_id;
                stem = EventStem(out, meteor.eventTime, stored_id);
                SetPaths(meteor, stem);
                row_consistent =
                    DatabaseCall(ctx, "DB UpdateMeteor path failed",
                                 [&](DataBase& database) { database.storage.update(meteor); });
            }
        }
    }
    last_id = std::max(last_id, final_id);
    meteor.id = final_id;

    bool picture_written = false;
    if (!HasPixels(stack)) {
        spdlog::error("Meteor image empty");
    } else {
        if (config.overlayWatermark)
            StampWatermark(
                stack, BuildWatermarkText(config.station.name, out.camera_name, meteor.eventTime));
        picture_written = SavePngImage(meteor.picture, stack);
        if (!picture_written) spdlog::error("Write meteor image failed: {}", meteor.picture);

        if (WriteEventClip(meteor, ctx, stack, stem, out)) {
            if (row_exists)
                DatabaseCall(ctx, "DB UpdateMeteor video path failed",
                             [&](DataBase& database) { database.storage.update(meteor); });
        } else {
            spdlog::warn("Meteor video export skipped or failed for event_id={} cam={}", meteor.id,
                         meteor.camid);
        }
    }

    if (HasPixels(result.roi)) SavePngImage(stem + kEventRoiSuffix, result.roi);
    if (HasPixels(result.net)) SavePngImage(stem + kEventNetSuffix, result.net);

    WriteEventSidecar(stem, meteor, result, out, config.detConf);

    if (ctx.db != nullptr && row_exists) WriteExtraRow(ctx, meteor, result);

    spdlog::info("Meteor Save !!");
    saved.ok = picture_written && row_consistent;
    saved.event_id = meteor.id;
    saved.picture = meteor.picture;
    return saved;
}
