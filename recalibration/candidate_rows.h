#pragma once

// The candidate row that one evaluated event leaves in
// "camera_auto_calibration_candidate", with its three JSON texts
// ("quality_json", "solution_json", "details_json"), the reader of the stored
// solution text, and the two exact comparisons of fitted solutions the
// service makes. Pure functions without state, called on the recalibration
// worker, by the tick and by the service start.
//
// JSON texts are compact with keys in ascending byte order; doubles are
// written in the shortest form that reads back to the same double (a whole
// value with ".0"), 32-bit floats widened to double first, and a NaN or
// infinity as null, which the reader then refuses. Angles are radians, times
// Unix seconds, distances pixels.
//
// The repository and the candidate fit have comparisons of the same names
// with other rules; each lives in its own unit, so these are qualified.

#include <nlohmann/json.hpp>
#include <string>

#include "candidate_records.h"
#include "config/diduvu_model.h"
#include "event_recalibration_records.h"
#include "storage/calibration_store.h"
#include "storage/recalibration_rows.h"

namespace candidate_rows {

// The row of one evaluated event (id -1, created_at empty: the repository
// sets both). A non-zero override_reason forces "Rejected" with that reason.
// Only a "Qualified" row carries "solution_json" (fitted against the base's
// root fingerprint) and "details_json". Values go in unchanged, non-finite
// ones as null. Throws the JSON library's exceptions (invalid UTF-8 in a
// name or fingerprint) and std::bad_alloc.
CameraAutoCalibrationCandidate BuildRow(const EventRecalibrationTask& task,
                                        const CalibrationSnapshot& base, int night_id,
                                        const EventRecalibrationProcessResult& result,
                                        CandidateRejectReason override_reason);

// The "solution_json" object: "root_fingerprint" and "solution" with every
// field of the solution; nothing is tested or rounded.
nlohmann::json SolutionJson(const PlateCalibSolution& solution,
                            const std::string& root_fingerprint);

// Reads a "solution_json" text back; "root_fingerprint" and extra keys are
// ignored. Every key is required: numbers take any JSON number, the integer
// fields also a boolean (a fraction truncated toward zero), flags only
// booleans, lists only arrays of numbers. Throws the JSON library's
// exception for any defect (syntax, missing key, wrong type, null).
PlateCalibSolution ParseSolution(const std::string& text);

// Exact equality (NaN never equal, 0 equal to -0) of the fields a fixed-scale
// re-fit of the pointing must carry over from its base: both scales,
// f_scale_px_per_deg, the whole distortion model and the photometry.
bool FixedFieldsEqual(const PlateCalibSolution& a, const PlateCalibSolution& b);

// FixedFieldsEqual, and exact equality of every other pointing number, the
// residuals, the counts and the converged flag.
bool CompleteSolutionEqual(const PlateCalibSolution& a, const PlateCalibSolution& b);

}  // namespace candidate_rows
