/*
 * Gathers the shell's globals into one record and answers camera lookups on it. Ids and names are
 * copied, while camera_configs points at the live list in cfg, so a change made through
 * FindCameraConfig's result reaches the running configuration at once.
 */
#include "page_env.h"

#include <chrono>
#include <mutex>

#include "app/configs_folder.h"
#include "app/shell_globals.h"
#include "camera/cam.h"
#include "storage/database.h"

CalibrationPageEnv CurrentPageEnv() {
    CalibrationPageEnv env;
    env.cameras.reserve(cameras.size());
    for (const std::shared_ptr<Cam>& camera : cameras) {
        PageCamera entry;
        if (camera) {
            entry.present = true;
            entry.id = camera->cam_cfg.id;
            entry.name = camera->cam_cfg.name;
        }
        // Empty entries are pushed too, so a position in env.cameras stays the position in the
        // runtime list, which PageCameraIdAt depends on.
        env.cameras.push_back(std::move(entry));
    }
    env.camera_configs = &cfg.cameras;
    env.lat_deg = cfg.station.latitude;
    env.lon_deg = cfg.station.longitude;
    env.now_unix =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (db) {
        env.store_camera = [](const CamCfg& camera) {
            {
                // The lock covers the row update alone and is released before the file is written.
                // If the update throws, the file keeps its old content.
                std::lock_guard<std::mutex> lock(db_mtx);
                db->UpdateCamera(camera);
            }
            WriteOwnCameraConfig(camera, cfg.station);
        };
    }
    return env;
}

std::int32_t PageCameraIdAt(const CalibrationPageEnv& env, std::int32_t index) {
    if (index < 0 || index >= static_cast<std::int32_t>(env.cameras.size())) return -1;
    const PageCamera& camera = env.cameras[index];
    return camera.present ? camera.id : -1;
}

CamCfg* FindCameraConfig(const CalibrationPageEnv& env, std::int32_t camera_id) {
    if (!env.camera_configs || camera_id < 0) return nullptr;
    for (CamCfg& camera : *env.camera_configs)
        if (camera.id == camera_id) return &camera;
    return nullptr;
}

std::string CameraLabel(const PageCamera& camera) {
    return camera.name + " (#" + std::to_string(camera.id) + ")";
}
