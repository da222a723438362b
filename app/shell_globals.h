// The application's long-lived objects that the pipeline and the pages share.
// Each one locks itself where the comment says so.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "camera/cam_storage_cfg.h"
#include "camera/meteor_queue.h"
#include "camera_mask_store.h"
#include "pipeline/classifier.h"
#include "pipeline/video_exporter.h"
#include "plugin_host/plugin_manager.h"
#include "storage/config.h"

class Cam;

// g_pluginMgr (declared in plugin_manager.h) is defined with these: it is
// constructed first and destroyed last, so the plug-in libraries stay loaded
// until every object holding a plug-in context is gone.

// The configuration: loaded once at start-up, edited on the GUI thread, read
// by the other threads.
extern Config cfg;
// The data folder ("tw" in the home folder); set once at start-up.
extern std::string tw_dir_path;
// The runtime cameras in the order they were added; GUI thread only (the
// camera-bootstrap thread works on its own copy).
extern std::vector<std::shared_ptr<Cam>> cameras;
// Detection-mask snapshots per camera; its own mutex.
extern CameraMaskSnapshotStore camMasks;
// Finished meteors from every camera (and offline scans on request) to the
// event consumer; lock-free, initial capacity 20.
extern MeteorQueue meteorQueue;
// The one classifier (network input 128 until a model says otherwise); its
// own mutex.
extern Classifier classifier;
// The one video exporter: configured at start-up, then used only by the
// event-consumer thread.
extern VideoExporter video_exporter;

// Per camera id, what saving an event needs to know of a running camera
// (live_storage) or of a camera detecting over video files
// (filedet_storage); every access under storage_mtx, held for one map
// operation only.
extern std::mutex storage_mtx;
extern std::unordered_map<int, CamStorageCfg> live_storage;
extern std::unordered_map<int, CamStorageCfg> filedet_storage;

// A calibration solver was selected and configured at start-up; the
// Calibration stage is shown only while it is set. Set once before the
// first frame.
extern bool diduvu_solver_ready;
