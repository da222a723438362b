/*
 * Copies a calibration session into storable rows and rebuilds it from them. The main row holds
 * the central pointing values twice, as columns and inside the parameter text, and on reading the
 * text has the last word. Stars and matches become separate row lists tied together by observation
 * id, which is copied through without checking that a match's star exists. Residuals have no id of
 * their own and belong to the match at the same index, so the two lists must keep the same order.
 */
#include "diduvu_calibration_rows.h"

#include "angle_wrap.h"
#include "diduvu_astrometry.h"
#include "diduvu_calibration_json.h"
#include "diduvu_projection.h"

using astro_detail::kDegToRad;
using astro_detail::kRadToDeg;

// The solution supplies only fit and photometry values here; its own pointing and distortion are
// not consulted, so the caller must pass the ones that belong to that fit.
CameraCalibration CalibrationRowOf(const PlateCalibSolution& s, const PlatePointingModel& pointing,
                                   const DistortionModel& distortion, std::int32_t camera_id,
                                   std::int32_t width, std::int32_t height) {
    CameraCalibration row;
    row.camera_id = camera_id;
    row.model = CalibrationModelName(distortion.type);
    row.rms_px = s.rms_px;
    row.rms_arcsec = s.rms_arcsec;
    row.center_ra = pointing.ra0_rad;
    row.center_dec = pointing.dec0_rad;
    // Roll is the one angle converted: pi/2 is stored as 90, while the centre stays in radians.
    // SolutionFromCalibrationRow reverses exactly this.
    row.roll_deg = pointing.roll_rad * kRadToDeg;
    row.scale_x = pointing.scale_x;
    row.scale_y = pointing.scale_y;
    row.ref_time = pointing.ref_time_unix;
    row.inliers = s.inliers;
    row.total = s.total;
    // The text carries what has no column, such as the position angle, the horizontal centre and
    // the distortion coefficients.
    row.params_json = BuildCalibrationParamsJson(pointing, distortion);
    row.mag_lev = s.mag_lev;
    row.vignetting_coeff = s.vignetting_coeff;
    row.mag_lev_stddev = s.mag_lev_stddev;
    row.gamma_est = s.gamma_est;
    row.color_term = s.color_term;
    row.photom_valid = s.photom_valid ? 1 : 0;
    row.image_width = width;
    row.image_height = height;
    return row;
}

std::vector<CameraCalibrationStar> CalibrationStarRowsOf(
    const std::vector<ImageStarObs>& observations) {
    std::vector<CameraCalibrationStar> stars;
    stars.reserve(observations.size());
    for (const ImageStarObs& o : observations) {
        CameraCalibrationStar star;
        star.obs_id = o.id;
        star.x = o.x;
        star.y = o.y;
        star.raw_x = o.raw_x;
        star.raw_y = o.raw_y;
        star.flux = o.flux;
        star.fwhm = o.fwhm;
        star.snr = o.snr;
        star.manual = o.manual ? 1 : 0;
        star.locked = o.locked ? 1 : 0;
        star.quality = o.quality;
        stars.push_back(star);
    }
    return stars;
}

std::vector<CameraCalibrationMatch> CalibrationMatchRowsOf(
    const std::vector<StarMatch>& matches, const std::vector<ResidualSample>& residuals) {
    std::vector<CameraCalibrationMatch> rows;
    rows.reserve(matches.size());
    for (std::size_t i = 0; i < matches.size(); ++i) {
        const StarMatch& m = matches[i];
        // The stored residuals come from this list and not from the match's own values, so an
        // empty list stores zeros. A list that is not empty must reach at least matches.size()
        // entries, since the index is not checked.
        const ResidualSample r =
            residuals.empty() ? ResidualSample{0.0, 0.0, 0.0, 0.0} : residuals[i];
        CameraCalibrationMatch match;
        match.obs_id = m.obs_id;
        match.catalog_id = m.cat_id;
        match.weight = m.weight;
        match.residual_dx = r.dx;
        match.residual_dy = r.dy;
        match.residual_px = r.radial_err_px;
        match.residual_arcsec = r.angular_err_arcsec;
        rows.push_back(match);
    }
    return rows;
}

void SolutionFromCalibrationRow(const CameraCalibration& row, const ProjectionContext& context,
                                PlateCalibSolution& s) {
    s.pointing = PlatePointingModel{};
    s.pointing.ra0_rad = row.center_ra;
    s.pointing.dec0_rad = row.center_dec;
    s.pointing.roll_rad = row.roll_deg * kDegToRad;
    s.pointing.scale_x = row.scale_x;
    s.pointing.scale_y = row.scale_y;
    s.pointing.ref_time_unix = row.ref_time;
    s.rms_px = row.rms_px;
    s.rms_arcsec = row.rms_arcsec;
    s.inliers = row.inliers;
    s.total = row.total;
    s.converged = true;
    // Runs after the columns are copied, so a pointing member in the text replaces its column:
    // with scale_x 100 in the column and 101 in the text, 101 remains. Fields the text lacks keep
    // the column value or the default.
    if (!row.params_json.empty())
        ReadCalibrationParamsJson(row.params_json, s.pointing, s.distortion);
    // Works on a copy so that the caller's context keeps its date. The reference time is taken
    // only now because the text may have replaced the column's; a time of 0 or less leaves the
    // context's own date in use.
    ProjectionContext at_reference = context;
    if (s.pointing.ref_time_unix > 0.0) at_reference.jd = UnixToJD(s.pointing.ref_time_unix);
    // Without a positive Julian date no context is passed at all. The distortion goes in too, so
    // it must have been read by this point.
    NormalizePointingModel(s.pointing, at_reference.jd > 0.0 ? &at_reference : nullptr, 0.0, 0.0,
                           &s.distortion);
    s.mag_lev = row.mag_lev;
    s.vignetting_coeff = row.vignetting_coeff;
    s.mag_lev_stddev = row.mag_lev_stddev;
    s.gamma_est = row.gamma_est;
    s.color_term = row.color_term;
    s.photom_valid = row.photom_valid != 0;
}

void ObservationsFromStarRows(const std::vector<CameraCalibrationStar>& stars,
                              std::vector<ImageStarObs>& observations, std::int32_t& next_obs_id) {
    observations.clear();
    next_obs_id = 1;
    for (const CameraCalibrationStar& star : stars) {
        ImageStarObs o;
        o.id = star.obs_id;
        o.x = star.x;
        o.y = star.y;
        o.raw_x = star.raw_x;
        o.raw_y = star.raw_y;
        o.flux = star.flux;
        o.fwhm = star.fwhm;
        o.snr = star.snr;
        o.quality = star.quality;
        o.peak = 0.0;
        o.manual = star.manual != 0;
        o.locked = star.locked != 0;
        o.mag = 99.0;
        observations.push_back(o);
        // Tracks the highest id plus one, whatever the row order: ids 4, 9, 2 give 5, 10, 10. Ids
        // below 1 leave the start value of 1.
        if (o.id >= next_obs_id) next_obs_id = o.id + 1;
    }
}

void MatchesFromRows(const std::vector<CameraCalibrationMatch>& rows,
                     std::vector<StarMatch>& matches, std::vector<ResidualSample>& residuals) {
    matches.clear();
    residuals.clear();
    for (const CameraCalibrationMatch& m : rows) {
        // Pixel and arcsecond errors go into both the match and the residual, and both lists grow
        // in step, which keeps the index pairing that CalibrationMatchRowsOf relies on when saving
        // again.
        matches.push_back(
            StarMatch{m.obs_id, m.catalog_id, m.weight, m.residual_px, m.residual_arcsec});
        residuals.push_back(
            ResidualSample{m.residual_dx, m.residual_dy, m.residual_px, m.residual_arcsec});
    }
}
