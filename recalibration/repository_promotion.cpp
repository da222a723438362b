// Promotion of a night's selected candidate to the camera's pending
// calibration, the report outcome of a night, and the readers of the stored
// solutions that promotion checks against each other.

#include <array>
#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "astrometry/angle_wrap.h"
#include "astrometry/diduvu_calibration_json.h"
#include "astrometry/diduvu_distortion.h"
#include "event_recalibration_repository.h"
#include "json_fields.h"
#include "repository_steps.h"

using namespace tw::orm;
using namespace tw::repository;
using nlohmann::json;
using Night = CameraAutoCalibrationNight;
using Candidate = CameraAutoCalibrationCandidate;
using State = CameraCalibrationState;

namespace {

using astro_detail::kPi;

// The canonical shape of a stored distortion, through the same
// normalisation the rest of the program applies (no image centre).
void NormalizeStoredDistortion(PlateCalibSolution& solution) {
    // The exception does not reach the user of the repository: promotion parses inside a try block
    // and reports it as invalid_candidate_payload.
    if (!IsKnownDistortionType(solution.distortion.type))
        throw std::invalid_argument("unsupported distortion type");
    NormalizeDistortionModel(solution.distortion, 0.0, 0.0);
}

// The fallback applies only to a missing key. A value that is present goes through the strict
// number reader.
double OptionalNumber(const json& object, const char* key, double fallback) {
    const json* value = tw::json_fields::Find(object, key);
    return value ? tw::json_fields::Number(*value) : fallback;
}

// The solution of a stored calibration row: its columns, with the scales,
// reference time and distortion of its parameter text. The other pointing
// numbers stay 0 and converged false.
PlateCalibSolution ParseBaseSolution(const CameraCalibration& row) {
    PlateCalibSolution s;
    PlatePointingModel& p = s.pointing;
    // Right ascension and declination are copied as they are, because the columns already hold
    // radians. Only the roll is stored in degrees: 90 becomes about 1.5708. PromotedRow does the
    // reverse.
    p.ra0_rad = row.center_ra;
    p.dec0_rad = row.center_dec;
    p.roll_rad = row.roll_deg * kPi / 180.0;
    p.scale_x = row.scale_x;
    p.scale_y = row.scale_y;
    p.ref_time_unix = row.ref_time;
    s.rms_px = row.rms_px;
    s.rms_arcsec = row.rms_arcsec;
    s.inliers = row.inliers;
    s.total = row.total;
    s.mag_lev = row.mag_lev;
    s.vignetting_coeff = row.vignetting_coeff;
    s.mag_lev_stddev = row.mag_lev_stddev;
    s.gamma_est = row.gamma_est;
    s.color_term = row.color_term;
    s.photom_valid = row.photom_valid != 0;
    // The columns hold no distortion, so a row without its parameter text cannot serve as the base
    // of a comparison.
    if (row.params_json.empty()) throw std::invalid_argument("base calibration solution is empty");

    const json document = json::parse(row.params_json);
    const json& solution = tw::json_fields::SolutionObject(document);
    if (const json* pointing = tw::json_fields::Find(solution, "pointing");
        pointing && pointing->is_object()) {
        // The text takes precedence over the columns, which only fill gaps. A column of 100.0 with
        // 100.25 in the text gives 100.25. This matters because FixedFieldsEqual later compares
        // the scales without tolerance.
        p.scale_x = OptionalNumber(*pointing, "scale_x", p.scale_x);
        p.scale_y = OptionalNumber(*pointing, "scale_y", p.scale_y);
        p.ref_time_unix = OptionalNumber(*pointing, "ref_time_unix", p.ref_time_unix);
    }
    DistortionModel& d = s.distortion;
    if (const json* distortion = tw::json_fields::Find(solution, "distortion");
        distortion && distortion->is_object()) {
        const json* type = tw::json_fields::Find(*distortion, "type");
        // Missing entries are tolerated in a stored row, unlike in a candidate: no type means no
        // distortion, and a missing list is read as empty.
        d.type = type ? tw::json_fields::Integer(*type) : DistortionNone;
        for (const auto& [key, list] : kDistortionJsonLists) {
            const json* value = tw::json_fields::Find(*distortion, key);
            d.*list = value ? tw::json_fields::NumberList(*value) : std::vector<double>{};
        }
        // A missing flag takes the default of a new model.
        const DistortionModel defaults;
        // The table pairs a JSON key with a member pointer. The candidate parser and the
        // comparison use the same tables, so a flag added there is read and compared in all of
        // these places.
        for (const auto& [key, flag] : kDistortionJsonFlags) {
            const json* value = tw::json_fields::Find(*distortion, key);
            d.*flag = value ? tw::json_fields::Flag(*value) : defaults.*flag;
        }
    } else {
        // Rows written before the distortion object carried only these two.
        const json* type = tw::json_fields::Find(solution, "distortion_type");
        // In this older layout the type and the parameters sit directly in the solution. The flags
        // and the other lists keep the defaults of a new model.
        d.type = type ? tw::json_fields::Integer(*type) : DistortionNone;
        const json* params = tw::json_fields::Find(solution, "distortion_params");
        d.params = params ? tw::json_fields::NumberList(*params) : std::vector<double>{};
    }
    // Both layouts end here, so an old row and a new one describing the same distortion can be
    // compared with a candidate, which must already be in this form.
    NormalizeStoredDistortion(s);
    return s;
}

// A candidate's solution text, every key required; its distortion must
// already be in canonical form.
PlateCalibSolution ParseCandidateSolution(const json& document) {
    // The at() calls throw on a missing key or on a value that is not an object, and the caller
    // turns that into one reason. Nothing is filled in by default here, because the text will
    // become the parameter text of a calibration.
    const json& solution = tw::json_fields::SolutionObject(document);
    const json& pointing = solution.at("pointing");
    const json& distortion = solution.at("distortion");
    // The fingerprint is looked for at the top level of the document, not inside the solution
    // object. A document that is not an object yields end(), which the next test rejects.
    const auto fingerprint =
        document.is_object() ? document.find("root_fingerprint") : document.end();
    // The order of the tests protects the iterator: it is compared with end() before it is
    // dereferenced, and known to be a string before get_ref reads it. Promotion relies on this
    // check when it reads the fingerprint again.
    if (!solution.is_object() || !pointing.is_object() || !distortion.is_object() ||
        fingerprint == document.end() || !fingerprint->is_string() ||
        fingerprint->get_ref<const std::string&>().empty())
        throw std::invalid_argument("candidate solution shape is invalid");

    PlateCalibSolution s;
    for (const auto& [key, field] : kPointingJsonFields)
        s.pointing.*field = tw::json_fields::Number(pointing.at(key));
    DistortionModel& d = s.distortion;
    d.type = tw::json_fields::Integer(distortion.at("type"));
    for (const auto& [key, list] : kDistortionJsonLists)
        d.*list = tw::json_fields::NumberList(distortion.at(key));
    for (const auto& [key, flag] : kDistortionJsonFlags)
        d.*flag = tw::json_fields::Flag(distortion.at(key));
    for (const auto& [key, field] : tw::json_fields::kSolutionJsonNumbers)
        s.*field = tw::json_fields::Number(solution.at(key));
    s.inliers = tw::json_fields::Integer(solution.at("inliers"));
    s.total = tw::json_fields::Integer(solution.at("total"));
    s.converged = tw::json_fields::Flag(solution.at("converged"));
    s.photom_valid = tw::json_fields::Flag(solution.at("photom_valid"));

    // Normalisation works in place, so a copy is kept to see whether it changed anything. A change
    // leads to refusal and not to a silent correction, because PromotedRow stores the original
    // JSON text, which would then differ from the solution that was checked.
    const DistortionModel as_stored = d;
    NormalizeStoredDistortion(s);
    bool canonical = true;
    // The vectors must match in length and in each value. A NaN in a list also fails, since NaN is
    // not equal to itself.
    for (const auto& [key, list] : kDistortionJsonLists)
        canonical = canonical && d.*list == as_stored.*list;
    for (const auto& [key, flag] : kDistortionJsonFlags)
        canonical = canonical && d.*flag == as_stored.*flag;
    if (!canonical) throw std::invalid_argument("candidate distortion is not canonical");
    return s;
}

// An empty list passes, so a solution without distortion parameters is accepted.
bool AllFinite(const std::vector<double>& values) {
    for (double value : values)
        if (!std::isfinite(value)) return false;
    return true;
}

// Covers the floating-point members named in the three tables. Counts and flags need no such test.
// The numbers a base row does not supply are 0 and therefore pass.
bool FiniteSolution(const PlateCalibSolution& s) {
    for (const auto& [key, field] : kPointingJsonFields)
        if (!std::isfinite(s.pointing.*field)) return false;
    for (const auto& [key, list] : kDistortionJsonLists)
        if (!AllFinite(s.distortion.*list)) return false;
    for (const auto& [key, field] : tw::json_fields::kSolutionJsonNumbers)
        if (!std::isfinite(s.*field)) return false;
    return true;
}

// Whether the candidate re-fitted only the pointing of the base: scales,
// distortion and photometry carried over exactly. The reference time,
// f_scale_px_per_deg (0 in a base read from a row) and the other pointing
// numbers may differ. The service's comparison of this name includes
// f_scale_px_per_deg; the two stay apart.
bool FixedFieldsEqual(const PlateCalibSolution& a, const PlateCalibSolution& b) {
    // The comparison is exact on purpose: these values are carried over from the base and not
    // fitted again, so even a difference of 1e-9 shows that something else was changed. Infinities
    // and NaN are ruled out earlier by FiniteSolution.
    bool equal = a.pointing.scale_x == b.pointing.scale_x &&
                 a.pointing.scale_y == b.pointing.scale_y &&
                 a.distortion.type == b.distortion.type && a.mag_lev == b.mag_lev &&
                 a.vignetting_coeff == b.vignetting_coeff && a.mag_lev_stddev == b.mag_lev_stddev &&
                 a.gamma_est == b.gamma_est && a.color_term == b.color_term &&
                 a.photom_valid == b.photom_valid;
    for (const auto& [key, list] : kDistortionJsonLists)
        equal = equal && a.distortion.*list == b.distortion.*list;
    for (const auto& [key, flag] : kDistortionJsonFlags)
        equal = equal && a.distortion.*flag == b.distortion.*flag;
    return equal;
}

// Reads the stars of a candidate, keeping the order of the text. One invalid entry rejects the
// whole list by an exception, so a calibration is not stored with part of its stars.
std::vector<CameraCalibrationStar> ParseObservations(const json& document) {
    const json& observations = document.at("observations");
    if (!observations.is_array()) throw std::invalid_argument("observations must be an array");
    std::vector<CameraCalibrationStar> stars;
    std::unordered_set<std::int32_t> ids;
    for (const json& element : observations) {
        CameraCalibrationStar star;
        // Both ids are placeholders. The calibration id is known only after the promoted row has
        // been inserted, and promotion fills it in then.
        star.id = -1;
        star.calibration_id = -1;
        // The "id" of the text is the observation number that matches refer to, not the id of the
        // database row.
        star.obs_id = tw::json_fields::Integer(element.at("id"));
        star.x = tw::json_fields::Number(element.at("x"));
        star.y = tw::json_fields::Number(element.at("y"));
        star.raw_x = tw::json_fields::Number(element.at("raw_x"));
        star.raw_y = tw::json_fields::Number(element.at("raw_y"));
        star.flux = tw::json_fields::Number(element.at("flux"));
        star.fwhm = tw::json_fields::Number(element.at("fwhm"));
        star.snr = tw::json_fields::Number(element.at("snr"));
        const json* manual = tw::json_fields::Find(element, "manual");
        // A missing flag counts as not set; the column holds 0 or 1.
        star.manual = manual && tw::json_fields::Flag(*manual) ? 1 : 0;
        const json* locked = tw::json_fields::Find(element, "locked");
        star.locked = locked && tw::json_fields::Flag(*locked) ? 1 : 0;
        // The quality is a fraction of 0 to 1: read as an integer, every
        // star of an automatic calibration would store 0.
        const json* quality = tw::json_fields::Find(element, "quality");
        // Three forms are accepted: a missing quality gives 0, true and false give 1 and 0, and a
        // number such as 0.83 is kept as a float.
        star.quality = !quality ? 0.0f
                       : quality->is_boolean()
                           ? (quality->get<bool>() ? 1.0f : 0.0f)
                           : static_cast<float>(tw::json_fields::Number(*quality));
        const bool finite = std::isfinite(star.x) && std::isfinite(star.y) &&
                            std::isfinite(star.raw_x) && std::isfinite(star.raw_y) &&
                            std::isfinite(star.flux) && std::isfinite(star.fwhm) &&
                            std::isfinite(star.snr) && std::isfinite(star.quality);
        // insert() reports false in second when the number is already in the set, so the test both
        // records the id and catches a duplicate. Two stars with one number would leave it open
        // which of them a match means.
        if (star.obs_id < 0 || !ids.insert(star.obs_id).second || !finite)
            throw std::invalid_argument("invalid observation");
        stars.push_back(star);
    }
    return stars;
}

// Reads the pairs of observation and catalogue star. Whether an observation exists cannot be
// decided here, so the caller checks it once both lists have been read.
std::vector<CameraCalibrationMatch> ParseMatches(const json& document) {
    const json& matches = document.at("matches");
    if (!matches.is_array()) throw std::invalid_argument("matches must be an array");
    std::vector<CameraCalibrationMatch> rows;
    for (const json& element : matches) {
        CameraCalibrationMatch match;
        match.id = -1;
        match.calibration_id = -1;
        match.obs_id = tw::json_fields::Integer(element.at("obs_id"));
        match.catalog_id = tw::json_fields::Integer(element.at("catalog_id"));
        // The weight is the one optional field of a match; without it the match counts with 1.0.
        // The residuals have to be present.
        match.weight = OptionalNumber(element, "weight", 1.0);
        match.residual_dx = tw::json_fields::Number(element.at("residual_dx"));
        match.residual_dy = tw::json_fields::Number(element.at("residual_dy"));
        match.residual_px = tw::json_fields::Number(element.at("residual_px"));
        match.residual_arcsec = tw::json_fields::Number(element.at("residual_arcsec"));
        const bool finite = std::isfinite(match.weight) && std::isfinite(match.residual_dx) &&
                            std::isfinite(match.residual_dy) && std::isfinite(match.residual_px) &&
                            std::isfinite(match.residual_arcsec);
        if (match.obs_id < 0 || match.catalog_id < 0 || !finite)
            throw std::invalid_argument("invalid match");
        rows.push_back(match);
    }
    return rows;
}

// The promoted calibration row, before the database gives it an id.
CameraCalibration PromotedRow(const CameraCalibration& base, const Candidate& candidate,
                              const PlateCalibSolution& solution, const json& solution_document,
                              const std::string& created_at) {
    // Combines three sources: the fitted numbers come from the solution, the lineage from the
    // base, and the image, event and quality from the candidate.
    CameraCalibration row;
    row.id = -1;
    row.camera_id = candidate.camera_id;
    row.model = CalibrationModelName(solution.distortion.type);
    row.rms_px = solution.rms_px;
    row.rms_arcsec = solution.rms_arcsec;
    row.center_ra = solution.pointing.ra0_rad;
    row.center_dec = solution.pointing.dec0_rad;
    // The column holds degrees, so the angle is converted back: about 1.5708 becomes 90.
    // ParseBaseSolution undoes this when the row later serves as a base.
    row.roll_deg = solution.pointing.roll_rad * 180.0 / kPi;
    row.scale_x = solution.pointing.scale_x;
    row.scale_y = solution.pointing.scale_y;
    row.ref_time = solution.pointing.ref_time_unix;
    row.inliers = solution.inliers;
    row.total = solution.total;
    // The solution object is written out from the parsed document, so this row can be read by
    // ParseBaseSolution once it is the base of another promotion.
    row.params_json = tw::json_fields::SolutionObject(solution_document).dump();
    row.created_at = created_at;
    row.mag_lev = solution.mag_lev;
    row.vignetting_coeff = solution.vignetting_coeff;
    row.mag_lev_stddev = solution.mag_lev_stddev;
    row.gamma_est = solution.gamma_est;
    row.color_term = solution.color_term;
    row.photom_valid = solution.photom_valid ? 1 : 0;
    row.auto_generated = 1;
    // The parent is the base of this fit, while the root fingerprint is inherited unchanged.
    // Because the two share it, ActivatePending and RollbackPrevious can move between them.
    row.parent_calibration_id = base.id;
    row.root_fingerprint = base.root_fingerprint;
    row.source_kind = kSourceEventStack;
    row.source_event_id = candidate.event_id;
    row.source_image_path = candidate.image_path;
    row.image_width = candidate.image_width;
    row.image_height = candidate.image_height;
    row.quality_json = candidate.quality_json;
    return row;
}

std::int32_t PromotionCode(const std::string& reason) {
    // The codes are derived from the text of the reason, so these strings must stay the same as
    // those set in PromoteCandidateToPending. A reason renamed in one place only would fall
    // through to RepositoryMismatch.
    if (reason == "night_not_found" || reason == "candidate_not_found") return RepositoryNotFound;
    if (reason == "night_not_finalizing" || reason == "candidate_not_qualified")
        return RepositoryWrongState;
    if (reason == "invalid_candidate_payload" || reason == "invalid_cluster_assignment" ||
        reason == "solver_invariant_violation")
        return RepositoryInvalidRequest;
    if (reason == "promotion_persistence_failed") return RepositoryPersistenceFailed;
    // What remains includes finalization_token_changed and calibration_state_changed, where the
    // request was well formed but the stored data had moved on.
    return RepositoryMismatch;
}

}  // namespace

// Stores the chosen candidate as a calibration that waits for activation, and returns its id or
// -1. The checks and the parsing come before the first write, and the camera's active calibration
// stays in use throughout.
int EventRecalibrationRepository::PromoteCandidateToPending(
    int night_id, int candidate_id, std::string* error, int expected_base_calibration_id,
    const std::string& expected_root_fingerprint, const std::unordered_map<int, int>& clusters) {
    Storage& storage = db.storage;
    int promoted_id = -1;
    const bool committed = RunPlainTransition(
        storage, db_mutex, error, "promotion_failed", "promotion_persistence_failed",
        [&](std::string& reason) {
            const std::optional<Night> night = storage.get_optional<Night>(night_id);
            if (!night) {
                reason = "night_not_found";
                return false;
            }
            // A successful promotion moves the night on to pending, so a second call for the same
            // night stops here and cannot create another calibration.
            if (night->state != kNightFinalizing) {
                reason = "night_not_finalizing";
                return false;
            }
            // Both expectations are optional: a negative base id or an empty fingerprint skips its
            // test. With 12 expected and 15 stored in the night, the caller worked from outdated
            // data and is refused.
            if ((expected_base_calibration_id >= 0 &&
                 expected_base_calibration_id != night->base_calibration_id) ||
                (!expected_root_fingerprint.empty() &&
                 expected_root_fingerprint != night->root_fingerprint)) {
                reason = "finalization_token_changed";
                return false;
            }
            const std::optional<Candidate> candidate =
                storage.get_optional<Candidate>(candidate_id);
            if (!candidate) {
                reason = "candidate_not_found";
                return false;
            }
            // The candidate id is supplied separately from the night id, so the two must be shown
            // to belong together.
            if (candidate->night_id != night->id || candidate->camera_id != night->camera_id ||
                candidate->status != kCandidateQualified) {
                reason = "candidate_not_qualified";
                return false;
            }
            const std::optional<State> state = storage.get_optional<State>(night->camera_id);
            const std::optional<CameraCalibration> base =
                storage.get_optional<CameraCalibration>(night->base_calibration_id);
            // The night's base must still be active. A rollback, a manual save or another
            // activation since then would make the fit refer to a calibration no longer in use. A
            // camera also holds one pending calibration at a time.
            if (!state || !base || state->active_calibration_id != base->id ||
                state->pending_calibration_id >= 0) {
                reason = "calibration_state_changed";
                return false;
            }

            PlateCalibSolution base_solution;
            PlateCalibSolution solution;
            json solution_document;
            json details;
            // Broken JSON, missing keys, wrong types and a distortion that is not canonical all
            // end in the same reason. The base row is parsed here too, so an unreadable base is
            // reported in the same way.
            try {
                base_solution = ParseBaseSolution(*base);
                solution_document = json::parse(candidate->solution_json);
                solution = ParseCandidateSolution(solution_document);
                details = json::parse(candidate->details_json);
            } catch (...) {
                reason = "invalid_candidate_payload";
                return false;
            }
            // A reference into solution_document, which stays alive and unchanged while it is
            // used. The lookup finds a string here because ParseCandidateSolution has refused
            // other documents.
            const std::string& solution_fingerprint =
                solution_document.at("root_fingerprint").get_ref<const std::string&>();

            // The candidate must be a pointing re-fit of this very base, of
            // this event's image, in this lineage.
            const bool invariants_hold =
                FiniteSolution(base_solution) && FiniteSolution(solution) &&
                FixedFieldsEqual(base_solution, solution) && solution.converged &&
                solution.pointing.ref_time_unix == candidate->event_time &&
                base->camera_id == night->camera_id && base->image_width > 0 &&
                base->image_height > 0 && base->image_width == candidate->image_width &&
                base->image_height == candidate->image_height && !base->root_fingerprint.empty() &&
                base->root_fingerprint == night->root_fingerprint &&
                state->root_fingerprint == night->root_fingerprint &&
                solution_fingerprint == night->root_fingerprint;
            // The equal image sizes matter because scales and distortion are tied to the pixel
            // grid: a base for 1920 by 1080 does not fit a candidate of 1280 by 720. The reference
            // time must equal the event time exactly, and the base, state, night and solution text
            // must carry one root fingerprint.
            if (!invariants_hold) {
                reason = "solver_invariant_violation";
                return false;
            }

            // An empty map means that no clusters are assigned. If there are any, the promoted
            // candidate must be among them.
            if (!clusters.empty() && !clusters.contains(candidate->id)) {
                reason = "invalid_cluster_assignment";
                return false;
            }
            // The whole map is checked before any cluster id is written. Cluster 0 is valid and -1
            // is not; a member from another night or camera, or one that is not qualified, rejects
            // the complete assignment.
            for (const auto& [member_id, cluster_id] : clusters) {
                if (member_id < 0 || cluster_id < 0) {
                    reason = "invalid_cluster_assignment";
                    return false;
                }
                const std::optional<Candidate> member = storage.get_optional<Candidate>(member_id);
                if (!member || member->night_id != night->id ||
                    member->camera_id != night->camera_id ||
                    member->status != kCandidateQualified) {
                    reason = "invalid_cluster_assignment";
                    return false;
                }
            }

            std::vector<CameraCalibrationStar> stars;
            std::vector<CameraCalibrationMatch> matches;
            try {
                stars = ParseObservations(details);
                matches = ParseMatches(details);
                // Collects the observation numbers so that each match can be tested against them.
                // A match for observation 7 without a star 7 in the list makes the payload
                // invalid.
                std::unordered_set<std::int32_t> observed;
                for (const CameraCalibrationStar& star : stars) observed.insert(star.obs_id);
                for (const CameraCalibrationMatch& match : matches)
                    if (!observed.contains(match.obs_id))
                        throw std::invalid_argument("match references missing observation");
            } catch (...) {
                reason = "invalid_candidate_payload";
                return false;
            }

            // The writes start here, after the last check that can refuse the request.
            for (const auto& [member_id, cluster_id] : clusters)
                storage.update_all(set(assign(&Candidate::cluster_id, cluster_id)),
                                   where(c(&Candidate::id) == member_id));
            const std::string now = CurrentTimestamp(storage);
            // The calibration goes in first because its stars and matches need the id that the
            // insert returns.
            const int calibration_id =
                storage.insert(PromotedRow(*base, *candidate, solution, solution_document, now));
            for (CameraCalibrationStar& star : stars) {
                star.calibration_id = calibration_id;
                storage.insert(star);
            }
            for (CameraCalibrationMatch& match : matches) {
                match.calibration_id = calibration_id;
                storage.insert(match);
            }
            // Only the pending id and the timestamp change. Active and previous keep their values,
            // and the camera row is not synchronised until ActivatePending makes the switch.
            State pending = *state;
            pending.pending_calibration_id = calibration_id;
            pending.updated_at = now;
            storage.update(pending);
            // The pending state and the promoted id are what PendingNight searches for, so
            // ActivatePending and CancelPending depend on this update. The report fields are
            // emptied, since an earlier report does not describe this outcome.
            storage.update_all(set(assign(&Night::state, kNightPending),
                                   assign(&Night::selected_candidate_id, candidate->id),
                                   assign(&Night::promoted_calibration_id, calibration_id),
                                   assign(&Night::final_reason, std::string()),
                                   assign(&Night::report_path, std::string()),
                                   assign(&Night::report_status, std::string())),
                               where(c(&Night::id) == night_id));
            promoted_id = calibration_id;
            return true;
        });
    // promoted_id is set inside the transition, before the commit is known, so it must not be
    // returned unless the commit succeeded.
    return committed ? promoted_id : -1;
}

// Adds a result code to PromoteCandidateToPending, which does the work. The reason is written
// straight into the result, and the code is then derived from it.
PromotionResult EventRecalibrationRepository::PromoteCandidateToPendingDetailed(
    int night_id, int candidate_id, int expected_base_calibration_id,
    const std::string& expected_root_fingerprint, const std::unordered_map<int, int>& clusters) {
    PromotionResult result;
    // Negative ids are refused here, so they are reported as an invalid request and not as a night
    // or candidate that was not found.
    if (night_id < 0 || candidate_id < 0) {
        result.code = RepositoryInvalidRequest;
        result.reason = "invalid_promotion_request";
        return result;
    }
    result.calibration_id = PromoteCandidateToPending(night_id, candidate_id, &result.reason,
                                                      expected_base_calibration_id,
                                                      expected_root_fingerprint, clusters);
    // The returned id decides between success and failure; 0 counts as a valid id. The reason is
    // looked at only after a failure.
    result.code = result.calibration_id >= 0 ? RepositoryDone : PromotionCode(result.reason);
    return result;
}

RepositoryOperationResult EventRecalibrationRepository::RecordReportResultDetailed(
    int night_id, const std::string& report_path, const std::string& report_status) {
    // Status and path must agree: a generated report needs a path, and a failed one must not have
    // any. Other status texts are refused.
    const bool valid =
        night_id >= 0 && ((report_status == kReportGenerated && !report_path.empty()) ||
                          (report_status == kReportGenerationFailed && report_path.empty()));
    if (!valid) return {RepositoryInvalidRequest, "invalid_report_result"};
    Storage& storage = db.storage;
    return RunDetailed(storage, db_mutex, "report_result_transaction_rolled_back",
                       "report_result_persistence_failed", [&](RepositoryOperationResult& result) {
                           // The update below would simply change no rows for an unknown night, so
                           // its existence has to be tested first to report it.
                           if (!storage.get_optional<Night>(night_id)) {
                               result = {RepositoryNotFound, "night_not_found"};
                               return false;
                           }
                           // Any state: a report may finish after the night moved on.
                           storage.update_all(set(assign(&Night::report_path, report_path),
                                                  assign(&Night::report_status, report_status)),
                                              where(c(&Night::id) == night_id));
                           result = {RepositoryDone, ""};
                           return true;
                       });
}

// A shorter form for callers that need only success or failure; the code and the reason are
// dropped.
bool EventRecalibrationRepository::RecordReportResult(int night_id, const std::string& report_path,
                                                      const std::string& report_status) {
    return RecordReportResultDetailed(night_id, report_path, report_status).code == RepositoryDone;
}
