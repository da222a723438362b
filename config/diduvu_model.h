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

// The lens distortion of a DistortionModel, the value of its `type`, kept as
// is in stored and exchanged calibrations.
enum DistortionType : std::int32_t {
    DistortionNone = 0,          // pointing only, no coefficients
    DistortionRadial3 = 1,       // "radial3"
    DistortionRadial5 = 2,       // "radial5"
    DistortionPoly3Radial = 3,   // "poly3+radial"
    DistortionPoly3Radial3 = 4,  // "poly3+radial3"
    DistortionPoly3Radial5 = 5,  // "poly3+radial5"
};

// One of the six types above; any other value is refused wherever a model is
// checked.
constexpr bool IsKnownDistortionType(std::int32_t type) {
    return type >= DistortionNone && type <= DistortionPoly3Radial5;
}
// The radial models: one coefficient list, shared by both directions.
constexpr bool IsRadialDistortionType(std::int32_t type) {
    return type == DistortionRadial3 || type == DistortionRadial5;
}
// The polynomial models: a list per axis and direction.
constexpr bool IsPolynomialDistortionType(std::int32_t type) {
    return type >= DistortionPoly3Radial && type <= DistortionPoly3Radial5;
}

struct DistortionModel {
    std::int32_t type = DistortionNone;  // a DistortionType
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
