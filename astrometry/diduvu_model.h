#pragma once

// The camera model records: where the plate points, how the lens distorts,
// a fitted calibration, and the site and time of a projection. Angles are
// radians, plate scales arcseconds per pixel, times Unix seconds or Julian
// dates (0 or less: not set).

#include <cstdint>
#include <vector>

struct PlatePointingModel {
    double ra0_rad = 0.0;
    double dec0_rad = 0.0;
    double roll_rad = 0.0;
    double scale_x = 1.0;
    double scale_y = 1.0;
    double ref_time_unix = 0.0;
    double pos_angle_ref_rad = 0.0;
    double rotation_from_horiz_rad = 0.0;
    double az_center_rad = 0.0;
    double alt_center_rad = 0.0;
    double hour_angle_ref_rad = 0.0;
    double f_scale_px_per_deg = 0.0;
};

// Distortion types: 0 none, 1 "radial3", 2 "radial5", 3 "poly3+radial",
// 4 "poly3+radial3", 5 "poly3+radial5".
struct DistortionModel {
    std::int32_t type = 0;
    std::vector<double> params;
    std::vector<double> params_fwd_x;
    std::vector<double> params_fwd_y;
    std::vector<double> params_rev_x;
    std::vector<double> params_rev_y;
    bool equal_aspect = true;
    bool force_distortion_centre = false;
    bool asymmetry_corr = false;
};

struct PlateCalibSolution {
    PlatePointingModel pointing;
    DistortionModel distortion;
    double rms_px = 0.0;
    double rms_arcsec = 0.0;
    std::int32_t inliers = 0;
    std::int32_t total = 0;
    bool converged = false;
    double mag_lev = 0.0;
    double vignetting_coeff = 0.001;
    double mag_lev_stddev = 0.0;
    double gamma_est = 1.0;
    double color_term = 0.0;
    bool photom_valid = false;
};

struct ProjectionContext {
    double lat_rad = 0.0;
    double lon_rad = 0.0;
    double jd = 0.0;
    bool refraction = true;
};
