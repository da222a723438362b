#pragma once

// Stand-in for the plug-in host's option-text normaliser until that
// subsystem provides it.

#include <nlohmann/json.hpp>
#include <string>

// The compact text (keys in ascending byte order, no whitespace, UTF-8 not
// escaped) of the JSON object the text holds; "{}" for an empty text, text
// that is not JSON, or JSON whose top level is not an object. Never fails.
inline std::string NormalizePluginOptionsJson(const std::string& text) {
    if (text.empty()) return "{}";
    nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (!value.is_object()) return "{}";
    try {
        return value.dump();
    } catch (const nlohmann::json::exception&) {
        return "{}";
    }
}
