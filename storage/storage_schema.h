// The database schema: the declaration of every table and column the program
// stores, from which the storage is built and files are brought up to date.
#pragma once

#include <string>

#include "compat/storage_orm/storage_orm.h"

// The storage of the twelve tables, in this order: config, station, camera,
// meteor, meteorType, meteorExtra, cameraCalibration,
// cameraCalibrationStar, cameraCalibrationMatch, camera_calibration_state,
// camera_auto_calibration_night, camera_auto_calibration_candidate.
// It only declares: the file is neither opened nor created here.
tw::orm::Storage initStorage(const std::string& path);
