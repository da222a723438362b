// One camera's configuration and the observing station as one JSON document
// (a ".config" file): written whenever a camera is saved (into its own file
// in the configs folder) and when the user saves one to a file, read when the
// user loads a file into a camera and at start-up for every file of the
// configs folder. Paths of the dark, flat and mask images are kept relative
// to the file's folder when they lie inside it.
#pragma once

#include <filesystem>
#include <string>

#include "config/cam_cfg.h"
#include "config/station_cfg.h"

// Writes the document to `path`, replacing an existing file only once the new
// one is complete: the text goes to a temporary file in the same folder
// ("<path>.tmp.<pid>.<n>") that is renamed over `path`, and the folder is
// synced so that the rename survives a crash. No folder is created. False,
// with the reason in *err ("open failed: ", "write failed: ", "rename
// failed: " or "folder sync failed: " and the system's text, or the value
// that a file cannot hold), when anything fails; before the rename the old
// file is then untouched. What the next load would not take back as it is
// gets refused, naming the value: a floating-point value that is not finite
// ("camera config value camera.speed_limit is not a finite number"), one
// outside its range in kCameraValueRanges ("camera config value camera.fps is
// out of range: 1001"; the camera settings editor keeps a record inside
// them), a name too long for a file name ("camera config value camera.name
// is too long: <n> bytes, at most 221"). The record is never changed.
bool SaveCameraConfigFile(const CamCfg& camera, const StationCfg& station, const std::string& path,
                          std::string* err);

// Reads the document over `camera` (every key optional: a missing key keeps
// the member), then normalises the record; reads the station too when
// `loadStation` is set and `station` is given. False, with the reason in
// *err, when the file cannot be opened ("open failed: " and the system's
// text) or parsed, or is not a JSON object (nothing changed), or when a value
// has the wrong type or lies outside what its member's type holds, or beyond
// an edge of a range of kCameraValueRanges that no camera or station can
// mean (fps above 1000, a latitude beyond 90 degrees; "camera config value
// <key> is out of range: <value>"), or the name is too long for a file name
// (as for saving) (the keys before it stay applied; the message names the
// value, e.g. "camera.fps"). Every value a save writes is taken back as it
// is. A value beyond an edge that it still means is taken as that edge (fps
// -5 as 0, not set; buffer_time -1 as 0; objects_limit 0 as 1), whatever its
// type could hold; recalibration values beyond their type as the type's
// nearest value, which normalisation then brings into their range.
bool LoadCameraConfigFile(const std::string& path, CamCfg& camera, StationCfg* station,
                          bool loadStation, std::string* err);

// Takes from `file` (a record read from a configuration file) the members
// that only a file carries, the camera table having no column for them: the
// frame size, the frame rate and the stream format. Every other member of
// `camera` stays.
void TakeFileOnlyMembers(const CamCfg& file, CamCfg& camera);

// `p` relative to `folder` when `folder` is a leading part of it (compared in
// normal form), else `p` as it is; either empty gives `p`.
std::string MakePathRelative(const std::filesystem::path& folder, const std::filesystem::path& p);

// A stored path back in full: empty stays empty, a rooted path and one joined
// to `folder` come back in normal form.
std::string ResolvePathRelative(const std::filesystem::path& folder, const std::string& value);
