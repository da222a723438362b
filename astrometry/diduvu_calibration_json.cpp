/*
 * Turns pointing and distortion models into JSON and back, driven in both directions by the key
 * tables of the header, so a key added to a table is written and read alike. The builders
 * normalise a copy and leave the caller's model alone; the loaders write into the caller's model
 * and normalise it there as their last step. The parameter text of a calibration row joins both
 * objects and repeats the distortion's type and main coefficients at the top level. Its reader
 * prefers the distortion object and falls back to those top-level members. Loader errors are
 * thrown to direct callers, but the text reader swallows them.
 */
#include "diduvu_calibration_json.h"

#include <cmath>
#include <limits>
#include <utility>

#include "diduvu_distortion.h"
#include "diduvu_projection.h"

using nlohmann::json;

namespace {

// The members of an object; the library's type error when `value` is none.
const json::object_t& AsObject(const json& value) {
    return value.get_ref<const json::object_t&>();
}

// Any JSON number, truncated toward zero and held to the int32 range; the
// library's type error for anything else.
std::int32_t ReadInt32(const json& value) {
    // Both limits are exact as doubles, and clamping comes before the cast because casting an
    // out-of-range double is undefined. So 2.9 gives 2, -2.9 gives -2 and 3e9 gives 2147483647.
    constexpr double kLow = std::numeric_limits<std::int32_t>::min();
    constexpr double kHigh = std::numeric_limits<std::int32_t>::max();
    const double truncated = std::trunc(value.get<double>());
    return static_cast<std::int32_t>(truncated < kLow ? kLow
                                                      : (truncated > kHigh ? kHigh : truncated));
}

DistortionModel NormalizedCopy(const DistortionModel& model) {
    DistortionModel copy = model;
    NormalizeDistortionModel(copy, 0.0, 0.0);
    return copy;
}

// Expects a model that is already normalised, which lets BuildCalibrationParamsJson normalise once
// and use the result twice.
json DistortionObject(const DistortionModel& normalized) {
    json out = json::object();
    out["type"] = normalized.type;
    for (const auto& [key, list] : kDistortionJsonLists) out[key] = normalized.*list;
    for (const auto& [key, flag] : kDistortionJsonFlags) out[key] = normalized.*flag;
    return out;
}

}  // namespace

json BuildPointingJson(const PlatePointingModel& model) {
    PlatePointingModel copy = model;
    NormalizePointingModel(copy, nullptr, 0.0, 0.0, nullptr);
    json out = json::object();
    for (const auto& [key, field] : kPointingJsonFields) out[key] = copy.*field;
    return out;
}

json BuildDistortionJson(const DistortionModel& model) {
    return DistortionObject(NormalizedCopy(model));
}

void LoadPointingFromJson(PlatePointingModel& model, const json& value,
                          const ProjectionContext* ctx, double cx, double cy,
                          const DistortionModel* distortion) {
    // A value that is no object throws here, before any field has changed.
    const json::object_t& object = AsObject(value);
    // The table's order, not the text's, decides what has changed when a member throws: a bad
    // "roll_rad" leaves ra0_rad and dec0_rad new but scale_x old.
    for (const auto& [key, field] : kPointingJsonFields) {
        const auto member = object.find(key);
        if (member != object.end()) model.*field = member->second.get<double>();
    }
    NormalizePointingModel(model, ctx, cx, cy, distortion);
}

void LoadDistortionFromJson(DistortionModel& model, const json& value) {
    const json::object_t& object = AsObject(value);
    const auto type = object.find("type");
    model.type = type == object.end() ? DistortionNone : ReadInt32(type->second);
    for (const auto& [key, flag] : kDistortionJsonFlags) {
        const auto member = object.find(key);
        if (member != object.end()) model.*flag = member->second.get<bool>();
    }
    // Lists come after the type and flags, so a malformed flag leaves every old list in place.
    // Clearing an absent list keeps coefficients of the previous model from being combined with
    // the new type.
    for (const auto& [key, list] : kDistortionJsonLists) {
        const auto member = object.find(key);
        if (member == object.end()) {
            (model.*list).clear();
        } else {
            model.*list = member->second.get<std::vector<double>>();
        }
    }
    NormalizeDistortionModel(model, 0.0, 0.0);
}

std::string BuildCalibrationParamsJson(const PlatePointingModel& pointing,
                                       const DistortionModel& distortion) {
    // One normalised copy feeds both the object and the top-level members, so the two forms cannot
    // disagree.
    const DistortionModel normalized = NormalizedCopy(distortion);
    json root = json::object();
    root["pointing"] = BuildPointingJson(pointing);
    root["distortion"] = DistortionObject(normalized);
    root["distortion_type"] = normalized.type;
    root["distortion_params"] = normalized.params;
    return root.dump();
}

void ReadCalibrationParamsJson(const std::string& text, PlatePointingModel& pointing,
                               DistortionModel& distortion) {
    // With exceptions switched off, a syntax error or an empty text yields a discarded value
    // instead of a throw.
    const json root = json::parse(text, nullptr, false);
    if (root.is_discarded()) return;
    try {
        if (root.is_object()) {
            const auto stored_pointing = root.find("pointing");
            // Checking the kind first means that a "pointing" of null is passed over and the
            // distortion is still read, where the loader would have thrown.
            if (stored_pointing != root.end() && stored_pointing->is_object()) {
                LoadPointingFromJson(pointing, *stored_pointing, nullptr, 0.0, 0.0, nullptr);
            }
            const auto stored_distortion = root.find("distortion");
            if (stored_distortion != root.end() && stored_distortion->is_object()) {
                LoadDistortionFromJson(distortion, *stored_distortion);
                return;
            }
        }
        // The older form, also for rows written before the distortion object.
        const json::object_t& object = AsObject(root);
        // A text with neither top-level member still sets the type to DistortionNone and empties
        // params; the other lists and the flags enter the normalisation as they were. If the root
        // is no object, AsObject has already thrown and nothing changes.
        const auto type = object.find("distortion_type");
        distortion.type = type == object.end() ? DistortionNone : ReadInt32(type->second);
        const auto params = object.find("distortion_params");
        distortion.params = params == object.end() ? std::vector<double>{}
                                                   : params->second.get<std::vector<double>>();
        NormalizeDistortionModel(distortion, 0.0, 0.0);
    } catch (const json::exception&) {
        // A malformed member ends the reading; what was read before it stays.
    }
}

std::string CalibrationModelName(int distortionType) {
    // The name only labels the row: SolutionFromCalibrationRow takes the type from the parameter
    // text and does not read the name back.
    switch (distortionType) {
        case DistortionRadial3:
            return "radial3";
        case DistortionRadial5:
            return "radial5";
        case DistortionPoly3Radial:
            return "poly3+radial";
        case DistortionPoly3Radial3:
            return "poly3+radial3";
        case DistortionPoly3Radial5:
            return "poly3+radial5";
        default:
            return "pointing_only";
    }
}
