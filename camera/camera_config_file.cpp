#include "camera_config_file.h"

#include <exception>
#include <fstream>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "camera_config_keys.h"
#include "plugin_host/plugin_options.h"
#include "replace_file.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

void SetError(std::string* err, const std::string& text) {
    if (err != nullptr) *err = text;
}

json CameraObject(const CamCfg& camera, const fs::path& folder) {
    json object = json::object();
    const auto put = [&object](const char* key, const auto& member) { object[key] = member; };
    VisitCameraHeadKeys(camera, put);
    object["resolution"] = {{"width", camera.width}, {"height", camera.height}};
    VisitCameraSettingKeys(camera, put);

    CamCfg normalised = camera;
    NormalizeAutoRecalibrationSettings(normalised);
    json recalibration = json::object();
    VisitAutoRecalibrationKeys(normalised, [&recalibration](const char* key, const auto& member) {
        recalibration[key] = member;
    });
    object["auto_recalibration"] = std::move(recalibration);

    VisitCameraPathKeys(camera, [&](const char* key, const std::string& member) {
        object[key] = MakePathRelative(folder, member);
    });
    VisitCameraOptionKeys(camera, [&object](const char* key, const std::string& member) {
        object[key] = NormalizePluginOptionsJson(member);
    });
    return object;
}

json StationObject(const StationCfg& station) {
    return {{"name", station.name},
            {"longitude", station.longitude},
            {"latitude", station.latitude},
            {"altitude_m", station.altitude},
            {"utc_offset", station.utcoffset}};
}

// Reading a key of a value that is not an object throws the library's type
// error, which is the failure wanted for a misshapen section.
const json& RequireObject(const json& value, const char* first_key) {
    if (!value.is_object()) static_cast<void>(value.at(first_key));
    return value;
}

auto ReadInto(const json& object) {
    return [&object](const char* key, auto& member) {
        const auto it = object.find(key);
        if (it != object.end()) member = it->template get<std::decay_t<decltype(member)>>();
    };
}

void ReadCamera(const json& root, const fs::path& folder, CamCfg& camera) {
    const json& object = RequireObject(root.at("camera"), "name");
    const auto read = ReadInto(object);
    VisitCameraHeadKeys(camera, read);
    if (const auto it = object.find("resolution"); it != object.end()) {
        const auto read_size = ReadInto(RequireObject(*it, "width"));
        read_size("width", camera.width);
        read_size("height", camera.height);
    }
    VisitCameraSettingKeys(camera, read);
    if (const auto it = object.find("auto_recalibration"); it != object.end() && it->is_object())
        VisitAutoRecalibrationKeys(camera, ReadInto(*it));
    VisitCameraPathKeys(camera, [&](const char* key, std::string& member) {
        if (const auto it = object.find(key); it != object.end())
            member = ResolvePathRelative(folder, it->get<std::string>());
    });
    VisitCameraOptionKeys(camera, read);
}

void ReadStation(const json& root, StationCfg& station) {
    const json& object = RequireObject(root.at("station"), "name");
    const auto read = ReadInto(object);
    read("name", station.name);
    read("longitude", station.longitude);
    read("latitude", station.latitude);
    read("altitude_m", station.altitude);
    read("utc_offset", station.utcoffset);
}

}  // namespace

bool SaveCameraConfigFile(const CamCfg& camera, const StationCfg& station, const std::string& path,
                          std::string* err) {
    try {
        const fs::path folder = fs::path(path).parent_path();
        json root = json::object();
        root["camera"] = CameraObject(camera, folder);
        root["schema_version"] = 1;
        root["station"] = StationObject(station);
        return tw::ReplaceFileContent(path, root.dump(4) + "\n", err);
    } catch (const std::exception& e) {
        SetError(err, e.what());
        return false;
    }
}

bool LoadCameraConfigFile(const std::string& path, CamCfg& camera, StationCfg* station,
                          bool loadStation, std::string* err) {
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            SetError(err, "open failed");
            return false;
        }
        // One value is read; whatever follows it is not looked at.
        json root;
        in >> root;
        const fs::path folder = fs::path(path).parent_path();
        if (root.is_object() && root.contains("camera")) ReadCamera(root, folder, camera);
        NormalizeCameraConfig(camera);
        if (loadStation && station != nullptr && root.is_object() && root.contains("station"))
            ReadStation(root, *station);
        return true;
    } catch (const std::exception& e) {
        SetError(err, e.what());
        return false;
    }
}

std::string MakePathRelative(const fs::path& folder, const fs::path& p) {
    if (folder.empty() || p.empty()) return p.string();
    const fs::path normal_folder = folder.lexically_normal();
    const fs::path normal_path = p.lexically_normal();
    auto path_it = normal_path.begin();
    for (const fs::path& element : normal_folder) {
        if (path_it == normal_path.end() || *path_it != element) return p.string();
        ++path_it;
    }
    return p.lexically_relative(folder).string();
}

std::string ResolvePathRelative(const fs::path& folder, const std::string& value) {
    if (value.empty()) return {};
    const fs::path stored(value);
    if (stored.has_root_directory()) return stored.lexically_normal().string();
    return (folder / stored).lexically_normal().string();
}
