/*
 * Flattens one evaluated event into a storable row, and carries fitted solutions to JSON, back
 * again and through exact comparison. BuildRow copies the measurements, settles the verdict and
 * then has the JSON helpers render the texts. Writer, reader and comparisons walk shared tables
 * that pair a key with a member pointer, so a pointing or distortion entry added to its table
 * reaches all of them. Fields outside those tables are named by hand in each function and must be
 * kept in step. Nothing is stored here and no state is shared between calls.
 */
#include "candidate_rows.h"

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

#include "astrometry/diduvu_calibration_json.h"
#include "config/recalibration_settings.h"
#include "json_fields.h"

using nlohmann::json;

namespace candidate_rows {

namespace {

// The reason is the one from the image quality stage, so it can differ from the row's
// reject_reason, which comes from the fit or the override.
json QualityJson(const ImageQualityResult& quality) {
    json object = json::object();
    object["accepted"] = quality.accepted;
    object["reason"] = CandidateRejectReasonToken(quality.reason);
    object["masked_fraction"] = quality.masked_fraction;
    object["background_median"] = quality.background_median;
    object["background_mad"] = quality.background_mad;
    object["saturated_fraction"] = quality.saturated_fraction;
    return object;
}

// Writes the evidence behind an accepted candidate. Matches refer to observations and stars by id,
// while the entries of validation_flags belong to matches by position, so both arrays must keep
// the candidate's order.
json DetailsJson(const EventRecalibrationCandidateResult& candidate) {
    json observations = json::array();
    for (const ImageStarObs& obs : candidate.observations) {
        json item = json::object();
        item["id"] = obs.id;
        item["x"] = obs.x;
        item["y"] = obs.y;
        item["raw_x"] = obs.raw_x;
        item["raw_y"] = obs.raw_y;
        item["flux"] = obs.flux;
        item["fwhm"] = obs.fwhm;
        item["snr"] = obs.snr;
        item["manual"] = obs.manual;
        item["locked"] = obs.locked;
        item["quality"] = static_cast<double>(obs.quality);
        observations.push_back(std::move(item));
    }
    json catalog = json::array();
    for (const CatalogStar& star : candidate.catalog) {
        json item = json::object();
        item["id"] = star.id;
        item["name"] = star.name;
        item["ra"] = star.ra_rad;
        item["dec"] = star.dec_rad;
        item["mag"] = static_cast<double>(star.mag);
        item["bv"] = static_cast<double>(star.bv);
        item["color"] = star.color;
        catalog.push_back(std::move(item));
    }
    json matches = json::array();
    json flags = json::array();
    // Walks by index because a residual carries no id of its own; its position is what ties it to
    // the match.
    for (std::size_t i = 0; i < candidate.matches.size(); ++i) {
        const StarMatch& match = candidate.matches[i];
        // A match without its residual is written with zero residuals.
        const ResidualSample residual = i < candidate.residuals.size()
                                            ? candidate.residuals[i]
                                            : ResidualSample{0.0, 0.0, 0.0, 0.0};
        json item = json::object();
        item["obs_id"] = match.obs_id;
        item["catalog_id"] = match.cat_id;
        item["weight"] = match.weight;
        item["residual_dx"] = residual.dx;
        item["residual_dy"] = residual.dy;
        item["residual_px"] = residual.radial_err_px;
        item["residual_arcsec"] = residual.angular_err_arcsec;
        matches.push_back(std::move(item));
    }
    // Flags are written as the numbers 0 and 1, not as JSON booleans. The whole list is copied,
    // whatever the number of matches.
    for (std::uint8_t flag : candidate.validation_flags) flags.push_back(flag);
    json details = json::object();
    details["observations"] = std::move(observations);
    details["catalog"] = std::move(catalog);
    details["matches"] = std::move(matches);
    details["validation_flags"] = std::move(flags);
    return details;
}

}  // namespace

// Fills the measurements for accepted and rejected events alike, so a refused row still shows how
// far the event came. The base supplies only its root fingerprint, and that only when the
// candidate is accepted.
CameraAutoCalibrationCandidate BuildRow(const EventRecalibrationTask& task,
                                        const CalibrationSnapshot& base, int night_id,
                                        const EventRecalibrationProcessResult& result,
                                        CandidateRejectReason override_reason) {
    const ImageQualityResult& quality = result.quality;
    const EventRecalibrationCandidateResult& candidate = result.candidate;
    const CandidateMetrics& metrics = candidate.metrics;

    CameraAutoCalibrationCandidate row;
    row.id = -1;
    row.cluster_id = -1;
    row.night_id = night_id;
    row.camera_id = task.camera_id;
    row.event_id = task.event_id;
    row.event_time = task.event_time;
    row.image_path = task.image_path;
    row.image_width = static_cast<std::int32_t>(task.image.width);
    row.image_height = static_cast<std::int32_t>(task.image.height);
    row.masked_fraction = quality.masked_fraction;
    row.background_median = quality.background_median;
    row.background_mad = quality.background_mad;
    row.saturated_fraction = quality.saturated_fraction;
    // Both counts are taken from the lists themselves. The match count therefore does not depend
    // on metrics.match_count, which is a sum over grid cells and stays 0 if the grid was never
    // filled.
    row.detected_star_count = static_cast<std::int32_t>(candidate.observations.size());
    row.match_count = static_cast<std::int32_t>(candidate.matches.size());
    row.inlier_count = metrics.inlier_count;
    row.inlier_ratio = metrics.inlier_ratio;
    row.grid_cell_count = metrics.grid_cell_count;
    row.base_validation_rms_px = metrics.base_validation_rms_px;
    row.train_rms_px = metrics.train_rms_px;
    row.validation_rms_px = metrics.validation_rms_px;
    row.validation_p90_px = metrics.validation_p90_px;
    row.validation_max_px = metrics.validation_max_px;
    row.center_shift_px = metrics.center_shift_px;
    row.edge_shift_px = metrics.edge_shift_px;
    row.rank_score = metrics.rank_score;

    // The override beats the fit in both directions: an accepted candidate becomes rejected, and
    // an already rejected one gets the override's reason in place of its own.
    const bool overridden = override_reason != CandidateRejectReason::None;
    const CandidateRejectReason reason = overridden ? override_reason : candidate.reason;
    const bool accepted = !overridden && candidate.accepted;
    // A candidate refused without a named reason is stored as "none".
    row.status = accepted ? "Qualified" : "Rejected";
    row.reject_reason = accepted ? "" : CandidateRejectReasonToken(reason);
    // Written for each row, since the quality figures help to explain a rejection as well.
    row.quality_json = QualityJson(quality).dump();
    // The test uses the final verdict, not candidate.accepted, so an accepted fit that is
    // overridden stores neither text.
    if (accepted) {
        row.solution_json = SolutionJson(candidate.solution, base.root_fingerprint).dump();
        row.details_json = DetailsJson(candidate).dump();
    }
    return row;
}

// Builds the document that ParseSolution reads, so a key changed here has to change there too, and
// texts already stored under the old key would no longer parse.
json SolutionJson(const PlateCalibSolution& solution, const std::string& root_fingerprint) {
    json pointing = json::object();
    // Each table entry names a key and the member it stands for; the member pointer picks that
    // field from this solution.
    for (const auto& [key, field] : kPointingJsonFields) pointing[key] = solution.pointing.*field;
    json distortion = json::object();
    distortion["type"] = solution.distortion.type;
    for (const auto& [key, list] : kDistortionJsonLists)
        distortion[key] = solution.distortion.*list;
    for (const auto& [key, flag] : kDistortionJsonFlags)
        distortion[key] = solution.distortion.*flag;

    json fitted = json::object();
    fitted["pointing"] = std::move(pointing);
    fitted["distortion"] = std::move(distortion);
    // These numbers sit directly in the solution object, beside pointing and distortion, so their
    // keys must not collide with those names or with the four set below.
    for (const auto& [key, field] : tw::json_fields::kSolutionJsonNumbers)
        fitted[key] = solution.*field;
    fitted["inliers"] = solution.inliers;
    fitted["total"] = solution.total;
    fitted["photom_valid"] = solution.photom_valid;
    fitted["converged"] = solution.converged;

    // The fingerprint stays outside the solution object, so a reader can look at it without taking
    // the solution apart.
    json document = json::object();
    document["root_fingerprint"] = root_fingerprint;
    document["solution"] = std::move(fitted);
    return document;
}

// Rebuilds a solution from stored text, either completely or not at all: the result is a local
// object, so an exception part way leaves the caller with nothing half filled.
PlateCalibSolution ParseSolution(const std::string& text) {
    const json document = json::parse(text);
    // Lookups go through at(), which throws on a missing key. The references point into document,
    // which has to outlive them.
    const json& fitted = document.at("solution");
    const json& pointing = fitted.at("pointing");
    const json& distortion = fitted.at("distortion");

    // A field that is neither in a table nor named below keeps its default value, so it would be
    // lost on a round trip without any error.
    PlateCalibSolution solution;
    for (const auto& [key, field] : kPointingJsonFields)
        solution.pointing.*field = tw::json_fields::Number(pointing.at(key));
    solution.distortion.type = tw::json_fields::Integer(distortion.at("type"));
    for (const auto& [key, list] : kDistortionJsonLists)
        solution.distortion.*list = tw::json_fields::NumberList(distortion.at(key));
    for (const auto& [key, flag] : kDistortionJsonFlags)
        solution.distortion.*flag = tw::json_fields::Flag(distortion.at(key));
    for (const auto& [key, field] : tw::json_fields::kSolutionJsonNumbers)
        solution.*field = tw::json_fields::Number(fitted.at(key));
    // The counts and flags follow the same order as in SolutionJson, which makes the two easy to
    // compare when a field is added.
    solution.inliers = tw::json_fields::Integer(fitted.at("inliers"));
    solution.total = tw::json_fields::Integer(fitted.at("total"));
    solution.photom_valid = tw::json_fields::Flag(fitted.at("photom_valid"));
    solution.converged = tw::json_fields::Flag(fitted.at("converged"));
    return solution;
}

// Compares without tolerance, because these fields are meant to be copied and not computed again;
// a difference in the last bit already counts. Direction, roll and fit statistics are left out, as
// a new fit may change them.
bool FixedFieldsEqual(const PlateCalibSolution& a, const PlateCalibSolution& b) {
    bool equal = a.pointing.scale_x == b.pointing.scale_x &&
                 a.pointing.scale_y == b.pointing.scale_y &&
                 a.pointing.f_scale_px_per_deg == b.pointing.f_scale_px_per_deg &&
                 a.distortion.type == b.distortion.type && a.mag_lev == b.mag_lev &&
                 a.vignetting_coeff == b.vignetting_coeff && a.mag_lev_stddev == b.mag_lev_stddev &&
                 a.gamma_est == b.gamma_est && a.color_term == b.color_term &&
                 a.photom_valid == b.photom_valid;
    // Once a difference is found the remaining lists and flags are no longer compared, though the
    // loops still run through their tables.
    for (const auto& [key, list] : kDistortionJsonLists)
        equal = equal && a.distortion.*list == b.distortion.*list;
    for (const auto& [key, flag] : kDistortionJsonFlags)
        equal = equal && a.distortion.*flag == b.distortion.*flag;
    return equal;
}

// Tells whether two solutions are the same in every respect compared here, for example a stored
// one after reading it back. A solution holding a NaN in a compared number is unequal even to
// itself.
bool CompleteSolutionEqual(const PlateCalibSolution& a, const PlateCalibSolution& b) {
    // Leaves at the first pointing number that differs, before the statistics and the longer
    // distortion lists are looked at.
    for (const auto& [key, field] : kPointingJsonFields)
        if (!(a.pointing.*field == b.pointing.*field)) return false;
    // FixedFieldsEqual comes last, so its table walks run only when the plain fields already
    // agree.
    return a.rms_px == b.rms_px && a.rms_arcsec == b.rms_arcsec && a.inliers == b.inliers &&
           a.total == b.total && a.converged == b.converged && FixedFieldsEqual(a, b);
}

}  // namespace candidate_rows
