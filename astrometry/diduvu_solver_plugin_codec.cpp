/*
 * Copies a calibration solution field by field between the host's types, whose parameter lists are
 * vectors, and the plug-in records, which hold each list as a fixed array with its count. Going
 * out, the lists pass through CopyToFixed and booleans become 1 or 0; coming back, CopyFromFixed
 * rebuilds the vectors and flags are compared with zero. Pointing values travel as positional
 * lists, distortion and photometry by member name. A field therefore has to be handled in both
 * directions, or it is lost on the round trip.
 */
#include "diduvu_solver_plugin_codec.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

// Copies at most `capacity` values; the record's remaining slots stay zero.
std::int32_t CopyToFixed(const std::vector<double>& values, double* slots, std::size_t capacity) {
    const std::size_t count = std::min(values.size(), capacity);
    std::copy_n(values.begin(), count, slots);
    // The count returned is the number of values stored, not the length of the list, so a cut list
    // still describes its array correctly.
    return static_cast<std::int32_t>(count);
}

// The count is clamped before it enters pointer arithmetic, so the read stays within the array.
// With a capacity of 8, counts of -1, 5 and 12 give 0, 5 and 8 values.
std::vector<double> CopyFromFixed(const double* slots, std::int32_t count, std::int32_t capacity) {
    const std::int32_t clamped = std::clamp(count, 0, capacity);
    return std::vector<double>(slots, slots + clamped);
}

SfsolveAxisParams ToPluginAxis(const std::vector<double>& values) {
    // Zeroed first because CopyToFixed writes only the used slots.
    SfsolveAxisParams axis{};
    axis.count = CopyToFixed(values, axis.values, SFSOLVE_MAX_AXIS_PARAMS);
    return axis;
}

std::vector<double> ToInternalAxis(const SfsolveAxisParams& axis) {
    return CopyFromFixed(axis.values, axis.count, SFSOLVE_MAX_AXIS_PARAMS);
}

SfsolvePointing ToPluginPointing(const PlatePointingModel& p) {
    // The values are matched to members by position, so this order must follow the declaration
    // order of SfsolvePointing. Two swapped members of the same type would still compile and
    // exchange their values.
    return {p.ra0_rad,       p.dec0_rad,       p.roll_rad,           p.scale_x,
            p.scale_y,       p.ref_time_unix,  p.pos_angle_ref_rad,  p.rotation_from_horiz_rad,
            p.az_center_rad, p.alt_center_rad, p.hour_angle_ref_rad, p.f_scale_px_per_deg};
}

PlatePointingModel ToInternalPointing(const SfsolvePointing& p) {
    // Positional as well, here against the declaration order of PlatePointingModel; a change to
    // either struct means checking both lists.
    return {p.ra0_rad,       p.dec0_rad,       p.roll_rad,           p.scale_x,
            p.scale_y,       p.ref_time_unix,  p.pos_angle_ref_rad,  p.rotation_from_horiz_rad,
            p.az_center_rad, p.alt_center_rad, p.hour_angle_ref_rad, p.f_scale_px_per_deg};
}

SfsolveDistortionModel ToPluginDistortion(const DistortionModel& model) {
    SfsolveDistortionModel record{};
    record.type = model.type;
    record.n_params = CopyToFixed(model.params, record.params, SFSOLVE_MAX_PARAMS);
    record.params_fwd_x = ToPluginAxis(model.params_fwd_x);
    record.params_fwd_y = ToPluginAxis(model.params_fwd_y);
    record.params_rev_x = ToPluginAxis(model.params_rev_x);
    record.params_rev_y = ToPluginAxis(model.params_rev_y);
    record.equal_aspect = model.equal_aspect ? 1 : 0;
    record.force_distortion_centre = model.force_distortion_centre ? 1 : 0;
    record.asymmetry_corr = model.asymmetry_corr ? 1 : 0;
    return record;
}

}  // namespace

SfsolveSolution DidUvuSolverPluginCodec::ToPlugin(const PlateCalibSolution& solution) {
    // Every member, the padding arrays included, starts at zero.
    SfsolveSolution record{};
    record.pointing = ToPluginPointing(solution.pointing);
    record.distortion = ToPluginDistortion(solution.distortion);
    record.rms_px = solution.rms_px;
    record.rms_arcsec = solution.rms_arcsec;
    record.inliers = solution.inliers;
    record.total = solution.total;
    record.converged = solution.converged ? 1 : 0;
    record.mag_lev = solution.mag_lev;
    record.vignetting_coeff = solution.vignetting_coeff;
    record.mag_lev_stddev = solution.mag_lev_stddev;
    record.gamma_est = solution.gamma_est;
    record.color_term = solution.color_term;
    record.photom_valid = solution.photom_valid ? 1 : 0;
    return record;
}

PlateCalibSolution DidUvuSolverPluginCodec::ToInternal(const SfsolveSolution& record) {
    PlateCalibSolution solution;
    solution.pointing = ToInternalPointing(record.pointing);
    // Overload resolution picks the distortion version of ToInternal by the argument's type, so
    // this is not a recursive call.
    solution.distortion = ToInternal(record.distortion);
    solution.rms_px = record.rms_px;
    solution.rms_arcsec = record.rms_arcsec;
    solution.inliers = record.inliers;
    solution.total = record.total;
    solution.converged = record.converged != 0;
    solution.mag_lev = record.mag_lev;
    solution.vignetting_coeff = record.vignetting_coeff;
    solution.mag_lev_stddev = record.mag_lev_stddev;
    solution.gamma_est = record.gamma_est;
    solution.color_term = record.color_term;
    solution.photom_valid = record.photom_valid != 0;
    return solution;
}

// Public on its own, so a distortion record can be converted without a whole solution; the
// solution overload uses it too.
DistortionModel DidUvuSolverPluginCodec::ToInternal(const SfsolveDistortionModel& record) {
    DistortionModel model;
    model.type = record.type;
    model.params = CopyFromFixed(record.params, record.n_params, SFSOLVE_MAX_PARAMS);
    model.params_fwd_x = ToInternalAxis(record.params_fwd_x);
    model.params_fwd_y = ToInternalAxis(record.params_fwd_y);
    model.params_rev_x = ToInternalAxis(record.params_rev_x);
    model.params_rev_y = ToInternalAxis(record.params_rev_y);
    model.equal_aspect = record.equal_aspect != 0;
    model.force_distortion_centre = record.force_distortion_centre != 0;
    model.asymmetry_corr = record.asymmetry_corr != 0;
    return model;
}
