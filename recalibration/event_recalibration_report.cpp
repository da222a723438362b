// The astrometry report of the event behind a promoted candidate: built from
// the stored candidate row, written best effort beside the event's image, and
// recorded on the night row.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "event_recalibration_service_impl.h"
#include "recalibration/candidate_rows.h"
#include "recalibration/event_recalibration_repository.h"
#include "storage/event_file_names.h"

namespace {

// Turns a stored candidate row into the input of an astrometry report, has the report generated,
// and records the outcome on the night row and in the camera's in-memory status. BuildReportInput
// checks the candidate against its night and fills the input, with ReadDetails copying the
// observations, catalog stars and matches out of the details JSON through strict readers.
// GenerateSelectedReportBestEffort drives the sequence: build, generate, store the result, and
// only then update the shared status under the state mutex. A failure on the way becomes a
// recorded or logged outcome and does not reach the caller.
constexpr const char* kReportIdentityPrefix = "event-recalibration-v1:";

// Strict readers of the details document: a missing key or a value of
// another JSON type throws.
double Number(const nlohmann::json& object, const char* key) {
    // A missing key throws from at(). Integers pass as well, so a coordinate written as 12 reads
    // as 12.0; a quoted "12" is refused.
    const nlohmann::json& value = object.at(key);
    if (!value.is_number()) throw std::invalid_argument(std::string(key) + " is not a number");
    return value.get<double>();
}

std::int32_t Integer(const nlohmann::json& object, const char* key) {
    const nlohmann::json& value = object.at(key);
    // A value written with a fraction, even 3.0, is stored as floating point by the JSON library
    // and is refused here.
    if (!value.is_number_integer()) {
        throw std::invalid_argument(std::string(key) + " is not an integer");
    }
    return value.get<std::int32_t>();
}

std::uint32_t Unsigned(const nlohmann::json& object, const char* key) {
    const nlohmann::json& value = object.at(key);
    // The parser stores non-negative whole numbers as unsigned, so 5 passes and -5 throws instead
    // of wrapping to a huge color value.
    if (!value.is_number_unsigned()) {
        throw std::invalid_argument(std::string(key) + " is not an unsigned integer");
    }
    return value.get<std::uint32_t>();
}

const nlohmann::json& Array(const nlohmann::json& document, const char* key) {
    const nlohmann::json& value = document.at(key);
    if (!value.is_array()) throw std::invalid_argument(std::string(key) + " is not an array");
    return value;
}

// Appends to the three sections of the input and throws at the first bad element, so after an
// exception the lists may be partly filled. BuildReportInput turns that exception into
// "report_input_invalid".
void ReadDetails(const std::string& details_json, AstrometryReportInput& input) {
    // The flags make malformed text throw and give comments inside the JSON no special treatment.
    const nlohmann::json document = nlohmann::json::parse(details_json, nullptr, true, false);
    if (!document.is_object()) throw std::invalid_argument("details are not an object");
    for (const nlohmann::json& element : Array(document, "observations")) {
        ImageStarObs observation;
        observation.id = Integer(element, "id");
        observation.x = Number(element, "x");
        observation.y = Number(element, "y");
        observation.raw_x = Number(element, "raw_x");
        observation.raw_y = Number(element, "raw_y");
        observation.flux = Number(element, "flux");
        observation.fwhm = Number(element, "fwhm");
        observation.snr = Number(element, "snr");
        observation.quality = static_cast<float>(Number(element, "quality"));
        // The one optional key: details without a peak read as 0.0, but a peak of another type
        // still throws.
        observation.peak = element.contains("peak") ? Number(element, "peak") : 0.0;
        observation.manual = true;
        observation.locked = false;
        observation.mag = 99.0;
        input.observations.push_back(observation);
    }
    for (const nlohmann::json& element : Array(document, "catalog")) {
        CatalogStar star;
        star.id = Integer(element, "id");
        const nlohmann::json& name = element.at("name");
        if (!name.is_string()) throw std::invalid_argument("name is not a string");
        star.name = name.get<std::string>();
        star.ra_rad = Number(element, "ra");
        star.dec_rad = Number(element, "dec");
        star.mag = static_cast<float>(Number(element, "mag"));
        star.bv = static_cast<float>(Number(element, "bv"));
        star.color = Unsigned(element, "color");
        input.catalog_stars.push_back(star);
    }
    for (const nlohmann::json& element : Array(document, "matches")) {
        StarMatch match{Integer(element, "obs_id"), Integer(element, "catalog_id"),
                        Number(element, "weight"), Number(element, "residual_px"),
                        Number(element, "residual_arcsec")};
        // One residual is pushed for each match, so matches[i] and residuals[i] describe the same
        // pair; keep the two pushes together.
        ResidualSample residual{Number(element, "residual_dx"), Number(element, "residual_dy"),
                                match.residual_px, match.residual_arcsec};
        input.matches.push_back(match);
        input.residuals.push_back(residual);
    }
}

}  // namespace

bool EventRecalibrationService::Impl::BuildReportInput(
    const CameraAutoCalibrationCandidate& candidate, int night_id,
    const std::string& root_fingerprint, AstrometryReportInput* input, std::string* error) const {
    // Refuses a candidate that belongs to another night or was not stored yet (negative id) before
    // the output is touched; on this path a non-null input keeps its old content.
    if (night_id < 0 || input == nullptr || candidate.id < 0 || candidate.night_id != night_id ||
        candidate.image_path.empty() || candidate.image_width <= 0 || candidate.image_height <= 0 ||
        root_fingerprint.empty()) {
        SetText(error, "report_input_mismatch");
        return false;
    }
    *input = AstrometryReportInput();
    try {
        input->event_image_path = CanonicalReportPathString(candidate.image_path);
        std::filesystem::path stem(input->event_image_path);
        // Only the last extension goes, so "/data/ev.1.jpg" gives the stem "/data/ev.1" and both
        // outputs land beside the event image.
        stem.replace_extension();
        input->output_image_path =
            CanonicalReportPathString(stem.string() + kEventAstrometryImageSuffix);
        input->output_json_path =
            CanonicalReportPathString(stem.string() + kEventAstrometryReportSuffix);
        // Night 12, candidate 34 and fingerprint "abc" give "event-recalibration-v1:12:34:abc", so
        // a report can be tied to the exact row and root it came from.
        input->report_identity = kReportIdentityPrefix + std::to_string(night_id) + ":" +
                                 std::to_string(candidate.id) + ":" + root_fingerprint;
        input->image_width = candidate.image_width;
        input->image_height = candidate.image_height;
        input->event_time = candidate.event_time;
        input->station = station;
        input->solution = candidate_rows::ParseSolution(candidate.solution_json);
        ReadDetails(candidate.details_json, *input);
    } catch (...) {
        SetText(error, "report_input_invalid");
        return false;
    }
    SetText(error, "");
    return true;
}

void EventRecalibrationService::Impl::GenerateSelectedReportBestEffort(
    int camera_id, int night_id, const CameraAutoCalibrationCandidate& candidate,
    const std::string& root_fingerprint) noexcept {
    // The function is noexcept, so anything that escaped this outer block would end the process;
    // building strings, locking and logging can all throw.
    try {
        AstrometryReportInput input;
        bool generated = false;
        if (BuildReportInput(candidate, night_id, root_fingerprint, &input, nullptr)) {
            try {
                std::string ignored;
                // An unset generator counts as a failed generation, just like one that returns
                // false or throws.
                generated = deps.generate_report && deps.generate_report(input, &ignored);
            } catch (...) {
                generated = false;
            }
        }
        const std::string status = generated ? kReportGenerated : kReportGenerationFailed;
        int code = 5;
        try {
            // The output path is stored only for a generated report; a failure is still recorded,
            // with an empty path.
            code = repository
                       .RecordReportResultDetailed(
                           night_id, generated ? input.output_json_path : std::string(), status)
                       .code;
        } catch (...) {
            code = 5;
        }
        // Memory follows the database: the status changes only once the row holds the result, and
        // only while the camera is still on this night, because generation ran without the state
        // lock.
        if (code == 0) {
            std::lock_guard<std::mutex> lock(state->mutex);
            const auto it = state->cameras.find(camera_id);
            if (it != state->cameras.end() && it->second.night_id == night_id) {
                it->second.status.report_status = status;
            }
        }
        // A result that could not be stored is logged as such even when the report itself was
        // generated.
        LogTransition(camera_id, code != 0   ? "report_result_persistence_failed"
                                 : generated ? "report_generated"
                                             : "report_generation_failed");
    } catch (...) {
    }
}
