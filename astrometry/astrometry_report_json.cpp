/*
 * Builds the report's metadata as a JSON object and turns it into text. One loop over the matches
 * fills two parallel arrays, so entry i of "residuals" and of "matches" describes the same pair.
 * Objects of this JSON type keep their keys sorted, so the output order doesn't depend on the
 * order of the assignments.
 */
#include "astrometry_report_json.h"

#include "astrometry_report_checks.h"

namespace tw::astrometry_report {

nlohmann::json BuildMetadata(const AstrometryReportInput& input,
                             const ProjectedPositions& projected, const ReportMetrics& metrics) {
    nlohmann::json residuals = nlohmann::json::array();
    nlohmann::json matches = nlohmann::json::array();
    for (std::size_t i = 0; i < input.matches.size(); ++i) {
        const StarMatch& match = input.matches[i];
        // Match and sample are paired by index alone, so the residuals must be in match order and
        // there must be at least as many of them as matches.
        const ResidualSample& sample = input.residuals[i];
        residuals.push_back({{"angular_error_arcsec", sample.angular_err_arcsec},
                             {"dx", sample.dx},
                             {"dy", sample.dy},
                             {"radial_error_px", sample.radial_err_px}});
        // at() throws std::out_of_range for a star without a projected position, so no partial
        // document is returned.
        const Point& catalog = projected.at(match.cat_id);
        matches.push_back({{"catalog_id", match.cat_id},
                           {"catalog_x", catalog.x},
                           {"catalog_y", catalog.y},
                           {"dx", sample.dx},
                           {"dy", sample.dy},
                           {"observation_id", match.obs_id},
                           {"residual_arcsec", match.residual_arcsec},
                           {"residual_px", match.residual_px},
                           {"weight", match.weight}});
    }

    const PlateCalibSolution& solution = input.solution;
    nlohmann::json document = nlohmann::json::object();
    document["center"] = {{"dec_rad", solution.pointing.dec0_rad},
                          {"ra_rad", solution.pointing.ra0_rad}};
    // string() gives the path in the platform's narrow encoding, which has to be valid UTF-8 to
    // get through SerializeMetadata.
    document["event_image_path"] = NormalizedAbsolutePath(input.event_image_path).string();
    document["event_time"] = input.event_time;
    document["image_height"] = input.image_height;
    document["image_width"] = input.image_width;
    document["match_count"] = input.matches.size();
    document["matches"] = std::move(matches);
    document["report_identity"] = input.report_identity;
    document["residuals"] = std::move(residuals);
    document["rms"] = {{"arcsec", metrics.rms_arcsec}, {"px", metrics.rms_px}};
    document["roll_rad"] = solution.pointing.roll_rad;
    document["solution_rms"] = {{"arcsec", solution.rms_arcsec}, {"px", solution.rms_px}};
    return document;
}

std::string SerializeMetadata(const nlohmann::json& document) {
    // The false leaves non-ASCII characters unescaped. A NaN or infinite number doesn't throw
    // here: the library writes it as null.
    std::string text = document.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
    text.push_back('\n');
    return text;
}

}  // namespace tw::astrometry_report
