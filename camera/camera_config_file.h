// One camera's configuration and the observing station as one JSON document
// (a ".config" file): written when the user saves a camera, read when the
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
// file is then untouched. A floating-point value that is not finite is
// refused, since the file could not carry it and the next load would fail;
// so is a name too long for a file name ("camera config value camera.name is
// too long: <n> bytes, at most 221"). The record is never changed.
bool SaveCameraConfigFile(const CamCfg& camera, const StationCfg& station, const std::string& path,
                          std::string* err);

// Reads the document over `camera` (every key optional: a missing key keeps
// the member), then normalises the record; reads the station too when
// `loadStation` is set and `station` is given. False, with the reason in
// *err, when the file cannot be opened ("open failed: " and the system's
// text) or parsed, or is not a JSON object (nothing changed), or when a value
// has the wrong type or lies outside what its member's type holds, or what no
// camera or station can have (fps 1 to 1000, objects_limit at least 1,
// buffer_time above 0 and up to an hour, latitude within 90 degrees, longitude
// within 360, utc_offset within 14 hours; "camera config value <key> is out of
// range: <value>"), or the name is too long for a file name (as for saving)
// (the keys before it stay applied; the message names the value, e.g.
// "camera.fps").
// Recalibration values beyond their type are taken as the type's nearest
// value, which normalisation then brings into their range.
bool LoadCameraConfigFile(const std::string& path, CamCfg& camera, StationCfg* station,
                          bool loadStation, std::string* err);

// `p` relative to `folder` when `folder` is a leading part of it (compared in
// normal form), else `p` as it is; either empty gives `p`.
std::string MakePathRelative(const std::filesystem::path& folder, const std::filesystem::path& p);

// A stored path back in full: empty stays empty, a rooted path and one joined
// to `folder` come back in normal form.
std::string ResolvePathRelative(const std::filesystem::path& folder, const std::string& value);
