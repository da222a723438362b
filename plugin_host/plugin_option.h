// The host's copy of one option of a plug-in's schema. A schema is a
// std::vector<PluginOption> in the plug-in's order, which is also the order of
// validation, default completion and editor rows.
#pragma once

#include <cstdint>
#include <string>

#include "plugin_host/plugin_api/plugin_abi.h"

struct PluginOption {
    std::string key;
    std::string label;  // empty: the key serves as caption
    std::uint32_t type = PLUGIN_OPTION_TEXT;
    std::string default_json;
    double min = 0.0;
    double max = 0.0;
    double step = 0.0;
    std::string values_json;
    std::uint32_t flags = 0;
};
