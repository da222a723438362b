// Checks a plug-in's function table before the host uses it.
#pragma once

#include <string>

#include "plugin_host/plugin_api/plugin_api.h"

// The empty text when the table is usable, else its first problem:
// "invalid header struct_size" or "missing required function: <slot>".
std::string ValidateApiV1(const CamPluginApiV1& table);
std::string ValidateApiV1(const ClsPluginApiV1& table);
std::string ValidateApiV1(const DetPluginApiV1& table);
std::string ValidateApiV1(const VexpPluginApiV1& table);
std::string ValidateApiV1(const VReaderPluginApiV1& table);
std::string ValidateApiV1(const SfsolvePluginApiV1& table);
