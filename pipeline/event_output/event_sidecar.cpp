/*
 * Builds an event's sidecar as a JSON value and writes or reads it under the event's stem. A new
 * event goes through Sidecar, while renumbering parses the existing file and replaces two entries;
 * both end in Write, which turns a failed write or dump into a log line and false. Both readers
 * parse without exceptions and check for an object before they use a key. The file is the only
 * state the calls share.
 */
#include "event_sidecar.h"

#include <spdlog/spdlog.h>

#include <cstddef>
#include <exception>
#include <iterator>
#include <nlohmann/json.hpp>

#include "common/read_binary_file.h"
#include "common/replace_file.h"

using nlohmann::json;

namespace {

// Box keys, in the order of the rectangle's members.
constexpr const char* kBoxKeys[] = {"left", "top", "right", "bottom"};

json Box(const Simd::Rectangle<long>& box) {
    // Same order as kBoxKeys, since the loop pairs them by index; BoxFromJson relies on that order
    // too.
    const long values[] = {box.left, box.top, box.right, box.bottom};
    json out = json::object();
    for (std::size_t i = 0; i < std::size(kBoxKeys); ++i) out[kBoxKeys[i]] = values[i];
    return out;
}

// Throws nlohmann's exceptions for a missing key or a value of another type.
Simd::Rectangle<long> BoxFromJson(const json& box) {
    long values[std::size(kBoxKeys)];
    for (std::size_t i = 0; i < std::size(kBoxKeys); ++i)
        values[i] = box.at(kBoxKeys[i]).get<long>();
    return {values[0], values[1], values[2], values[3]};
}

// The video path comes from the meteor, not the stem, because it is empty when no clip was
// written; the other paths are named without a check that their files exist.
json Files(const std::string& stem, const Simd::Motion::Meteor& meteor) {
    return {{"image", stem + kEventImageSuffix},
            {"net", stem + kEventNetSuffix},
            {"roi", stem + kEventRoiSuffix},
            {"video", meteor.video}};
}

bool Write(const std::string& stem, const json& sidecar, int* error_number = nullptr) {
    std::string reason;
    // Cleared before dump, which throws on text that is not UTF-8 before a write begins; the
    // caller then sees 0 and not the number of an earlier write.
    if (error_number != nullptr) *error_number = 0;
    try {
        if (tw::ReplaceFileContent(stem + kEventSidecarSuffix, sidecar.dump(4) + "\n", &reason,
                                   error_number))
            return true;
    } catch (const std::exception& e) {
        reason = e.what();
    }
    spdlog::error("Write json failed: {}", reason);
    return false;
}

json Sidecar(const std::string& stem, const Simd::Motion::Meteor& meteor,
             const ClassifyResult& result, const OutputPath& out, float det_conf) {
    // An unusable box is written as a default rectangle and an unclassified meteor gets time 0.0,
    // so the keys are there in either case.
    json yolo = {{"box", Box(result.box_valid ? result.box : Simd::Rectangle<long>())},
                 {"conf", static_cast<double>(result.conf)},
                 {"label", result.label},
                 {"time", result.label == YoloLabelNotClassified ? 0.0 : meteor.eventTime}};
    // The json type sorts object keys itself, so the order here does not decide the order in the
    // file.
    return {{"camera_id", meteor.camid},
            {"camera_name", out.camera_name},
            {"det_conf", static_cast<double>(det_conf)},
            {"duration", meteor.duration},
            {"event_id", meteor.id},
            {"event_time", meteor.eventTime},
            {"files", Files(stem, meteor)},
            {"layout", out.layout.empty() ? kDefaultStorageLayout : out.layout},
            {"magnitude", meteor.magnitude},
            {"output_root", out.output_root},
            {"pixel_speed", meteor.pixelSpeed},
            {"rect", Box(meteor.box)},
            {"speed", meteor.speed},
            {"yolo", std::move(yolo)}};
}

}  // namespace

bool WriteEventSidecar(const std::string& stem, const Simd::Motion::Meteor& meteor,
                       const ClassifyResult& result, const OutputPath& out, float det_conf,
                       int* error_number) {
    return Write(stem, Sidecar(stem, meteor, result, out, det_conf), error_number);
}

bool RenumberEventSidecar(const std::string& stem, const Simd::Motion::Meteor& meteor) {
    // The sidecar must already lie at the new stem, where it is read and rewritten. Broken text
    // parses to a discarded value, which is_object refuses.
    json sidecar = json::parse(tw::ReadBinaryFile(stem + kEventSidecarSuffix), nullptr, false);
    if (!sidecar.is_object()) {
        spdlog::error("Write json failed: {}{} is not an event's sidecar", stem,
                      kEventSidecarSuffix);
        return false;
    }
    sidecar["event_id"] = meteor.id;
    sidecar["files"] = Files(stem, meteor);
    return Write(stem, sidecar);
}

std::optional<EventSidecarFacts> ReadEventSidecar(const std::string& stem) {
    const json sidecar =
        json::parse(tw::ReadBinaryFile(stem + kEventSidecarSuffix), nullptr, false);
    if (!sidecar.is_object()) return std::nullopt;
    // at throws on a missing key and get on a wrong type, so the caller gets all the facts or
    // none.
    try {
        EventSidecarFacts facts;
        facts.event_id = sidecar.at("event_id").get<std::int32_t>();
        const json& files = sidecar.at("files");
        facts.image = files.at("image").get<std::string>();
        facts.video = files.at("video").get<std::string>();
        facts.rect = BoxFromJson(sidecar.at("rect"));
        facts.det_conf = sidecar.at("det_conf").get<double>();
        return facts;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}
