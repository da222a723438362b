// What saving an event needs to know of one camera, kept per camera id in the
// shell's live-storage and file-detection tables.
#pragma once

#include <string>

struct CamStorageCfg {
    std::string outputRoot;  // used instead of the default output folder when not empty
    std::string name;        // the camera's name as event saving uses it
    std::string configPath;  // the camera's configuration file; empty when none
};
