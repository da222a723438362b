// What saving an event needs to know of one camera, kept per camera id in the
// live-storage and file-detection tables (pipeline/event_output/storage_entries.h).
#pragma once

#include <string>

struct CamStorageCfg {
    std::string outputRoot;  // used instead of the default output folder when not empty
    std::string name;        // the camera's name as event saving uses it
    std::string configPath;  // the camera's configuration file; empty when none
};
