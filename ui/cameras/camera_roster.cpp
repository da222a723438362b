#include "camera_roster.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "app/camera_config_change.h"
#include "app/configs_folder.h"
#include "app/database_error.h"
#include "app/shell_globals.h"
#include "app/startup.h"
#include "camera/cam_plugin.h"
#include "storage/database.h"

namespace {

// Removes the camera row `id` (when a database is open and the id is real);
// a failure is reported as "DelCamera". True when the row is gone.
bool RemoveCameraRow(int id) {
    if (!db || id < 0) return true;
    return RunDatabaseCall("DelCamera", [id] { db->storage.remove<CamCfg>(id); });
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

}  // namespace

bool AddCameraFromDialog(CameraDialogState& state) {
    CamCfg& cc = state.cc;
    const bool bootstrap_done = WaitForCameraBootstrap();
    if (cc.name.empty() || cc.device.empty() || !bootstrap_done || ClashesWithExisting(cc))
        return false;
    cc.type = AddedCameraType(cc.type);
    const CameraRegistry::Entry* entry = g_pluginMgr.cameras.Get(cc.type);
    if (entry == nullptr) {
        spdlog::error("No plugin for camera type '{}'", cc.type);
        return false;
    }
    ClearCameraCalibration(&cc);
    if (!InsertCameraRow(cc)) return false;

    auto camera =
        std::make_shared<CamPlugin>(cc, &meteorQueue, cfg.station, *entry, &g_pluginMgr.detectors);
    camera->PrepareStart();
    if (!camera->Start()) {
        RemoveCameraRow(cc.id);
        cc.id = -1;
        return false;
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
        RemoveCameraRow(cc.id);
        cc.id = -1;
        return false;
    }
    RegisterRuntimeCamera(camera, AddedCameraConfigPath(state, cc.name));
    UpsertConfigCamera(cc);
    g_cur_cam = camera;
    return true;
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
    std::lock_guard lock(cfg_mtx);
    cfg.cameras.erase(std::remove_if(cfg.cameras.begin(), cfg.cameras.end(),
                                     [id](const CamCfg& entry) { return entry.id == id; }),
                      cfg.cameras.end());
    return true;
}
