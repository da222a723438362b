// The ImGui editor of one plug-in's option values.
#pragma once

#include <string>
#include <vector>

#include "plugin_option.h"

// Draws one row per option of `options` inside the current window and writes
// the user's change back into *text (compact form). `id` scopes the widget ids
// and chooses the option help ("PluginOptions" when null). Returns true when a
// value changed during this call. Keeps no state between frames but the text
// and ImGui's own widget state. GUI thread only.
bool RenderPluginOptionsEditor(const char* id, const std::vector<PluginOption>& options,
                               std::string* text);
