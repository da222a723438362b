/*
 * Turns an open options text into the exposure and gain wishes and into a yes or no on the
 * "format" member. Both public functions parse the text anew and keep no state, so they can be
 * called in any order. Bad input is not reported as an error: it only leaves defaults in place or
 * gives false.
 */
#include "camera_control_options.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace tw {
namespace {

// The options as a JSON object; anything else reads as an empty object, so
// every wish keeps its default.
nlohmann::json ParseObject(const char* text) {
    if (text == nullptr) return nlohmann::json::object();
    // The last argument turns exceptions off: malformed text gives a discarded value, which is not
    // an object and so ends up as the empty one.
    nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    return parsed.is_object() ? parsed : nlohmann::json::object();
}

void ReadBoolean(const nlohmann::json& options, const char* key, bool& value, bool& present) {
    const auto member = options.find(key);
    if (member == options.end() || !member->is_boolean()) return;
    value = member->get<bool>();
    present = true;
}

void ReadNumber(const nlohmann::json& options, const char* key, double& value, bool& present) {
    const auto member = options.find(key);
    // The kind is checked first because get would throw on a mismatch. Whole numbers pass too, so
    // 20 reads as 20.0.
    if (member == options.end() || !member->is_number()) return;
    const double number = member->get<double>();
    if (!std::isfinite(number)) return;
    value = number;
    present = true;
}

}  // namespace

CameraControlOptions ParseCameraControlOptions(const char* text) {
    const nlohmann::json options = ParseObject(text);
    CameraControlOptions parsed;
    ReadBoolean(options, "exposure_auto", parsed.exposure_auto, parsed.exposure_auto_present);
    ReadNumber(options, "exposure_ms", parsed.exposure_ms, parsed.exposure_ms_present);
    ReadBoolean(options, "gain_auto", parsed.gain_auto, parsed.gain_auto_present);
    ReadNumber(options, "gain", parsed.gain, parsed.gain_present);
    return parsed;
}

bool OptionsAskForMjpeg(const char* text) {
    const nlohmann::json options = ParseObject(text);
    const auto format = options.find("format");
    return format != options.end() && format->is_string() && format->get<std::string>() == "MJPEG";
}

}  // namespace tw
