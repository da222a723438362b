// The stand-in plug-ins of build/test_plugins and the shipped ones of
// build/bin, each loaded once per test program and kept until it exits.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

#include "plugin_host/plugin_manager.h"

namespace pipeline_test {

inline PluginManager& TestPlugins() {
    static PluginManager manager;
    static const bool loaded = [] {
        manager.LoadDir(TW_TEST_PLUGIN_DIR);
        return true;
    }();
    (void)loaded;
    return manager;
}

inline PluginManager& ShippedPlugins() {
    static PluginManager manager;
    static const bool loaded = [] {
        manager.LoadDir(TW_SHIPPED_PLUGIN_DIR);
        return true;
    }();
    (void)loaded;
    return manager;
}

inline std::string ReadText(const std::string& path) {
    std::ifstream file(path);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

}  // namespace pipeline_test
