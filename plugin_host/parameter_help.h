// Bilingual tooltips for camera settings and plug-in options.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "plugin_option.h"

// 0 English, 1 Chinese; every value other than 1 selects English.
using ParameterHelpLanguage = int;

struct ParameterHelpRow {
    std::string_view key;
    std::string_view english;
    std::string_view chinese;  // UTF-8
};

// Keyed by the English captions of the camera-settings page.
extern const std::array<ParameterHelpRow, 70> kCameraHelp;
// Keyed by "<editor id>/<option key>".
extern const std::array<ParameterHelpRow, 18> kPluginHelp;

// The camera field's help text in the language, or an empty view when no row
// has exactly this key.
std::string_view GetCameraParameterHelp(std::string_view key, ParameterHelpLanguage language);

// The tooltip of one option of a valid schema: its known text or a generic
// sentence, then key, default, range, step, choices and flag lines. Never empty.
std::string BuildPluginParameterHelp(std::string_view editor_id, const PluginOption& option,
                                     ParameterHelpLanguage language);
