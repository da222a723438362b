// The database schema: the declaration of every table and column the program
// stores, from which the storage is built and files are brought up to date.
#pragma once

#include <string>
#include <vector>

#include "compat/storage_orm/storage_orm.h"

// The storage of the twelve tables, in this order: config, station, camera,
// meteor, meteorType, meteorExtra, cameraCalibration,
// cameraCalibrationStar, cameraCalibrationMatch, camera_calibration_state,
// camera_auto_calibration_night, camera_auto_calibration_candidate.
// It only declares: the file is neither opened nor created here.
tw::orm::Storage initStorage(const std::string& path);

// The indexes the pages' time-window queries need: additions to the
// declared tables, whose columns they leave as they are; a file made without
// them gains them when it is opened.
//   - "meteor_camera_time" (camid, eventTime): one camera's meteors of a
//     window (the sidebar's counts).
//   - "meteor_time_sky" (eventTime, then the shower and track columns):
//     every other window over the meteors; it holds all the columns the
//     statistics read, so they never touch the rows with their thumbnails.
struct SchemaIndex {
    const char* name;
    const char* create_sql;  // creates it when missing
};
const std::vector<SchemaIndex>& MeteorIndexes();
