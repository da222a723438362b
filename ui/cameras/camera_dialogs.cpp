/*
 * Holds the logic behind the add and settings dialogs, working on one shared CameraDialogState. A
 * dialog is prepared first, which replaces the record, clears the messages and advances the
 * opening counter; loading, saving and testing then work on that record. A stream test runs on its
 * own thread with a copy of the record, and a per-frame collect step brings its result back. The
 * opening counter ties a result to the dialog that asked for it.
 */
#include "camera_dialogs.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "app/camera_config_change.h"
#include "app/configs_folder.h"
#include "app/database_error.h"
#include "app/desktop_opener.h"
#include "app/shell_globals.h"
#include "camera/cam.h"
#include "camera/camera_config_file.h"
#include "common/path_component.h"
#include "storage/database.h"
#include "ui/cameras/editor/editor_rows.h"
#include "ui/common/translations.h"

namespace {

// The text fields edit these buffers rather than the record, so this must follow each replacement
// of state.cc by a loaded or runtime configuration; otherwise the fields would show the previous
// camera.
void FillBuffers(CameraDialogState& state) {
    CopyToBuffer(state.name_buf, sizeof(state.name_buf), state.cc.name);
    CopyToBuffer(state.dev_buf, sizeof(state.dev_buf), state.cc.device);
    CopyToBuffer(state.mask_buf, sizeof(state.mask_buf), state.cc.mask);
}

// Clears only the shown result. A test still running goes on, and its future is left alone.
void ClearStreamTestResult(CameraDialogState& state) {
    state.test_stream_msg.clear();
    state.test_stream_ok = false;
    state.found_size = FrameSize();
}

// A new opening: the messages of the last one go, and so will the result
// of a stream test it started.
void ClearMessages(CameraDialogState& state) {
    ++state.opening;
    state.cfg_io_msg.clear();
    state.cfg_io_failed = false;
    ClearStreamTestResult(state);
    state.test_write_msg.clear();
    state.test_write_ok = false;
    state.add_problem = AddProblem();
}

}  // namespace

void PrepareAddDialog(CameraDialogState& state) {
    state.cc = CamCfg();
    state.name_buf[0] = '\0';
    state.dev_buf[0] = '\0';
    state.mask_buf[0] = '\0';
    cam_cfg_reset_buffers = true;
    ClearMessages(state);
    state.cc_config_path = MakeConfigPath("camera");
    // Only a placeholder. With cc_config_from_file false, AddedCameraConfigPath ignores it and
    // builds the path from the camera's final name.
    state.cc_config_from_file = false;
    state.footer_height = 0.0f;
}

void PrepareSettingsDialog(CameraDialogState& state, const Cam& camera) {
    state.cc = camera.cam_cfg;
    FillBuffers(state);
    cam_cfg_reset_buffers = true;
    ClearMessages(state);
    bool found = false;
    {
        // The lock covers only the lookup; the fallback path is built after it is released.
        std::lock_guard lock(storage_mtx);
        const auto entry = live_storage.find(state.cc.id);
        if (entry != live_storage.end()) {
            state.cc_config_path = entry->second.configPath;
            found = true;
        }
    }
    if (!found) state.cc_config_path = MakeConfigPath(state.cc.name);
    state.cc_config_from_file = true;
    state.footer_height = 0.0f;
}

bool LoadConfigIntoDialog(CameraDialogState& state, const std::string& path) {
    // Loading works on copies of the record and station, so a file that fails halfway leaves the
    // dialog and the running configuration as they were.
    CamCfg loaded = state.cc;
    StationCfg station = cfg.station;
    std::string error;
    if (!LoadCameraConfigFile(path, loaded, &station, state.apply_station_from_config, &error)) {
        state.cfg_io_msg = "load failed: " + error;
        state.cfg_io_failed = true;
        return false;
    }
    state.cc = std::move(loaded);
    state.cc_config_path = path;
    state.cc_config_from_file = true;
    FillBuffers(state);
    cam_cfg_reset_buffers = true;
    state.cfg_io_msg = "config loaded";
    state.cfg_io_failed = false;
    if (!state.apply_station_from_config) return true;
    {
        // Held just for the assignment and released before the cameras and the database are
        // called. Those steps do not affect the return value: the load counts as done once the
        // record is replaced.
        std::lock_guard lock(cfg_mtx);
        cfg.station = station;
    }
    ApplyStationToCameras(station);
    if (!db) return true;
    RunDatabaseCall("UpdateStation", [] { db->UpdateStation(cfg.station); });
    return true;
}

// The comparison is case-sensitive: "cam" becomes "cam.config", "cam.config" stays, and
// "cam.CONFIG" becomes "cam.CONFIG.config". The size check keeps the subtraction from wrapping
// around on a path shorter than the extension.
std::string ConfigSavePath(const std::string& chosen) {
    static constexpr std::string_view kExtension = ".config";
    const bool has =
        chosen.size() >= kExtension.size() &&
        chosen.compare(chosen.size() - kExtension.size(), kExtension.size(), kExtension) == 0;
    return has ? chosen : chosen + std::string(kExtension);
}

bool SaveConfigFromDialog(CameraDialogState& state, const std::string& path) {
    if (state.cc.name.empty()) {
        state.cfg_io_msg = "camera name empty";
        state.cfg_io_failed = true;
        return false;
    }
    const std::string target = ConfigSavePath(path);
    std::string error;
    if (!SaveCameraConfigFile(state.cc, cfg.station, target, &error)) {
        state.cfg_io_msg = "save failed: " + error;
        state.cfg_io_failed = true;
        return false;
    }
    // Remembers the path with its extension, so a camera added afterwards is registered with the
    // file just written.
    state.cc_config_path = target;
    state.cc_config_from_file = true;
    state.cfg_io_msg = "saved to " + target;
    state.cfg_io_failed = false;
    return true;
}

// Either match is enough, and empty strings match too: two records without a device clash even
// under different names.
bool IsDuplicateCamera(const CamCfg& candidate, const CamCfg& other) {
    return candidate.name == other.name || candidate.device == other.device;
}

std::string AddedCameraType(const std::string& type) {
    if (!type.empty() || g_pluginMgr.cameras.entries.empty()) return type;
    return g_pluginMgr.cameras.entries.begin()->first;
}

std::string AddedCameraConfigPath(const CameraDialogState& state, const std::string& name) {
    if (state.cc_config_from_file && !state.cc_config_path.empty()) return state.cc_config_path;
    return MakeConfigPath(name);
}

FolderOpening::Opener OutputFolderOpener(const CamCfg& camera) {
    return [folder = ResolveOutputRootForCam(camera)](std::string* reason) {
        return OpenFolderInDesktop(folder, reason);
    };
}

// A 1920x1080 frame at width 640 gives 360, or 300 if only 300 is available. A frame width of 0
// means there is no frame yet to scale and would divide by zero.
float PreviewHeight(float width, float available_height, int frame_width, int frame_height) {
    if (frame_width <= 0) return 0.0f;
    return std::min(width * static_cast<float>(frame_height) / static_cast<float>(frame_width),
                    available_height);
}

std::optional<FrameSize> OfferedFrameSize(const CameraDialogState& state) {
    const FrameSize& found = state.found_size;
    if (!state.test_stream_ok || found.width <= 0 || found.height <= 0) return std::nullopt;
    // Nothing is offered once the sizes agree, so the offer disappears after UseFoundFrameSize has
    // copied the size into the record.
    if (found.width == state.cc.width && found.height == state.cc.height) return std::nullopt;
    return found;
}

void UseFoundFrameSize(CameraDialogState& state) {
    if (const auto found = OfferedFrameSize(state)) {
        state.cc.width = found->width;
        state.cc.height = found->height;
    }
}

// With 600 available, a footer of 150 and a 16 px font the editor gets 450. With only 200
// available the 50 left over is raised to the minimum of 128.
float DialogEditorHeight(float available_height, float footer_height, float font_size) {
    return std::max(8.0f * font_size, available_height - footer_height);
}

bool StartStreamTest(CameraDialogState& state) {
    if (StreamTestRunning(state)) return false;
    ClearStreamTestResult(state);
    state.stream_test_opening = state.opening;
    state.stream_test_stop = std::make_shared<CaptureStop>();
    // The thread gets a copy of the record, so edits made meanwhile do not reach the test. It also
    // shares ownership of the stop object, which therefore lives as long as the test needs it.
    state.stream_test =
        std::async(std::launch::async, [camera = state.cc, stop = state.stream_test_stop] {
            StreamTestResult result;
            result.ok = TestStream(camera, result.message, &result.size, stop.get());
            return result;
        });
    return true;
}

bool StreamTestRunning(const CameraDialogState& state) {
    // The future stays valid until its result is taken, so a finished test counts as running until
    // CollectStreamTest has fetched it.
    return state.stream_test.valid();
}

bool CollectStreamTest(CameraDialogState& state) {
    if (!state.stream_test.valid() ||
        state.stream_test.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        return false;
    // Taking the result invalidates the future, which lets the next test start. It comes before
    // the opening check so that a result for an earlier opening is also removed, not left blocking
    // new tests.
    StreamTestResult result = state.stream_test.get();
    if (state.stream_test_opening != state.opening) return false;
    state.test_stream_ok = result.ok;
    state.test_stream_msg = std::move(result.message);
    if (result.ok) state.found_size = result.size;
    return true;
}

// Only sends the request and returns at once. At shutdown it goes before WaitForStreamTest, which
// would otherwise wait for the test to end by itself.
void StopStreamTest(CameraDialogState& state) {
    if (StreamTestRunning(state) && state.stream_test_stop) state.stream_test_stop->Request();
}

void WaitForStreamTest(const CameraDialogState& state) {
    // Waiting does not consume the result, so CollectStreamTest can still take it afterwards.
    if (state.stream_test.valid()) state.stream_test.wait();
}
