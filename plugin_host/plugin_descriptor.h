// What a plug-in says about itself through plugin_info, and the version rule
// that decides whether this host can use it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plugin_option.h"

struct PluginDescriptor {
    std::string category;
    std::string type;
    std::string name;
    std::string plugin_version;
    std::uint32_t api_major = 0;
    std::uint32_t api_minor = 0;
    std::uint32_t min_host_minor = 0;
    std::string path;                   // set by the loader
    std::vector<PluginOption> options;  // set by the loader from describe_options
};

// Parses a plugin_info JSON text. On success replaces *out (with empty path
// and options); on failure leaves it and stores the reason in *error when
// given. Never throws for bad input.
bool ParsePluginDescriptor(const char* text, PluginDescriptor* out, std::string* error);

// The empty text when the host can use a plug-in of this descriptor, else the
// reason (api_major is tested before min_host_minor).
std::string CheckHostApiVersion(const PluginDescriptor& descriptor);
