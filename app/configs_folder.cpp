#include "configs_folder.h"

#include <spdlog/spdlog.h>

#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "camera/cam_storage_cfg.h"
#include "camera/camera_config_file.h"
#include "common/path_component.h"
#include "common/replace_file.h"
#include "shell_globals.h"

namespace fs = std::filesystem;

std::string GetConfigsDir() {
    const fs::path base = tw_dir_path.empty() ? fs::path("tw") : fs::path(tw_dir_path);
    const fs::path folder = base / "configs";
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    return folder.string();
}

std::string MakeConfigPath(const std::string& cameraName) {
    return (fs::path(GetConfigsDir()) / (tw::SanitizePathComponent(cameraName) + ".config"))
        .string();
}

namespace {

// "<name>.config.tmp.<pid>.<n>": the temporary file of a save that was killed
// before its rename.
bool IsOrphanedSaveFile(const std::string& file_name) {
    return tw::IsReplacementTemporary(file_name, ".config");
}

}  // namespace

std::vector<CamCfg> LoadCameraConfigsFromDir(
    std::unordered_map<std::string, std::string>& pathsByName) {
    pathsByName.clear();
    std::vector<CamCfg> cameras;
    const fs::path folder = GetConfigsDir();
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return cameras;

    fs::directory_iterator it(folder, ec);
    if (ec) {
        spdlog::warn("Camera configs listing failed {}: {}", folder.string(), ec.message());
        return cameras;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::directory_entry& entry = *it;
        std::error_code type_error;
        // The import runs at start-up, before any save of this run.
        if (IsOrphanedSaveFile(entry.path().filename().string()) &&
            entry.is_regular_file(type_error) && !entry.is_symlink(type_error)) {
            std::error_code remove_error;
            if (fs::remove(entry.path(), remove_error))
                spdlog::info("Removed unfinished camera config save {}", entry.path().string());
            continue;
        }
        if (!entry.is_regular_file(type_error) || entry.path().extension() != ".config") continue;

        const std::string path = entry.path().string();
        CamCfg camera;
        std::string error;
        if (!LoadCameraConfigFile(path, camera, nullptr, false, &error)) {
            spdlog::warn("Load camera config failed {}: {}", path, error);
            continue;
        }
        if (!camera.name.empty()) pathsByName[camera.name] = path;
        cameras.push_back(std::move(camera));
    }
    if (ec) spdlog::warn("Camera configs listing failed {}: {}", folder.string(), ec.message());
    return cameras;
}

std::string ResolveOutputRootForCam(const CamCfg& camera) {
    return (fs::path(cfg.data) / tw::SanitizePathComponent(camera.name))
        .lexically_normal()
        .string();
}

void UpdateLiveStorage(const CamCfg& camera, const std::string& configPath) {
    CamStorageCfg entry{std::string(), camera.name, configPath};
    std::lock_guard<std::mutex> lock(storage_mtx);
    live_storage[camera.id] = std::move(entry);
}

void RemoveLiveStorage(int cameraId) {
    std::lock_guard<std::mutex> lock(storage_mtx);
    live_storage.erase(cameraId);
}
