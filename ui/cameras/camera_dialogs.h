// What the camera dialogs of the Cameras page work with: the record being
// added or edited with its buffers and messages, configuration files loaded
// into and saved from it, the checks and choices of adding a camera, the
// desktop opener of a camera's output folder and the preview's size. Plain
// functions over CameraDialogState and the shell's globals, tested without a
// window.
//
// Threading: GUI thread only; the file functions block it. The opener of
// the output folder waits for the desktop's opener, which is why the page
// runs it through a FolderOpening (app/desktop_opener.h). The stream test runs on a
// thread of its own (TestStream, whose frame goes to g_last_preview under
// live_mtx) and is collected on the GUI thread.
// Locks: storage_mtx only around the configuration-path lookup, cfg_mtx
// around changes of cfg's station, db_mtx around the station update (never
// while SetDbError runs).
#pragma once

#include <future>
#include <memory>
#include <optional>
#include <string>

#include "app/desktop_opener.h"
#include "config/cam_cfg.h"
#include "ui/cameras/editor/cam_cfg_editor.h"
#include "ui/cameras/editor/camera_capture.h"

class Cam;

// Why an Add Camera gave no running camera, as the dialog says it: `what`
// in English (a key of the translation table; empty: nothing to say), then
// the record's, the plug-in's or the database's own words.
struct AddProblem {
    std::string what;
    std::string detail;
};

// What a stream test found, handed from its thread to the dialog.
struct StreamTestResult {
    bool ok = false;
    std::string message;
    FrameSize size;
};

// What the add and settings dialogs edit (one set per process, shared by
// the two dialogs; each opening replaces it).
struct CameraDialogState {
    CamCfg cc;
    std::string cc_config_path;
    bool cc_config_from_file = false;  // cc_config_path was loaded or saved
    std::string cfg_io_msg;
    bool cfg_io_failed = false;
    std::string test_stream_msg;
    bool test_stream_ok = false;
    std::string test_write_msg;
    bool test_write_ok = false;
    FrameSize found_size;  // of the last passed stream test
    // The stream test running on a thread of its own, and the opening of the
    // dialogs it was started in (a result for an earlier opening is dropped).
    std::future<StreamTestResult> stream_test;
    std::shared_ptr<CaptureStop> stream_test_stop;  // ends the running test
    unsigned stream_test_opening = 0;
    unsigned opening = 0;  // counts the openings of the two dialogs
    bool apply_station_from_config = false;
    char name_buf[kNameBufferSize] = {};
    char dev_buf[kDeviceBufferSize] = {};
    char mask_buf[kMaskBufferSize] = {};
    bool on_adv_add = false;
    bool on_adv_set = false;
    // Height of what the dialog draws from the editor on besides the
    // editor's scrolling region (its tab bar, the buttons and messages below
    // it), measured in the last frame; the region leaves that much room (0:
    // not measured yet).
    float footer_height = 0.0f;
    // Adding: the new camera while its first opening runs on a thread of its
    // own, whether the user cancelled it, and since when it runs
    // (MonotonicSeconds).
    std::shared_ptr<Cam> adding;
    std::future<bool> adding_started;
    bool adding_cancelled = false;
    double adding_since_s = 0.0;
    // Why the last add was refused, or why the added camera's source did not
    // answer.
    AddProblem add_problem;
};

// Starts the stream test of the dialog's record on a thread of its own; the
// previous result is cleared at once. False, with nothing started, while
// an earlier test still runs.
bool StartStreamTest(CameraDialogState& state);
// A stream test runs (started in any opening of the dialogs).
bool StreamTestRunning(const CameraDialogState& state);
// Once per frame: takes a finished test's result into the dialog when it was
// started in the current opening (true then); drops it otherwise.
bool CollectStreamTest(CameraDialogState& state);
// Asks a running stream test to end: its opening is interrupted and its wait
// for a frame ends (the shutdown's cancel).
void StopStreamTest(CameraDialogState& state);
// Waits for a running stream test (the shutdown's wait).
void WaitForStreamTest(const CameraDialogState& state);

// The frame size a passed stream test found, when it differs from the size
// the record asks for (so the dialog offers to take it); nothing otherwise.
std::optional<FrameSize> OfferedFrameSize(const CameraDialogState& state);
// Takes the found size into the record.
void UseFoundFrameSize(CameraDialogState& state);
// The editor's height in a dialog: what is left above the footer, at least
// 8 font sizes.
float DialogEditorHeight(float available_height, float footer_height, float font_size);

// Fills the dialog for a new camera: a default record, empty buffers and
// messages, cam_cfg_reset_buffers set, the placeholder configuration path
// MakeConfigPath("camera").
void PrepareAddDialog(CameraDialogState& state);
// Fills the dialog from a runtime camera's configuration; the configuration
// path is the camera's live-storage entry, else MakeConfigPath of its name.
void PrepareSettingsDialog(CameraDialogState& state, const Cam& camera);

// Loads `path` into a copy of the dialog's record (and, when the checkbox is
// on, the station, which is then stored and which the running cameras'
// daylight test takes at once); on success the record, the path and
// the buffers are replaced and the message is "config loaded", otherwise
// "load failed: <reason>" and the record stays.
bool LoadConfigIntoDialog(CameraDialogState& state, const std::string& path);
// The chosen path with ".config" appended unless it ends exactly in it.
std::string ConfigSavePath(const std::string& chosen);
// Writes the dialog's record with cfg's station to ConfigSavePath(path):
// "saved to <path>" or "save failed: <reason>"; "camera name empty" (and no
// file) for an unnamed record.
bool SaveConfigFromDialog(CameraDialogState& state, const std::string& path);

// Whether two configurations clash for adding: the same name or the same
// device, byte for byte.
bool IsDuplicateCamera(const CamCfg& candidate, const CamCfg& other);
// The registered type an added camera gets: its own, or for an empty type
// the first registered one (byte order); empty when none is registered.
std::string AddedCameraType(const std::string& type);
// The configuration-file path registered for an added camera: the dialog's
// path when it was loaded from or saved to a file, otherwise
// MakeConfigPath(name) (never the placeholder of another name).
std::string AddedCameraConfigPath(const CameraDialogState& state, const std::string& name);

// The opening of the camera's output root (ResolveOutputRootForCam, read
// now: it reads cfg.data, which only the GUI thread may read unlocked) by
// the desktop opener (OpenFolderInDesktop, app/desktop_opener.h: false for an
// empty root, with why it failed in `reason`, may be null) when the result
// is called, on any thread.
FolderOpening::Opener OutputFolderOpener(const CamCfg& cfg);

// The preview's height: the frame at the full width W, or the available
// height Ht when that is smaller.
float PreviewHeight(float width, float available_height, int frame_width, int frame_height);
