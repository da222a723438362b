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
#include "camera_value_ranges.h"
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
    json object = json::object();
    VisitStationKeys(station,
                     [&object](const char* key, const auto& member) { object[key] = member; });
    return object;
}

std::string ErrnoText(const char* what, int error_number) {
    return std::string(what) + ": " + std::strerror(error_number);
}

// Why the file could not carry a value of the record as it is, naming the
// value as in the file; empty when it can carry them all. JSON has no NaN or
// infinity (the library would write null), and a value outside its range
// (camera_value_ranges.h) would be refused or changed by the next load. The
// recalibration values are written normalised, which already brings them
// into range.
std::string UnwritableValue(const CamCfg& camera, const StationCfg& station) {
    std::string problem;
    const auto check = [&problem](const std::string& name, const auto& member) {
        using Member = std::decay_t<decltype(member)>;
        if constexpr (std::is_arithmetic_v<Member> && !std::is_same_v<Member, bool>) {
            if (!problem.empty()) return;
            if (!std::isfinite(static_cast<double>(member))) {
                problem = "camera config value " + name + " is not a finite number";
            } else if (const CameraValueRange* range = FindCameraValueRange(name);
                       range != nullptr &&
                       !WithinCameraValueRange(*range, static_cast<double>(member))) {
                problem =
                    "camera config value " + name + " is out of range: " + json(member).dump();
            }
        }
    };
    VisitCameraSettingKeys(camera, [&](const char* key, const auto& member) {
        check(std::string("camera.") + key, member);
    });
    VisitStationKeys(station, [&](const char* key, const auto& member) {
        check(std::string("station.") + key, member);
    });
    return problem;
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

// A JSON number as a `Member` would hold it, kept as a double: a whole
// number's fraction cut toward zero, a float's precision. It may lie beyond
// what the type holds.
template <typename Member>
double AsHeldBy(double v) {
    if constexpr (std::is_integral_v<Member>) {
        return std::trunc(v);
    } else if constexpr (std::is_same_v<Member, float>) {
        if (std::fabs(v) > static_cast<double>(std::numeric_limits<float>::max())) return v;
        return static_cast<double>(static_cast<float>(v));
    } else {
        return v;
    }
}

// The value's range first, where it has one of its own
// (camera_value_ranges.h): a number beyond it is taken as the edge it lies
// beyond or refused, by that edge's rule, before its type is asked (a
// frame rate of -1e12 is not set, as 0 is, though no int32 holds it); then
// ReadTypedValue. A refused value is not stored.
template <typename Member>
void ReadValue(const json& value, const std::string& name, OutOfRange policy, Member& member) {
    if constexpr (std::is_arithmetic_v<Member> && !std::is_same_v<Member, bool>) {
        const CameraValueRange* range = FindCameraValueRange(name);
        if (range != nullptr && value.is_number()) {
            const double v = AsHeldBy<Member>(value.get<double>());
            if (!WithinCameraValueRange(*range, v)) {
                if (BeyondRangeRule(*range, v) == BeyondRange::kRefuse) RefuseValue(name, value);
                member = static_cast<Member>(v < range->lowest ? range->lowest : range->highest);
                return;
            }
        }
    }
    ReadTypedValue(value, name, policy, member);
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
    VisitStationKeys(station, ReadInto(RequireObject(root.at("station"), "name"), "station"));
}

}  // namespace

bool SaveCameraConfigFile(const CamCfg& camera, const StationCfg& station, const std::string& path,
                          std::string* err) {
    try {
        if (const std::string problem = UnwritableValue(camera, station); !problem.empty()) {
            SetError(err, problem);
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

void TakeFileOnlyMembers(const CamCfg& file, CamCfg& camera) {
    camera.width = file.width;
    camera.height = file.height;
    camera.fps = file.fps;
    camera.format = file.format;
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
