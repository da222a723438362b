// Builds schema entries for the option tests.
#pragma once

#include <cstdint>
#include <string>

#include "plugin_host/plugin_option.h"

// Builds one PluginOption for a test schema, with the key doubling as label; trailing arguments
// default to 0 or empty text, so a plain entry needs just key, type and default.
inline PluginOption MakeOption(std::string key, std::uint32_t type, std::string default_json,
                               double min = 0.0, double max = 0.0, double step = 0.0,
                               std::string values_json = "", std::uint32_t flags = 0) {
    PluginOption option;
    // Copied here because the next line moves key away.
    option.key = key;
    option.label = std::move(key);
    option.type = type;
    option.default_json = std::move(default_json);
    option.min = min;
    option.max = max;
    option.step = step;
    option.values_json = std::move(values_json);
    option.flags = flags;
    return option;
}
