/*
 * Declares one function that takes the repository, camera and station settings, with a snapshot
 * and a string as outputs.
 */
#pragma once
#include "storage/calibration_store.h"
#include "storage/config.h"
#include "camera/cam_cfg.h"
class EventRecalibrationRepository;
bool LoadCalibrationSnapshot(EventRecalibrationRepository&, const CamCfg&, const StationCfg&, CalibrationSnapshot*, std::string*);
