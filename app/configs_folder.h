// The configs folder of the data folder with one configuration file per
// camera, the start-up import of those files, the default output folder of a
// camera's events and the live-storage table of the running cameras.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "config/cam_cfg.h"
#include "config/station_cfg.h"

// The folder "configs" in the data folder (in the relative folder "tw" while
// the data folder is not set), created when missing; creation errors are
// ignored.
std::string GetConfigsDir();

// The configs folder joined with the sanitised camera name and ".config".
std::string MakeConfigPath(const std::string& cameraName);

// One file of the configs folder and the camera record read from it.
struct LoadedCameraConfig {
    std::string path;
    CamCfg camera;
};

// Reads every regular file (or link to one) named "*.config" in the configs
// folder, in listing order, each into a default record. `pathsByName` gets the
// file of each named camera (a later file of the same name wins). A file that
// cannot be read is skipped with a warning; so is the rest of a listing that
// fails part-way, keeping what was read. Temporary files of saves that were
// killed before their rename ("*.config.tmp.<pid>.<n>") are removed on the way.
std::vector<LoadedCameraConfig> LoadCameraConfigsFromDir(
    std::unordered_map<std::string, std::string>& pathsByName);

// Writes `camera` with `station` into its own file, MakeConfigPath(name), so
// that the next start has what the camera table keeps no column for (the
// frame size and rate, the stream format). False when it cannot, with one
// error line naming the camera, the file and why.
bool WriteOwnCameraConfig(const CamCfg& camera, const StationCfg& station);

// Moves the own file of the camera named `name`, when it holds that camera
// and no camera of cfg's list goes by that name any more, into the folder
// "retired" of the configs folder (as "<file name>", or "<stem>.<n>.config"
// beside an earlier one), so that the next start does not take it for a
// camera to import; the user finds it there. Said in one line; a move that
// fails is logged and leaves the file. GUI thread (reads cfg's list).
void RetireOwnCameraConfig(const std::string& name);

// The configured data path joined with the sanitised camera name, in normal
// form (relative when the data path is empty).
std::string ResolveOutputRootForCam(const CamCfg& camera);

// Makes or replaces whole the live-storage entry of the camera's id.
void UpdateLiveStorage(const CamCfg& camera, const std::string& configPath);
void RemoveLiveStorage(int cameraId);
