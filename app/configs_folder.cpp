/*
 * Maps camera names to files in the configs folder, reads those files at start-up, writes and
 * retires single ones, and keeps the live-storage table. MakeConfigPath is the shared rule from
 * name to file, so writing and retiring agree on which file belongs to a camera. Loading instead
 * takes the name from inside each file. File system failures are mostly collected in error codes
 * and logged, so a bad file does not stop the rest.
 */
#include "configs_folder.h"

#include <spdlog/spdlog.h>

#include <algorithm>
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
    // A folder that could not be created shows up later, when a file in it is listed or written.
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

std::vector<LoadedCameraConfig> LoadCameraConfigsFromDir(
    std::unordered_map<std::string, std::string>& pathsByName) {
    pathsByName.clear();
    std::vector<LoadedCameraConfig> cameras;
    const fs::path folder = GetConfigsDir();
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return cameras;

    fs::directory_iterator it(folder, ec);
    if (ec) {
        spdlog::warn("Camera configs listing failed {}: {}", folder.string(), ec.message());
        return cameras;
    }
    // increment reports a failure through `ec` instead of throwing; the warning after the loop
    // then tells it, and the cameras read so far are kept.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::directory_entry& entry = *it;
        // Separate from `ec`, so that a file whose type cannot be read does not end the whole
        // listing.
        std::error_code type_error;
        // The import runs at start-up, before any save of this run.
        if (IsOrphanedSaveFile(entry.path().filename().string()) &&
            entry.is_regular_file(type_error) && !entry.is_symlink(type_error)) {
            std::error_code remove_error;
            if (fs::remove(entry.path(), remove_error))
                spdlog::info("Removed unfinished camera config save {}", entry.path().string());
            // Also skips a leftover that could not be removed; a symbolic link of such a name is
            // not deleted.
            continue;
        }
        // The extension is the part from the last dot, so "North.config" passes and
        // "North.config.bak" does not.
        if (!entry.is_regular_file(type_error) || entry.path().extension() != ".config") continue;

        const std::string path = entry.path().string();
        CamCfg camera;
        std::string error;
        if (!LoadCameraConfigFile(path, camera, nullptr, false, &error)) {
            spdlog::warn("Load camera config failed {}: {}", path, error);
            continue;
        }
        // Must come before the move below, which may empty camera.name. A camera without a name is
        // still returned but gets no entry in the map.
        if (!camera.name.empty()) pathsByName[camera.name] = path;
        cameras.push_back({path, std::move(camera)});
    }
    if (ec) spdlog::warn("Camera configs listing failed {}: {}", folder.string(), ec.message());
    return cameras;
}

bool WriteOwnCameraConfig(const CamCfg& camera, const StationCfg& station) {
    const std::string path = MakeConfigPath(camera.name);
    std::string error;
    if (SaveCameraConfigFile(camera, station, path, &error)) return true;
    spdlog::error(
        "Camera '{}': its config file {} cannot be written ({}); its frame size, frame rate and "
        "format will not be kept after a restart",
        camera.name, path, error);
    return false;
}

void RetireOwnCameraConfig(const std::string& name) {
    // If a listed camera still has this name, the file is that camera's and stays.
    if (std::any_of(cfg.cameras.begin(), cfg.cameras.end(),
                    [&name](const CamCfg& camera) { return camera.name == name; }))
        return;
    const fs::path own = MakeConfigPath(name);
    std::error_code error;
    if (!fs::is_regular_file(own, error)) return;
    CamCfg held;
    // A file that cannot be read, or holds another camera, is not this
    // camera's to move.
    if (!LoadCameraConfigFile(own.string(), held, nullptr, false, nullptr) || held.name != name)
        return;
    const fs::path folder = own.parent_path() / "retired";
    // `error` is carried through the next steps: a failure here skips the search and the rename
    // and ends in the one log line below.
    fs::create_directories(folder, error);
    fs::path target = folder / own.filename();
    // Looks for a free name, because a rename may replace an existing file: with "North.config"
    // already retired, the next ones become "North.2.config" and "North.3.config".
    for (int n = 2; !error && fs::exists(target, error); ++n)
        target = folder / (own.stem().string() + "." + std::to_string(n) + ".config");
    if (!error) fs::rename(own, target, error);
    if (error) {
        spdlog::error("Camera '{}': its config file {} cannot be moved to {}: {}", name,
                      own.string(), folder.string(), error.message());
        return;
    }
    spdlog::info("Camera '{}': its config file {} is kept as {}", name, own.string(),
                 target.string());
}

std::string ResolveOutputRootForCam(const CamCfg& camera) {
    // Normal form drops "." parts and resolves "..": "data/./out" with a camera folder "North"
    // gives "data/out/North".
    return (fs::path(cfg.data) / tw::SanitizePathComponent(camera.name))
        .lexically_normal()
        .string();
}

void UpdateLiveStorage(const CamCfg& camera, const std::string& configPath) {
    // Built before the lock is taken, so the strings are copied outside it and the lock covers
    // just the move into the table.
    CamStorageCfg entry{std::string(), camera.name, configPath};
    std::lock_guard<std::mutex> lock(storage_mtx);
    live_storage[camera.id] = std::move(entry);
}

void RemoveLiveStorage(int cameraId) {
    std::lock_guard<std::mutex> lock(storage_mtx);
    // Erasing an id without an entry does nothing, so a repeated removal does no harm.
    live_storage.erase(cameraId);
}
