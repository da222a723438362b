#include "event_sidecar.h"

#include <spdlog/spdlog.h>

#include <exception>
#include <nlohmann/json.hpp>

#include "common/replace_file.h"

using nlohmann::json;

namespace {

json Box(const Simd::Rectangle<long>& box) {
    return {{"bottom", box.bottom}, {"left", box.left}, {"right", box.right}, {"top", box.top}};
}

json Sidecar(const std::string& stem, const Simd::Motion::Meteor& meteor,
             const ClassifyResult& result, const OutputPath& out, float det_conf) {
    json yolo = {{"box", Box(result.box_valid ? result.box : Simd::Rectangle<long>())},
                 {"conf", static_cast<double>(result.conf)},
                 {"label", result.label},
                 {"time", result.label == YoloLabelNotClassified ? 0.0 : meteor.eventTime}};
    json files = {{"image", stem + kEventImageSuffix},
                  {"net", stem + kEventNetSuffix},
                  {"roi", stem + kEventRoiSuffix},
                  {"video", meteor.video}};
    return {{"camera_id", meteor.camid},
            {"camera_name", out.camera_name},
            {"det_conf", static_cast<double>(det_conf)},
            {"duration", meteor.duration},
            {"event_id", meteor.id},
            {"event_time", meteor.eventTime},
            {"files", std::move(files)},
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
                       const ClassifyResult& result, const OutputPath& out, float det_conf) {
    std::string reason;
    try {
        const std::string text = Sidecar(stem, meteor, result, out, det_conf).dump(4) + "\n";
        if (tw::ReplaceFileContent(stem + kEventSidecarSuffix, text, &reason)) return true;
    } catch (const std::exception& e) {
        reason = e.what();
    }
    spdlog::error("Write json failed: {}", reason);
    return false;
}
