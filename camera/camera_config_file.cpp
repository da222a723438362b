#include "camera_config_file.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <type_traits>

#include "camera_config_keys.h"
#include "common/replace_file.h"
#include "plugin_host/plugin_options.h"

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

std::string ErrnoText(const char* what, int error_number) {
    return std::string(what) + ": " + std::strerror(error_number);
}

// The first floating-point value that a file cannot carry (JSON has no NaN or
// infinity, and the library would write null), named as in the file; empty
// when there is none. The recalibration values are written normalised, which
// already replaces such values.
std::string FirstNonFiniteValue(const CamCfg& camera, const StationCfg& station) {
    std::string found;
    const auto check = [&found](const std::string& name, const auto& member) {
        if constexpr (std::is_floating_point_v<std::decay_t<decltype(member)>>) {
            if (found.empty() && !std::isfinite(member)) found = name;
        }
    };
    VisitCameraSettingKeys(camera, [&](const char* key, const auto& member) {
        check(std::string("camera.") + key, member);
    });
    check("station.longitude", station.longitude);
    check("station.latitude", station.latitude);
    check("station.altitude_m", station.altitude);
    check("station.utc_offset", station.utcoffset);
    return found;
}

// Reading a key of a value that is not an object throws the library's type
// error, which is the failure wanted for a misshapen section.
const json& RequireObject(const json& value, const char* first_key) {
    if (!value.is_object()) static_cast<void>(value.at(first_key));
    return value;
}

// What to do with a number beyond the range of the member's type: refuse the
// file, or take the nearest value the type holds where normalisation brings
// the member into a range of its own afterwards.
enum class OutOfRange { kRefuse, kSaturate };

// The integer part of a JSON number when it fits `Integer`; none otherwise.
template <typename Integer>
std::optional<Integer> IntegerValue(const json& value) {
    using Limits = std::numeric_limits<Integer>;
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(Limits::max())) return std::nullopt;
        return static_cast<Integer>(v);
    }
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v < static_cast<std::int64_t>(Limits::min()) ||
            v > static_cast<std::int64_t>(Limits::max()))
            return std::nullopt;
        return static_cast<Integer>(v);
    }
    // Fractions are cut toward zero; converting a double outside the target's
    // range would be undefined, so the range is checked on the double first.
    const double v = std::trunc(value.get<double>());
    if (!(v >= static_cast<double>(Limits::min()) && v <= static_cast<double>(Limits::max())))
        return std::nullopt;
    return static_cast<Integer>(v);
}

[[noreturn]] void RefuseValue(const std::string& name, const json& value) {
    throw std::out_of_range("camera config value " + name + " is out of range: " + value.dump());
}

// Values that their members' types hold but no camera or station can have,
// refused like those beyond the type. A buffer time of 0 or less keeps no
// frame; above `kMaxBufferTimeS` the detector's frame buffer is long full.
constexpr double kMaxCameraFps = 1000.0;
constexpr double kMaxBufferTimeS = 3600.0;
struct ValueRange {
    std::string_view name;
    double lowest;
    double highest;
    bool lowest_excluded = false;
};
constexpr ValueRange kValueRanges[] = {
    {"camera.fps", 1.0, kMaxCameraFps},
    {"camera.objects_limit", 1.0, std::numeric_limits<std::int32_t>::max()},
    {"camera.buffer_time", 0.0, kMaxBufferTimeS, true},
    {"station.latitude", -kMaxStationLatitudeDeg, kMaxStationLatitudeDeg},
    {"station.longitude", -kMaxStationLongitudeDeg, kMaxStationLongitudeDeg},
    {"station.utc_offset", -kMaxStationUtcOffsetHours, kMaxStationUtcOffsetHours},
};

bool WithinRangeOf(const std::string& name, double value) {
    for (const ValueRange& range : kValueRanges) {
        if (range.name != name) continue;
        const bool above = range.lowest_excluded ? value > range.lowest : value >= range.lowest;
        return above && value <= range.highest;
    }
    return true;
}

// A camera name becomes a file name ("<name>.config", a leading '_' for the
// names of devices, and while it is written the temporary name beside it),
// which the file system holds to 255 bytes. Throws for a longer name, without
// repeating it.
void CheckCameraNameLength(const std::string& name) {
    constexpr std::size_t kMaxFileNameBytes = 255;
    constexpr std::size_t kMaxNameBytes =
        kMaxFileNameBytes - 1 - std::string_view(".config").size() - tw::kMaxTemporarySuffixBytes;
    if (name.size() > kMaxNameBytes)
        throw std::length_error(
            "camera config value camera.name is too long: " + std::to_string(name.size()) +
            " bytes, at most " + std::to_string(kMaxNameBytes));
}

// Stores one present value in its member. Values of the wrong JSON type fail
// with the library's type error.
template <typename Member>
void ReadTypedValue(const json& value, const std::string& name, OutOfRange policy, Member& member) {
    if constexpr (std::is_integral_v<Member> && !std::is_same_v<Member, bool>) {
        if (!value.is_number()) {
            member = value.get<Member>();
            return;
        }
        if (const auto v = IntegerValue<Member>(value)) {
            member = *v;
        } else if (policy == OutOfRange::kSaturate) {
            const bool below =
                value.is_number_float() ? value.get<double>() < 0.0 : !value.is_number_unsigned();
            member =
                below ? std::numeric_limits<Member>::min() : std::numeric_limits<Member>::max();
        } else {
            RefuseValue(name, value);
        }
    } else if constexpr (std::is_same_v<Member, float>) {
        const double v = value.get<double>();
        if (std::fabs(v) > std::numeric_limits<float>::max()) RefuseValue(name, value);
        member = static_cast<float>(v);
    } else {
        if (name == "camera.name" && value.is_string())
            CheckCameraNameLength(value.get_ref<const std::string&>());
        member = value.get<Member>();
    }
}

// ReadTypedValue, then the value's range where it has one of its own; a value
// out of it is not stored.
template <typename Member>
void ReadValue(const json& value, const std::string& name, OutOfRange policy, Member& member) {
    if constexpr (std::is_arithmetic_v<Member> && !std::is_same_v<Member, bool>) {
        Member read = member;
        ReadTypedValue(value, name, policy, read);
        if (!WithinRangeOf(name, static_cast<double>(read))) RefuseValue(name, value);
        member = read;
    } else {
        ReadTypedValue(value, name, policy, member);
    }
}

// A reader of the keys of one object; `section` names the object in messages.
auto ReadInto(const json& object, std::string section, OutOfRange policy = OutOfRange::kRefuse) {
    return [&object, section = std::move(section), policy](const char* key, auto& member) {
        const auto it = object.find(key);
        if (it != object.end()) ReadValue(*it, section + "." + key, policy, member);
    };
}

void ReadCamera(const json& root, const fs::path& folder, CamCfg& camera) {
    const json& object = RequireObject(root.at("camera"), "name");
    const auto read = ReadInto(object, "camera");
    VisitCameraHeadKeys(camera, read);
    if (const auto it = object.find("resolution"); it != object.end()) {
        const auto read_size = ReadInto(RequireObject(*it, "width"), "camera.resolution");
        read_size("width", camera.width);
        read_size("height", camera.height);
    }
    VisitCameraSettingKeys(camera, read);
    if (const auto it = object.find("auto_recalibration"); it != object.end() && it->is_object())
        VisitAutoRecalibrationKeys(
            camera, ReadInto(*it, "camera.auto_recalibration", OutOfRange::kSaturate));
    VisitCameraPathKeys(camera, [&](const char* key, std::string& member) {
        if (const auto it = object.find(key); it != object.end())
            member = ResolvePathRelative(folder, it->get<std::string>());
    });
    VisitCameraOptionKeys(camera, read);
}

void ReadStation(const json& root, StationCfg& station) {
    const json& object = RequireObject(root.at("station"), "name");
    const auto read = ReadInto(object, "station");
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
        if (const std::string bad = FirstNonFiniteValue(camera, station); !bad.empty()) {
            SetError(err, "camera config value " + bad + " is not a finite number");
            return false;
        }
        CheckCameraNameLength(camera.name);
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
            SetError(err, ErrnoText("open failed", errno));
            return false;
        }
        // One value is read; whatever follows it is not looked at.
        json root;
        in >> root;
        // Anything but an object holds no camera; taken as one, it would add
        // a nameless default camera at every start.
        if (!root.is_object()) {
            SetError(err,
                     std::string("camera config is not a JSON object but ") + root.type_name());
            return false;
        }
        const fs::path folder = fs::path(path).parent_path();
        if (root.contains("camera")) ReadCamera(root, folder, camera);
        NormalizeCameraConfig(camera);
        if (loadStation && station != nullptr && root.contains("station"))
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
