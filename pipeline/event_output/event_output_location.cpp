#include "event_output_location.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/path_component.h"
#include "common/read_binary_file.h"
#include "common/replace_file.h"
#include "config/config.h"
#include "pipeline/local_time.h"
#include "storage_entries.h"

namespace fs = std::filesystem;

namespace {

// Per camera id, the event folder that last received a whole copy of the
// camera's configuration file in this run. Event-consumer thread only.
std::map<int, std::string> g_snapshot_dir;

CamStorageCfg StorageEntry(int camera_id) {
    std::lock_guard lock(storage_mtx);
    CamStorageCfg entry;
    for (const auto* table : {&live_storage, &filedet_storage}) {
        const auto it = table->find(camera_id);
        if (it != table->end()) entry = it->second;
    }
    return entry;
}

fs::path EventFolder(const OutputPath& out, double event_time) {
    const std::tm local = tw::LocalTime(event_time);
    const int year = local.tm_year + 1900;
    const int month = local.tm_mon + 1;
    const std::string y = fmt::format("{:04d}", year);
    const std::string ym = fmt::format("{:04d}{:02d}", year, month);
    const std::string ymd = fmt::format("{:04d}{:02d}{:02d}", year, month, local.tm_mday);
    const fs::path root(out.output_root);
    if (out.layout == "yyyymmdd_tree") return root / y / ym / ymd;
    if (out.layout == "custom" && !out.subdir_format.empty()) {
        std::string folder = ReplaceAll(out.subdir_format, "YYYYMMDD", ymd);
        folder = ReplaceAll(std::move(folder), "YYYYMM", ym);
        return root / ReplaceAll(std::move(folder), "YYYY", y);
    }
    if (out.layout == "flat") return root;
    return root / ymd;
}

// A copy that is there and not empty; a full disk leaves none at all, but an
// earlier version could leave an empty one.
bool HasSnapshot(const fs::path& copy) {
    std::error_code error;
    const std::uintmax_t bytes = fs::file_size(copy, error);
    return !error && bytes > 0;
}

// The copy is written under a temporary name and renamed into place, so that
// a full disk or a stop leaves a whole copy or none, and a folder counts as
// served only once it holds one: until then every event of the folder tries
// again. ReadBinaryFile reads only a regular file (or a link to one): a FIFO
// or a device under the configured path would block this thread.
void CopyConfigSnapshot(int camera_id, const OutputPath& out) {
    if (out.storage_config_path.empty()) return;
    const fs::path copy = fs::path(out.event_dir) / (out.safe_camera_name + ".config");
    const auto previous = g_snapshot_dir.find(camera_id);
    if (previous != g_snapshot_dir.end() && previous->second == out.event_dir && HasSnapshot(copy))
        return;
    const std::vector<std::uint8_t> bytes = tw::ReadBinaryFile(out.storage_config_path);
    if (bytes.empty()) return;
    // A failed copy is not logged: the event is saved all the same, and a
    // full disk would repeat the line at every event.
    if (tw::ReplaceFileContent(
            copy.string(),
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), nullptr))
        g_snapshot_dir[camera_id] = out.event_dir;
}

// The camera's names, output root and the layout in force, from its storage
// entry alone; the event folder is left empty. Touches no file.
OutputPath PlanOutputRoot(int camera_id, const Config& config, const CamStorageCfg& entry) {
    OutputPath out;
    out.storage_root = entry.outputRoot;
    out.storage_camera_name = entry.name;
    out.storage_config_path = entry.configPath;
    out.camera_name = !out.storage_camera_name.empty() ? out.storage_camera_name
                                                       : "cam" + std::to_string(camera_id);
    out.safe_camera_name = tw::SanitizePathComponent(out.camera_name);

    // Joining an absolute override gives the override itself.
    const fs::path root = fs::path(config.data) /
                          (out.storage_root.empty() ? out.safe_camera_name : out.storage_root);
    out.output_root = root.lexically_normal().string();

    out.layout = config.storage_layout.empty() ? kDefaultStorageLayout : config.storage_layout;
    out.subdir_format = config.storage_subdir_format;
    return out;
}

}  // namespace

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
    if (from.empty()) return text;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
    return text;
}

OutputPath ResolveOutputPath(int camera_id, double event_time, const Config& config) {
    OutputPath out = PlanOutputRoot(camera_id, config, StorageEntry(camera_id));
    out.event_dir = EventFolder(out, event_time).lexically_normal().string();
    if (!fs::exists(out.event_dir)) fs::create_directories(out.event_dir);
    if (!fs::exists(out.event_dir)) {
        spdlog::error("Fail to create dir : {}", out.event_dir);
        out.event_dir.clear();
        return out;
    }
    CopyConfigSnapshot(camera_id, out);
    return out;
}

std::unordered_map<int, CamStorageCfg> StorageEntries() {
    std::lock_guard lock(storage_mtx);
    std::unordered_map<int, CamStorageCfg> entries = live_storage;
    for (const auto& [camera_id, entry] : filedet_storage) entries[camera_id] = entry;
    return entries;
}

std::vector<std::string> EventSaveFolders(const Config& config) {
    std::vector<std::string> folders;
    const auto add = [&folders](const fs::path& folder) {
        std::string normal = folder.lexically_normal().string();
        if (!normal.empty()) folders.push_back(std::move(normal));
    };
    add(config.data);
    // Every date placeholder begins with "YYYY"; the folders before the
    // first one are the same for every date.
    fs::path fixed;
    if (config.storage_layout == "custom")
        for (const fs::path& part : fs::path(config.storage_subdir_format)) {
            if (part.string().find("YYYY") != std::string::npos) break;
            fixed /= part;
        }
    for (const CamCfg& camera : config.cameras) {
        const CamStorageCfg entry{"", camera.name, ""};
        const fs::path root = PlanOutputRoot(camera.id, config, entry).output_root;
        add(fixed.empty() ? root : root / fixed);
    }
    return folders;
}

std::vector<std::string> EventOutputFolders(int camera_id, double event_time, const Config& config,
                                            const std::unordered_map<int, CamStorageCfg>& entries) {
    std::vector<std::string> folders;
    const auto add = [&folders](const fs::path& folder) {
        std::string normal = folder.lexically_normal().string();
        if (!normal.empty()) folders.push_back(std::move(normal));
    };
    add(config.data);
    for (const auto& [id, entry] : entries) add(PlanOutputRoot(id, config, entry).output_root);
    const auto entry = entries.find(camera_id);
    try {
        add(EventFolder(PlanOutputRoot(camera_id, config,
                                       entry != entries.end() ? entry->second : CamStorageCfg()),
                        event_time));
    } catch (const std::runtime_error&) {
        // A time without a local date names no event folder; the roots remain.
    }
    return folders;
}
