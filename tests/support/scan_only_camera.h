// A camera plug-in table for tests that only scans files: its context is a
// placeholder that create hands out and destroy leaves alone, and its
// scan_file is the test's own. Register it in a camera registry under its
// type; a file detection then scans with it. Header only.
#pragma once

#include <string>

#include "plugin_host/plugin_api/cam_plugin_api.h"
#include "plugin_host/plugin_registry.h"

namespace tw::test {

using ScanFileFn = decltype(CamPluginApiV1::scan_file);

inline CameraRegistry::Entry ScanOnlyCamera(const std::string& type, ScanFileFn scan) {
    CameraRegistry::Entry entry;
    entry.type = type;
    CamPluginApiV1& api = entry.api;
    api.struct_size = sizeof(CamPluginApiV1);
    api.create = [](CamPluginCtx** out) -> int32_t {
        // The scans keep nothing of their own in it.
        static int placeholder = 0;
        *out = reinterpret_cast<CamPluginCtx*>(&placeholder);
        return 0;
    };
    api.destroy = [](CamPluginCtx*) {};
    api.scan_file = scan;
    return entry;
}

}  // namespace tw::test
