#pragma once

// A camera's active calibration between its database row and the snapshot the
// calibration store hands out: loading the row into a normalised snapshot with
// the root fingerprint of its lineage, and, at start-up, making sure every
// calibrated camera has a formal root (an existing calibration adopted, or the
// calibration embedded in its configuration imported). Every database access
// goes through the recalibration repository, which takes db_mtx per
// operation, so callers must not hold it. Angles are radians in snapshots and
// degrees in the row's roll; image sizes are pixels.
//
// Failures return false with a reason: English phrases of these functions
// ("no active formal calibration") or the repository's tokens passed through
// ("calibration_not_found"); an exception's text for storage and JSON errors.

#include <string>

#include "config/config.h"
#include "event_recalibration_repository.h"
#include "storage/calibration_store.h"

// The snapshot of the camera's active calibration row, normalised for the
// station and the image size, with its root fingerprint. False leaves *out
// untouched: "no active formal calibration", "calibration camera mismatch",
// "invalid calibration image dimensions", "calibration image dimensions do
// not match camera", "invalid calibration solution", "automatic calibration
// has no root lineage", a repository token or an exception's text. Holds no
// lock of its own; any thread.
bool LoadCalibrationSnapshot(EventRecalibrationRepository& repository, const CamCfg& camera,
                             const StationCfg& station, CalibrationSnapshot* out,
                             std::string* error);

// Makes sure the camera has a camera row and a formal root calibration, and
// fills *out with the snapshot of its active calibration: the active
// calibration of the database becomes the record's (calibEnabled set); without
// one, the record's embedded calibration is imported as a new root. The
// calibration row is then rewritten from the normalised snapshot and adopted
// as the root of the lineage. The DataBase argument is not used. Extra
// failures: "invalid camera", "no valid embedded calibration to import",
// "embedded calibration is not canonical". *out may be filled before a later
// step fails. One camera at a time across threads (a mutex of its own, taken
// before db_mtx).
bool EnsureFormalCalibrationSnapshot(DataBase& db, CamCfg& camera, const StationCfg& station,
                                     EventRecalibrationRepository& repository,
                                     CalibrationSnapshot* out, std::string* error);

// Copies the source's embedded calibration (with calibEnabled, and the size
// where the target has none) into a target that has no active calibration and
// no usable embedded one, so that the next start imports it. False, changing
// nothing, when the target is null or has either, the source has none, or
// their positive sizes differ.
bool MergeEmbeddedCalibrationForRetry(const CamCfg& source, CamCfg* target);
