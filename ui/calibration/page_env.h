// What the calibration pages read of the rest of the program, gathered once
// per frame into one record so that the page logic is plain functions over
// DidUvuState and this record: the runtime camera list (ids and names), the
// configured camera records, the station, the frame's clock and the camera
// row writer. Tests build the record by hand; CurrentPageEnv builds it from
// the shell's globals.
//
// Threading: GUI thread only. Degrees for the station, Unix seconds for the
// clock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "config/cam_cfg.h"

// One entry of the runtime camera list; `present` false for an empty entry.
struct PageCamera {
    bool present = false;
    std::int32_t id = -1;
    std::string name;
};

struct CalibrationPageEnv {
    std::vector<PageCamera> cameras;
    std::vector<CamCfg>* camera_configs = nullptr;  // cfg's camera list
    double lat_deg = 0.0;
    double lon_deg = 0.0;
    double now_unix = 0.0;
    // Writes a camera row (DataBase::UpdateCamera under db_mtx), then the
    // camera's own configuration file (WriteOwnCameraConfig); empty when
    // there is no database. May throw the database's error.
    std::function<void(const CamCfg&)> store_camera;
};

// The shell's state of this frame.
CalibrationPageEnv CurrentPageEnv();

// The id of the camera at `index`, or -1 when the index is out of range or
// the entry is empty.
std::int32_t PageCameraIdAt(const CalibrationPageEnv& env, std::int32_t index);
// The configured record with this id (the first one), or null; null for a
// negative id, which no stored camera has.
CamCfg* FindCameraConfig(const CalibrationPageEnv& env, std::int32_t camera_id);
// "<name> (#<id>)".
std::string CameraLabel(const PageCamera& camera);
