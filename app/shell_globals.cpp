#include "shell_globals.h"

// Constructed in this order before main and destroyed in reverse after it.
PluginManager g_pluginMgr;
Config cfg;
std::string tw_dir_path;
std::vector<std::shared_ptr<Cam>> cameras;
CameraMaskSnapshotStore camMasks;
MeteorQueue meteorQueue(20);
Classifier classifier;
VideoExporter video_exporter;

// The storage tables form their own group, built the same way.
std::mutex storage_mtx;
std::unordered_map<int, CamStorageCfg> live_storage;
std::unordered_map<int, CamStorageCfg> filedet_storage;

bool diduvu_solver_ready = false;
