// A manual calibration session as the stored calibration rows and back: the
// calibration row with its fit and photometry values, one star row per
// observation and one match row per match with its residual. Pure
// conversions over plain records; safe on any thread. Angles are radians in
// the solution and the row's centre, degrees in the row's roll; times are
// Unix seconds.
#pragma once

#include <cstdint>
#include <vector>

#include "config/diduvu_model.h"
#include "diduvu_calibration_types.h"
#include "storage/calibration_rows.h"

// The calibration row of camera `camera_id` for `solution` fitted on a
// `width` x `height` image, whose pointing and distortion are given already
// normalised: model name, centre, roll, scales, reference time, fit counts,
// parameter text and photometry. The lineage (source kind, parent, automatic
// flag, source event) is left at the row's defaults for the caller.
CameraCalibration CalibrationRowOf(const PlateCalibSolution& solution,
                                   const PlatePointingModel& pointing,
                                   const DistortionModel& distortion, std::int32_t camera_id,
                                   std::int32_t width, std::int32_t height);

// One star row per observation, in order.
std::vector<CameraCalibrationStar> CalibrationStarRowsOf(
    const std::vector<ImageStarObs>& observations);

// One match row per match, in order, with the residual of the same index;
// `residuals` is either empty (every residual 0) or one per match.
std::vector<CameraCalibrationMatch> CalibrationMatchRowsOf(
    const std::vector<StarMatch>& matches, const std::vector<ResidualSample>& residuals);

// Writes a stored row into `solution`: the pointing reset first (so that no
// earlier position angle survives), then the row's columns and parameter
// text, normalised with `context` at the pointing's reference time, the fit
// and photometry values; marked converged. The distortion changes only
// through the parameter text: a row without one keeps the solution's.
void SolutionFromCalibrationRow(const CameraCalibration& row, const ProjectionContext& context,
                                PlateCalibSolution& solution);

// The observations of stored star rows, in order (magnitude not measured,
// no peak), and the next free observation id after them (at least 1).
void ObservationsFromStarRows(const std::vector<CameraCalibrationStar>& stars,
                              std::vector<ImageStarObs>& observations, std::int32_t& next_obs_id);

// The matches and residuals of stored match rows, in order.
void MatchesFromRows(const std::vector<CameraCalibrationMatch>& rows,
                     std::vector<StarMatch>& matches, std::vector<ResidualSample>& residuals);
