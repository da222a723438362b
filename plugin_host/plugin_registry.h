// One registry per plug-in category: the accepted plug-ins by type name, in
// byte order of the names. Filled once while loading, read-only afterwards.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "plugin_descriptor.h"
#include "plugin_host/plugin_api/plugin_api.h"

template <typename Api>
struct PluginRegistry {
    struct Entry {
        std::string type;
        PluginDescriptor descriptor;
        // The host's copy of the table: zero beyond the plug-in's size,
        // struct_size as the plug-in returned it. Usable while the library is
        // loaded, that is until the program exits.
        Api api{};
    };

    // Inserts the entry unless the type is taken; the first entry stays.
    bool Register(const std::string& type, Entry entry) {
        return entries.emplace(type, std::move(entry)).second;
    }

    // The entry of exactly this type (case-sensitive), or null.
    const Entry* Get(const std::string& type) const {
        const auto it = entries.find(type);
        return it == entries.end() ? nullptr : &it->second;
    }

    bool Has(const std::string& type) const { return entries.count(type) != 0; }

    std::map<std::string, Entry> entries;
};

struct CameraRegistry : PluginRegistry<CamPluginApiV1> {};
struct ClassifierRegistry : PluginRegistry<ClsPluginApiV1> {};
struct DetectorRegistry : PluginRegistry<DetPluginApiV1> {};
struct VideoExporterRegistry : PluginRegistry<VexpPluginApiV1> {};
struct VideoReaderRegistry : PluginRegistry<VReaderPluginApiV1> {};
struct DidUvuSolverRegistry : PluginRegistry<SfsolvePluginApiV1> {};
