// The cameras' storage entries: per camera id, what saving an event needs to
// know of a running camera (live_storage, filled by the shell as it loads
// the camera configuration files) or of a camera detecting over video files
// (filedet_storage, filled by file detection). The event output reads them
// when it chooses an event's folder; so they live here, below the shell that
// fills them. Every access under storage_mtx, held for one map operation
// only, never together with another of the shell's locks.
#pragma once

#include <mutex>
#include <unordered_map>

#include "camera/cam_storage_cfg.h"

extern std::mutex storage_mtx;
extern std::unordered_map<int, CamStorageCfg> live_storage;
extern std::unordered_map<int, CamStorageCfg> filedet_storage;
