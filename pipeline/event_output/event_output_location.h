// Where one event's files go: the camera's display name and its path-safe
// form, the camera's output root, and the event folder chosen from the
// event's local date by the configured folder layout. Resolving also creates
// the folder and leaves a copy of the camera's configuration file in every
// folder that starts receiving the camera's events in this run; it runs on
// the event-consumer thread. The folders an event's files may lie in are
// listed here too, for deleting a stored event. Both read the storage
// entries (storage_entries.h) under storage_mtx, held for one copy or
// look-up only.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "camera/cam_storage_cfg.h"
#include "storage/event_file_names.h"

struct Config;

// The layout used when none is configured: one folder per local date.
inline constexpr const char* kDefaultStorageLayout = "yyyymmdd";

struct OutputPath {
    std::string event_dir;         // the event folder; emptied when creating it failed
    std::string output_root;       // the camera's output root, lexically normal
    std::string camera_name;       // the camera's display name
    std::string safe_camera_name;  // camera_name as one safe path component
    std::string layout;            // the folder layout in force
    std::string subdir_format;     // the custom folder template
    // The camera's storage entry: output-root override, name, configuration file.
    std::string storage_root;
    std::string storage_camera_name;
    std::string storage_config_path;
};

// The event folder of camera `camera_id` for an event at `event_time` (Unix
// seconds, local calendar date), from the configuration's data folder,
// storage_layout and storage_subdir_format:
//   "yyyymmdd_tree": root/YYYY/YYYYMM/YYYYMMDD
//   "custom" with a template: root joined with the template's YYYYMMDD,
//     YYYYMM and YYYY replaced (an absolute template replaces the root)
//   "flat": root
//   anything else: root/YYYYMMDD
// Creates a missing folder; when it still does not exist afterwards, logs
// "Fail to create dir : <folder>" and returns an empty event_dir. The
// camera's configuration file, when it is a regular file, is copied as
// "<safe name>.config" into each new folder of the camera, whole or not at
// all (written under a temporary name and renamed); a failed copy is
// ignored, and the folder's next event tries again, as it does when the copy
// is missing or empty. File-system errors while creating the folder leave as
// std::filesystem::filesystem_error; a time without a local date as
// std::runtime_error.
OutputPath ResolveOutputPath(int camera_id, double event_time, const Config& config);

// The shell's storage entries per camera id, file detection's over the live
// cameras' (as ResolveOutputPath looks them up), copied under storage_mtx.
std::unordered_map<int, CamStorageCfg> StorageEntries();

// The folders that may hold the files saved for an event of camera
// `camera_id` at `event_time` (Unix seconds): the data folder, the output
// root of every camera in `entries` (the shell's storage entries) and the
// event folder the layout gives that event, which lies outside those roots
// only for a custom layout with an absolute template. Lexically normal,
// empty ones left out. Creates nothing; a time without a local date adds no
// event folder and does not throw.
std::vector<std::string> EventOutputFolders(int camera_id, double event_time, const Config& config,
                                            const std::unordered_map<int, CamStorageCfg>& entries);

// The folders the program saves the events of its configured cameras in,
// as the configuration names them (its data folder and camera list): the
// data folder, and for each camera of `config.cameras` its output root, or
// with the "custom" layout the folder of the template below that root up to
// its first date placeholder (an absolute template's own folder). Every
// event folder ResolveOutputPath gives such a camera lies at or below one of
// them. Lexically normal, empty ones left out; touches no file, never throws.
std::vector<std::string> EventSaveFolders(const Config& config);

// `text` with every occurrence of `from` replaced by `to`, searching on
// after each inserted replacement; an empty `from` changes nothing.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to);
