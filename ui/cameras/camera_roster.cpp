#include "camera_roster.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <stdexcept>
#include <utility>

#include "app/camera_config_change.h"
#include "app/configs_folder.h"
#include "app/database_error.h"
#include "app/shell_globals.h"
#include "app/startup.h"
#include "camera/cam_plugin.h"
#include "camera/wall_clock.h"
#include "camera_state_look.h"
#include "storage/database.h"

namespace {

// How often the shutdown asks a cancelled add's opening again to give up.
constexpr auto kCancelRepeat = std::chrono::milliseconds(100);

// Removes the camera row `id` (when a database is open and the id is real);
// a failure is reported as "DelCamera". True when the row is gone.
bool RemoveCameraRow(int id) {
    if (!db || id < 0) return true;
    return RunDatabaseCall("DelCamera", [id] { db->storage.remove<CamCfg>(id); });
}

// What the last failed database call left for the pages.
std::string DbErrorText() {
    std::lock_guard lock(db_mtx);
    return db_last_error;
}

// Inserts the record's row and stores its id; a failure is reported as
// "AddCamera".
bool InsertCameraRow(CamCfg& camera) {
    if (!db) return true;
    return RunDatabaseCall("AddCamera", [&camera] { db->AddCamera(camera); });
}

bool ClashesWithExisting(const CamCfg& candidate) {
    for (const CamCfg& configured : cfg.cameras)
        if (IsDuplicateCamera(candidate, configured)) return true;
    for (const auto& running : cameras)
        if (running && IsDuplicateCamera(candidate, running->cam_cfg)) return true;
    return false;
}

double NowUnixSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void ReportDeleteFailure(int id, const std::string& reason) {
    if (reason.empty()) {
        spdlog::error("Delete camera {} failed", id);
        return;
    }
    spdlog::error("Delete camera {} failed: {}", id, reason);
    SetDbError("DelCamera", std::runtime_error(reason));
}

AddProgress Refuse(CameraDialogState& state, std::string what, std::string detail = {}) {
    state.add_problem = {std::move(what), std::move(detail)};
    return AddProgress::kRefused;
}

// Drops the camera being added and its row (by the camera's own id: a
// cancelled add may end while the dialog shows another record).
void DropAddedCamera(CameraDialogState& state) {
    RemoveCameraRow(state.adding->cam_cfg.id);
    state.adding.reset();
}

}  // namespace

AddProgress BeginAddCamera(CameraDialogState& state) {
    CamCfg& cc = state.cc;
    state.add_problem = AddProblem();
    if (state.adding) return Refuse(state, "Another camera is still being added");
    if (cc.name.empty()) return Refuse(state, "The camera needs a name");
    if (cc.device.empty()) return Refuse(state, "The camera needs a device");
    if (!WaitForCameraBootstrap()) return Refuse(state, "Camera startup is still running");
    if (ClashesWithExisting(cc))
        return Refuse(state, "A camera with this name or device exists already");
    cc.type = AddedCameraType(cc.type);
    const CameraRegistry::Entry* entry = g_pluginMgr.cameras.Get(cc.type);
    if (entry == nullptr) {
        spdlog::error("No plugin for camera type '{}'", cc.type);
        return Refuse(state, "No camera plug-in for this type", cc.type);
    }
    ClearCameraCalibration(&cc);
    if (!InsertCameraRow(cc))
        return Refuse(state, "The database refused the camera", DbErrorText());

    auto camera =
        std::make_shared<CamPlugin>(cc, &meteorQueue, cfg.station, *entry, &g_pluginMgr.detectors);
    camera->PrepareStart();
    state.adding = camera;
    state.adding_cancelled = false;
    state.adding_since_s = MonotonicSeconds();
    state.adding_started = std::async(std::launch::async, [camera] { return camera->Start(); });
    return AddProgress::kConnecting;
}

AddProgress PollAddCamera(CameraDialogState& state) {
    if (!state.adding) return AddProgress::kNone;
    if (state.adding_started.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        // A plug-in that hears a request only while its own open runs may
        // have missed the cancel: asked again.
        if (state.adding_cancelled) state.adding->RequestStop();
        return AddProgress::kConnecting;
    }
    const bool started = state.adding_started.get();
    const std::shared_ptr<Cam> camera = state.adding;
    if (state.adding_cancelled) {
        camera->Stop(false);
        DropAddedCamera(state);
        return AddProgress::kCancelled;
    }
    CamCfg& cc = state.cc;
    const auto [failure, detail] = camera->LastStartFailure();
    if (!started && (failure == StartFailure::kNoContext || failure == StartFailure::kIncomplete)) {
        DropAddedCamera(state);
        cc.id = -1;
        return Refuse(state, FailureLead(failure), detail);
    }
    cc = camera->cam_cfg;
    ClearCameraCalibration(&cc);
    std::string error;
    if (!PersistCameraConfig(cc, &error)) {
        spdlog::error("Camera persistence failed for camera {}: {}", cc.id, error);
        try {
            camera->Stop(false);
        } catch (...) {
            // The camera is dropped either way.
        }
        DropAddedCamera(state);
        cc.id = -1;
        return Refuse(state, "The database refused the camera", error);
    }
    RegisterRuntimeCamera(camera, AddedCameraConfigPath(state, cc.name));
    UpsertConfigCamera(cc);
    WriteOwnCameraConfig(cc, cfg.station);
    g_cur_cam = camera;
    state.adding.reset();
    if (started) return AddProgress::kAdded;
    // Its source is off (a camera set up before it is switched on): it is
    // kept, and waits for its source as a camera of the start-up does.
    camera->KeepStarting(StartRetry::kAfterBackoff);
    state.add_problem = {FailureLead(failure), detail};
    return AddProgress::kWaiting;
}

void CancelAddCamera(CameraDialogState& state) {
    if (!state.adding) return;
    state.adding_cancelled = true;
    state.adding->RequestStop();
}

void StopAddCamera(CameraDialogState& state) {
    if (state.adding) state.adding->RequestStop();
}

void WaitForAddCamera(CameraDialogState& state) {
    if (!state.adding) return;
    StopAddCamera(state);
    while (state.adding_started.wait_for(kCancelRepeat) != std::future_status::ready)
        StopAddCamera(state);
    state.adding->Stop(false);
    if (state.adding_cancelled) {
        DropAddedCamera(state);
        return;
    }
    WriteOwnCameraConfig(state.adding->cam_cfg, cfg.station);
    state.adding.reset();
}

bool ApplySettingsDialog(CameraDialogState& state, const CamCfg& current, std::string* error) {
    return ApplyCameraConfigChange(state.cc, current, &state.cc_config_path, error);
}

bool DeleteCamera(const std::shared_ptr<Cam>& selected) {
    if (!selected) return false;
    const std::shared_ptr<Cam> camera = selected;
    const int id = camera->cam_cfg.id;
    if (!WaitForCameraBootstrap()) {
        ReportDeleteFailure(id, "Camera startup is still running");
        return false;
    }
    std::string error;
    if (!InvalidateGuiCameraLineage(g_eventRecalibrationService.get(),
                                    g_eventRecalibrationRepository.get(), g_calibrationStore, id,
                                    "camera_deleted", NowUnixSeconds(), &error, nullptr)) {
        ReportDeleteFailure(
            id, error.empty() ? "Automatic recalibration camera invalidation failed" : error);
        return false;
    }
    if (!WaitForCameraBootstrap()) {
        ReportDeleteFailure(id, "Failed to stop camera");
        return false;
    }
    camera->RequestStop();
    camera->Stop(false);
    RemoveLiveStorage(id);
    camMasks.Erase(id);
    cameras.erase(std::remove(cameras.begin(), cameras.end(), camera), cameras.end());

    g_cur_cam.reset();
    if (!RemoveCameraRow(id)) {
        // RemoveCameraRow reported the database's reason as "DelCamera".
        spdlog::error("Delete camera {} failed", id);
        return false;
    }
    {
        std::lock_guard lock(cfg_mtx);
        cfg.cameras.erase(std::remove_if(cfg.cameras.begin(), cfg.cameras.end(),
                                         [id](const CamCfg& entry) { return entry.id == id; }),
                          cfg.cameras.end());
    }
    // Left among the configuration files, it would come back at the next start.
    RetireOwnCameraConfig(camera->cam_cfg.name);
    return true;
}
