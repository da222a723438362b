// The Settings stage: a navigation column with "System" and every configured
// camera. "System" shows the system form (station, display scale, classifier
// confidence, plug-in back-ends and their options, shower association,
// memory monitor, data storage, watermark, debug log) with "Save Settings",
// which writes the configuration and station rows; a camera shows the camera
// settings editor with "Save Camera", which applies the change to the
// running camera. Nothing reaches the database before a save button.
//
// The rules are plain functions over SystemFormState, SettingsPageState and
// cfg, so they are tested without a window. Threading: GUI thread only; the
// page takes cfg_mtx around each change of cfg's texts and camera list, and
// db_mtx for exactly the two update calls of Save Settings.
#pragma once

#include <string>

#include "config/cam_cfg.h"
#include "config/config.h"
#include "plugin_host/plugin_registry.h"
#include "ui/cameras/editor/cam_cfg_editor.h"

// The system form's own state (one set per process).
struct SystemFormState {
    char name_buf_set[1024] = {};
    bool name_buf_init = false;
    char plugin_dir_buf[1024] = {};
    bool plugin_dir_buf_init = false;
    float last_det_conf = 0.55f;  // the last non-negative classifier confidence
    float shower_max_sep = 7.5f;
    float shower_height_weight = 0.1f;
    bool dbglog = false;
    // The last Save Settings of this run: whether there was one, its
    // outcome, its local time and, after a failure, why.
    bool save_tried = false;
    bool save_ok = false;
    std::string saved_at;
    std::string save_error;
};

// The page's own state (one set per process).
struct SettingsPageState {
    int sel = -1;              // -1 System, else an index into cfg.cameras
    int last_sel = -2;         // the selection whose buffers were last loaded
    CamCfg selected_original;  // what a failed save restores
    CamCfg editing;            // the selected camera as the editor edits it
    char name_buf[kNameBufferSize] = {};
    char dev_buf[kDeviceBufferSize] = {};
    char mask_buf[kMaskBufferSize] = {};
};

// Every frame: a non-negative "detConf" becomes last_det_conf; the
// confidence in use (detConf, or last_det_conf while it is negative) goes to
// yolo_conf_cache. Returns whether classification is enabled.
bool SyncClassifierConfidence(SystemFormState& form, Config& config);
// The "Enable YOLO" box changed to `enabled`: checking restores
// last_det_conf; unchecking keeps a non-negative confidence in
// last_det_conf and stores -1.
void SetClassifierEnabled(SystemFormState& form, Config& config, bool enabled);
// The confidence field was left after an edit: a value of 0 or more becomes
// last_det_conf and yolo_conf_cache; a negative one leaves both.
void NoteConfidenceEdit(SystemFormState& form, float value);

// What the form says beside a ticked "Enable YOLO" while the classifier is
// not active this session (`ready`: classifier_ready; `off_reason`: a
// kClassifier... reason of app/startup_selection.h, or empty): an English
// text of the translation table; null while it is active or unticked.
const char* ClassifierNote(bool enabled, bool ready, const std::string& off_reason);

// The memory-monitor limits: interval at least 100 ms, RSS warning, growth
// warning and window at least 1, swap warning and cooldown at least 0, RSS
// critical at least the RSS warning.
void ClampMemoryMonitorSettings(Config& config);

// The station typed on the form brought within what every reader of it
// takes (camera files, sessions, the observing-night test): latitude within
// 90 degrees either side, longitude beyond 180 degrees either side wrapped
// into [-180, 180) (the same meridian), the UTC offset within 14 hours either side; a value that is
// not a finite number keeps the one in `before`.
void KeepStationInRange(StationCfg& station, const StationCfg& before);

// The layout combo's item: 0 "flat", 2 "yyyymmdd_tree", 1 anything else.
int StorageLayoutIndex(const std::string& layout);

// The entry whose options the form shows: the configured type's (null when
// it is not registered); for an empty type the classifier shows none, the
// video reader "LIBAV", else "OPENCV", else the first registered reader, and
// the solver "DEFAULT", else the first registered solver.
const ClassifierRegistry::Entry* ShownClassifierEntry(const ClassifierRegistry& registry,
                                                      const std::string& type);
const VideoReaderRegistry::Entry* ShownVideoReaderEntry(const VideoReaderRegistry& registry,
                                                        const std::string& type);
const DidUvuSolverRegistry::Entry* ShownSolverEntry(const DidUvuSolverRegistry& registry,
                                                    const std::string& type);

// Writes the configuration row and the station row under db_mtx and clears
// db_last_error. A failure, or no open database (then nothing is saved),
// goes to SetDbError("UpdateCfg/Station", ...). True when both were written;
// then the written values are what SettingsUnsaved compares with, and every
// running camera's daylight test takes the station from its next frame.
bool SaveSettings();

// "Save Settings" as its button does it: SaveSettings, with the outcome kept
// for the line beside the button. Also what the window uses when the user
// saves on leaving the page or quitting. True when written.
bool SaveSystemSettings();

// What Save Settings writes of the system form: the configuration row's
// edited columns and the station.
struct SavedSettings {
    float detConf = 0.0f;
    float showerMaxRadiantSepDeg = 0.0f;
    float showerScoreHeightWeight = 0.0f;
    bool overlayWatermark = false;
    float font_scale = 0.0f;
    std::string storage_layout;
    std::string data;
    std::string classifier_type, classifier_options;
    std::string video_reader_type, video_reader_options;
    std::string diduvu_solver_type, diduvu_solver_options;
    std::string station_name;
    float longitude = 0.0f, latitude = 0.0f, altitude = 0.0f, utcoffset = 0.0f;
    bool operator==(const SavedSettings&) const = default;
};
SavedSettings SavedSettingsOf(const Config& config);

// Whether cfg holds system settings that differ from those last saved (or
// loaded at start, which the first call takes as saved).
bool SettingsUnsaved();

// The line beside "Save Settings": the outcome of the last save, or that
// changes are not saved yet.
struct SaveStatus {
    enum Kind { kNone, kSaved, kFailed, kUnsaved } kind = kNone;
    std::string text;  // the time of the save, or the reason it failed
};
// The status: a failed save's reason (`error`, db_last_error after it) until
// the next save; else unsaved changes; else the time of the last successful
// save (`saved_at`, local "%H:%M:%S"); else nothing (`tried`: a save was
// made in this run).
SaveStatus SettingsSaveStatus(bool saved_ok, bool tried, const std::string& saved_at,
                              const std::string& error, bool unsaved);

// Loads the selected camera into the page state when the selection changed
// (its original, the editor's copy and the three buffers; the editor told to
// reload its own). A selection past the end becomes System.
void SyncSettingsSelection(SettingsPageState& page);
// "Save Camera": ApplyCameraConfigChange on a copy of the edited record with
// the original as the previous state. Success: the configured entry and the
// original become the applied copy. Failure: the entry and the buffers are
// restored from the original, db_last_error takes the reason and the log
// "SettingsPanel save camera failed: {}". True on success.
bool SaveSelectedCamera(SettingsPageState& page);

void drawSystemSection(float font_size);
void drawSettingsUI();
