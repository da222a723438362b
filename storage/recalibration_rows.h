// The rows of automatic recalibration: each camera's calibration state, the
// nights of recalibration and the candidate solutions of a night.
#pragma once

#include <cstdint>
#include <string>

// Per camera: which calibration is active, which it replaced and which
// waits for activation. The key is the camera's id, given by the writer.
struct CameraCalibrationState {
    std::int32_t camera_id = -1;
    std::int32_t active_calibration_id = -1;
    std::int32_t previous_calibration_id = -1;
    std::int32_t pending_calibration_id = -1;
    std::string root_fingerprint;
    std::string incarnation_id;  // 32 lower-case hexadecimal digits
    std::string updated_at;
};

// One observing night of automatic recalibration of one camera incarnation.
struct CameraAutoCalibrationNight {
    std::int32_t id = -1;
    std::int32_t camera_id = -1;
    std::string camera_incarnation_id;
    std::string night_key;  // "%04d-%02u-%02u"
    std::int32_t base_calibration_id = -1;
    std::string root_fingerprint;
    std::string state =
        "Collecting";  // Collecting, Finalizing, Pending, Activated, FinalizedNoUpdate
    double started_at = 0.0;
    double ended_at = 0.0;
    std::int32_t processed_count = 0;
    std::int32_t qualified_count = 0;
    std::int32_t rejected_count = 0;
    std::int32_t queue_drop_count = 0;
    std::int32_t selected_candidate_id = -1;
    std::int32_t promoted_calibration_id = -1;
    std::string final_reason;
    std::string solver_type;
    std::int32_t solver_api_minor = 0;
    std::string report_path;
    std::string report_status;
};

// One event evaluated as a recalibration candidate in a night.
struct CameraAutoCalibrationCandidate {
    std::int32_t id = -1;
    std::int32_t night_id = -1;
    std::int32_t camera_id = -1;
    std::int32_t event_id = -1;
    double event_time = 0.0;
    std::string image_path;
    std::int32_t image_width = 0;
    std::int32_t image_height = 0;
    double masked_fraction = 0.0;
    double background_median = 0.0;
    double background_mad = 0.0;
    double saturated_fraction = 0.0;
    std::int32_t detected_star_count = 0;
    std::int32_t match_count = 0;
    std::int32_t inlier_count = 0;
    double inlier_ratio = 0.0;
    std::int32_t grid_cell_count = 0;
    double base_validation_rms_px = 0.0;
    double train_rms_px = 0.0;
    double validation_rms_px = 0.0;
    double validation_p90_px = 0.0;
    double validation_max_px = 0.0;
    double center_shift_px = 0.0;
    double edge_shift_px = 0.0;
    std::int32_t cluster_id = -1;
    double rank_score = 0.0;
    std::string status;  // "Qualified" or "Rejected"
    std::string reject_reason;
    std::string solution_json;
    std::string quality_json;
    std::string details_json;
    std::string created_at;
};
