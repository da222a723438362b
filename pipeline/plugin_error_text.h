// The texts that host-side adapters add to their log lines about failed
// plug-in calls.
#pragma once

#include <string>

#include "plugin_host/table_slots.h"

// A plug-in's text as a string; null reads as empty.
std::string PluginText(const char* text);

// ", error=" and the text, or nothing for an empty text: the tail of the
// "(status={}{})" part of a failure line.
std::string ErrorSuffix(const std::string& text);

// The get_last_error text of a context (null asks for the calling thread's
// last creation error); empty without the slot.
template <typename Api, typename Ctx>
std::string LastPluginError(const Api& api, Ctx* ctx) {
    return HasSlot(api, &Api::get_last_error) ? PluginText(api.get_last_error(ctx)) : std::string();
}
