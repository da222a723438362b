/*
 * Holds the rules behind the settings form: the classifier's on/off state and confidence, the
 * limits for typed values, the plug-in entry to show, and what counts as unsaved. The form's edits
 * live in the shared cfg, and SaveSettings writes them to the database. A snapshot of the last
 * saved values is kept beside cfg; SettingsUnsaved compares against it and a successful save
 * replaces it. SyncSettingsSelection loads a camera into the page when the selection moves.
 */
#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/camera_config_change.h"
#include "app/database_error.h"
#include "app/shell_globals.h"
#include "app/startup_selection.h"
#include "settings_page.h"
#include "storage/database.h"
#include "ui/cameras/editor/editor_rows.h"

namespace {

// The pointer leads into the registry's own storage, so it must not outlive the entry.
template <typename Registry>
const typename Registry::Entry* FirstEntry(const Registry& registry) {
    return registry.entries.empty() ? nullptr : &registry.entries.begin()->second;
}

}  // namespace

// The sign of detConf is the on/off switch, so the number itself has to survive elsewhere while
// classification is off. With detConf 0.4 the form remembers 0.4; once detConf is -1, the cache
// still gets 0.4 and the result is false.
bool SyncClassifierConfidence(SystemFormState& form, Config& config) {
    float confidence = config.detConf;
    const bool enabled = confidence >= 0.0f;
    if (enabled)
        form.last_det_conf = confidence;
    else
        confidence = form.last_det_conf;
    yolo_conf_cache = confidence;
    return enabled;
}

void SetClassifierEnabled(SystemFormState& form, Config& config, bool enabled) {
    if (enabled) {
        config.detConf = form.last_det_conf;
        yolo_conf_cache = form.last_det_conf;
        return;
    }
    // Must run before -1 is stored below, or the confidence would be lost. The test keeps a second
    // switch-off from replacing the remembered value with -1.
    if (config.detConf >= 0.0f) form.last_det_conf = config.detConf;
    yolo_conf_cache = form.last_det_conf;
    config.detConf = -1.0f;
}

void NoteConfidenceEdit(SystemFormState& form, float value) {
    // A negative number would read as "off", so it is never remembered as a confidence to restore.
    if (value < 0.0f) return;
    form.last_det_conf = value;
    yolo_conf_cache = value;
}

const char* ClassifierNote(bool enabled, bool ready, const std::string& off_reason) {
    // The reasons below matter only for a classifier that is wanted but not running; an unknown or
    // empty reason falls through to the general text.
    if (!enabled || ready) return nullptr;
    if (off_reason == kClassifierNoModel)
        return "No classifier model found: the classifier is not active";
    if (off_reason == kClassifierNoPlugin)
        return "No classifier plug-in loaded: the classifier is not active";
    if (off_reason == kClassifierPluginMissing)
        return "The chosen classifier plug-in is not loaded: the classifier is not active";
    if (off_reason == kClassifierModelsRefused)
        return "No classifier model could be loaded: the classifier is not active";
    return "The classifier is not active";
}

void KeepStationInRange(StationCfg& station, const StationCfg& before) {
    const auto keep = [](float& value, float previous, auto&& bring_in) {
        // The finite test comes first because clamp passes NaN through and fmod of an infinity
        // gives NaN, so neither could repair such a value.
        value = std::isfinite(value) ? bring_in(value) : previous;
    };
    keep(station.latitude, before.latitude, [](float latitude) {
        return std::clamp(latitude, -kMaxStationLatitudeDeg, kMaxStationLatitudeDeg);
    });
    keep(station.longitude, before.longitude, [](float longitude) {
        if (std::fabs(longitude) <= 180.0f) return longitude;
        // Shifts by 180 so that the wrap is a plain remainder: 190 gives 370, remainder 10, result
        // -170. fmod keeps the sign of its input, so -190 gives -10, which is raised to 350 and
        // ends as 170.
        const float wrapped = std::fmod(longitude + 180.0f, 360.0f);
        return (wrapped < 0.0f ? wrapped + 360.0f : wrapped) - 180.0f;
    });
    // Altitude has no range here; it passes through keep just for the finite test.
    keep(station.altitude, before.altitude, [](float altitude) { return altitude; });
    keep(station.utcoffset, before.utcoffset, [](float offset) {
        return std::clamp(offset, -kMaxStationUtcOffsetHours, kMaxStationUtcOffsetHours);
    });
}

void ClampMemoryMonitorSettings(Config& config) {
    config.memmon_interval_ms = std::max(config.memmon_interval_ms, 100);
    config.memmon_rss_warn_mb = std::max(config.memmon_rss_warn_mb, 1);
    // Uses the warning limit already raised above, so the order matters: a warning of 0 and a
    // critical of 0 both become 1, and a warning of 500 lifts a critical of 300 to 500.
    config.memmon_rss_critical_mb =
        std::max(config.memmon_rss_critical_mb, config.memmon_rss_warn_mb);
    config.memmon_swap_warn_mb = std::max(config.memmon_swap_warn_mb, 0);
    config.memmon_growth_warn_mb = std::max(config.memmon_growth_warn_mb, 1);
    config.memmon_growth_window_sec = std::max(config.memmon_growth_window_sec, 1);
    config.memmon_log_cooldown_sec = std::max(config.memmon_log_cooldown_sec, 0);
}

int StorageLayoutIndex(const std::string& layout) {
    if (layout == "flat") return 0;
    if (layout == "yyyymmdd_tree") return 2;
    // An unknown or empty layout selects the middle item instead of an index outside the combo.
    return 1;
}

const ClassifierRegistry::Entry* ShownClassifierEntry(const ClassifierRegistry& registry,
                                                      const std::string& type) {
    return type.empty() ? nullptr : registry.Get(type);
}

const VideoReaderRegistry::Entry* ShownVideoReaderEntry(const VideoReaderRegistry& registry,
                                                        const std::string& type) {
    // A configured type gets no fallback, so a reader that is not registered does not appear under
    // another reader's options.
    if (!type.empty()) return registry.Get(type);
    if (const auto* entry = registry.Get("LIBAV")) return entry;
    if (const auto* entry = registry.Get("OPENCV")) return entry;
    return FirstEntry(registry);
}

const DidUvuSolverRegistry::Entry* ShownSolverEntry(const DidUvuSolverRegistry& registry,
                                                    const std::string& type) {
    if (!type.empty()) return registry.Get(type);
    if (const auto* entry = registry.Get("DEFAULT")) return entry;
    return FirstEntry(registry);
}

namespace {

// The settings as last saved; empty until the first comparison or save.
std::optional<SavedSettings>& LastSaved() {
    // Both users of this value, SettingsUnsaved and SaveSettings, read or write it while holding
    // cfg_mtx.
    static std::optional<SavedSettings> saved;
    return saved;
}

}  // namespace

// The snapshot decides what counts as a change: a setting added to the form must be copied here
// and declared in SavedSettings, or editing it will not show as unsaved.
SavedSettings SavedSettingsOf(const Config& config) {
    SavedSettings saved;
    saved.detConf = config.detConf;
    saved.showerMaxRadiantSepDeg = config.showerMaxRadiantSepDeg;
    saved.showerScoreHeightWeight = config.showerScoreHeightWeight;
    saved.overlayWatermark = config.overlayWatermark;
    saved.font_scale = config.font_scale;
    saved.storage_layout = config.storage_layout;
    saved.data = config.data;
    saved.classifier_type = config.classifier_type;
    saved.classifier_options = config.classifier_options;
    saved.video_reader_type = config.video_reader_type;
    saved.video_reader_options = config.video_reader_options;
    saved.diduvu_solver_type = config.diduvu_solver_type;
    saved.diduvu_solver_options = config.diduvu_solver_options;
    saved.station_name = config.station.name;
    saved.longitude = config.station.longitude;
    saved.latitude = config.station.latitude;
    saved.altitude = config.station.altitude;
    saved.utcoffset = config.station.utcoffset;
    return saved;
}

bool SettingsUnsaved() {
    std::optional<SavedSettings>& saved = LastSaved();
    std::lock_guard lock(cfg_mtx);
    const SavedSettings now = SavedSettingsOf(cfg);
    // The first call sets the baseline and so returns false. It has to come before the first edit,
    // since an earlier edit would be taken as already saved.
    if (!saved) saved = now;
    return !(*saved == now);
}

SaveStatus SettingsSaveStatus(bool saved_ok, bool tried, const std::string& saved_at,
                              const std::string& error, bool unsaved) {
    // A failed save stays on show until the next save: the changes it could
    // not keep are still only in memory.
    if (tried && !saved_ok) return {SaveStatus::kFailed, error};
    // Comes before the success case, so an edit made after a save replaces the time of that save.
    if (unsaved) return {SaveStatus::kUnsaved, {}};
    if (tried) return {SaveStatus::kSaved, saved_at};
    return {};
}

bool SaveSettings() {
    if (!db) {
        // Without a database nothing can be kept; say so rather than let the
        // button look as if it had worked.
        SetDbError("UpdateCfg/Station",
                   std::runtime_error("no database is open; the settings were not saved"));
        return false;
    }
    {
        // UpdateCfg normalises cfg's option texts in place; doing it first,
        // under cfg_mtx, leaves it nothing to change while only db_mtx is
        // held (the two locks are never held together).
        std::lock_guard lock(cfg_mtx);
        NormalizeConfigPluginOptions(cfg);
    }
    // Both writes count as one outcome, reported under one name.
    const bool saved = RunDatabaseCall("UpdateCfg/Station", [] {
        db->UpdateCfg(cfg);
        db->UpdateStation(cfg.station);
    });
    // The baseline moves only after success, so after a failure the edits still compare as unsaved
    // and the running cameras keep their previous station.
    if (saved) {
        {
            std::lock_guard lock(cfg_mtx);
            LastSaved() = SavedSettingsOf(cfg);
        }
        ApplyStationToCameras(cfg.station);
    }
    return saved;
}

void SyncSettingsSelection(SettingsPageState& page) {
    // With 3 cameras the valid indexes are 0 to 2, so a selection of 3 left by a removal becomes
    // System.
    if (page.sel >= static_cast<int>(cfg.cameras.size())) page.sel = -1;
    // Stops the buffers being reloaded each frame, which would wipe text being typed. Going from
    // camera 1 to System and back does reload, because System is recorded as a selection too.
    if (page.sel == page.last_sel) return;
    page.last_sel = page.sel;
    if (page.sel < 0) return;
    const CamCfg& selected = cfg.cameras[static_cast<std::size_t>(page.sel)];
    // Two copies are taken: the editor changes `editing`, while `selected_original` stays as the
    // state to return to.
    page.selected_original = selected;
    page.editing = selected;
    CopyToBuffer(page.name_buf, sizeof(page.name_buf), selected.name);
    CopyToBuffer(page.dev_buf, sizeof(page.dev_buf), selected.device);
    CopyToBuffer(page.mask_buf, sizeof(page.mask_buf), selected.mask);
    cam_cfg_reset_buffers = true;
}
