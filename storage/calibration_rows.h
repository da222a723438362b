// The stored calibration rows: a camera's calibration with its fitted values,
// and the stars and matches it was fitted from. Angles are radians unless a
// name says degrees; scales are arcseconds per pixel.
#pragma once

#include <cstdint>
#include <string>

// A stored astrometric calibration of one camera. A new record holds id -1
// and the column defaults.
struct CameraCalibration {
    std::int32_t id = -1;
    std::int32_t camera_id = -1;
    std::string model;  // "radial3" ... "poly3+radial5", or "pointing_only"
    double rms_px = 0.0;
    double rms_arcsec = 0.0;
    double center_ra = 0.0;   // radians
    double center_dec = 0.0;  // radians
    double roll_deg = 0.0;
    double scale_x = 0.0;  // arcseconds per pixel
    double scale_y = 0.0;
    double ref_time = 0.0;  // Unix seconds
    std::int32_t inliers = 0;
    std::int32_t total = 0;
    std::string params_json;
    std::string created_at;  // SQLite CURRENT_TIMESTAMP text
    double mag_lev = 0.0;
    double vignetting_coeff = 0.001;
    double mag_lev_stddev = 0.0;
    double gamma_est = 1.0;
    double color_term = 0.0;
    std::int32_t photom_valid = 0;
    std::int32_t auto_generated = 0;
    std::int32_t parent_calibration_id = -1;
    std::string root_fingerprint;
    std::string source_kind;  // "manual", "config_import" or "event_stack"
    std::int32_t source_event_id = -1;
    std::string source_image_path;
    std::int32_t image_width = 0;
    std::int32_t image_height = 0;
    std::string quality_json;
};

// A star measured in a calibration image.
struct CameraCalibrationStar {
    std::int32_t id = -1;
    std::int32_t calibration_id = -1;
    std::int32_t obs_id = -1;  // unique within its calibration; matches refer to it
    double x = 0.0;
    double y = 0.0;
    double raw_x = 0.0;
    double raw_y = 0.0;
    double flux = 0.0;
    double fwhm = 0.0;
    double snr = 0.0;
    std::int32_t manual = 1;
    std::int32_t locked = 0;
    float quality = 0.0f;
};

// One observed star paired with a catalogue star.
struct CameraCalibrationMatch {
    std::int32_t id = -1;
    std::int32_t calibration_id = -1;
    std::int32_t obs_id = -1;
    std::int32_t catalog_id = -1;
    double weight = 1.0;
    double residual_dx = 0.0;
    double residual_dy = 0.0;
    double residual_px = 0.0;
    double residual_arcsec = 0.0;
};
