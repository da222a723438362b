// Plug-in option schemas and option values. Option values are one JSON object
// text per use of a plug-in, members named by option keys; members a schema
// does not name are kept by every function here. Written texts use the compact
// form: no whitespace, members in byte order of their keys, UTF-8 unescaped;
// the empty object is "{}".
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "plugin_descriptor.h"
#include "plugin_host/plugin_api/plugin_abi.h"
#include "plugin_option.h"

// Copies a plug-in's describe_options array; a null getter, a failing getter
// or a null array give the empty schema. Does not validate.
std::vector<PluginOption> CopyPluginOptions(PluginDescribeOptionsFn getter);

// True when the schema is usable; on failure *error holds the first problem,
// on success it is cleared.
bool ValidatePluginOptions(const std::vector<PluginOption>& options, std::string* error);

// The empty text gives the empty object; anything but one JSON object fails.
bool ParsePluginOptionsJson(const std::string& text, nlohmann::json* out, std::string* error);

// Schema and text must be valid, and every member the schema names must suit
// its option.
bool ValidatePluginOptionsJson(const std::vector<PluginOption>& options, const std::string& text,
                               std::string* error);

// The text's object completed with the defaults of the options it lacks.
// Throws std::invalid_argument with the message of an invalid schema or text.
nlohmann::json MergePluginOptionDefaults(const std::vector<PluginOption>& options,
                                         const std::string& text);

// Lays the overrides' members over the base text's object (whole members are
// replaced) and writes the compact form to *out. `base` and `*out` may be the
// same string.
bool MergePluginOptionsJson(const std::string& base, const nlohmann::json& overrides,
                            std::string* out, std::string* error);

// The compact form; throws std::invalid_argument for a value that is not an
// object or that holds text that is not valid UTF-8.
std::string SerializePluginOptions(const nlohmann::json& value);

// The compact form of the text's object, or "{}" for anything else.
std::string NormalizePluginOptionsJson(const std::string& text);

// Completes *text with the defaults of the descriptor's schema; on failure
// logs a warning and leaves the text as it was. An empty schema leaves the
// text untouched, not even normalised.
void MergeDescriptorDefaults(const PluginDescriptor& descriptor, std::string* text);
