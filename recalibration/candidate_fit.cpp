/*
 * Runs the whole candidate fit as one straight sequence that fills a single result and leaves
 * through Reject at the first failure. result.solution changes meaning on the way: it is the base,
 * then the seed, then the latest fit as seen at the event, and near the end the stored form.
 * Projection and the mapping shifts need the event form, residuals the stored form, so the order
 * of these steps matters. The validation matches chosen in the first pass are carried unchanged to
 * the final scoring.
 */
#include "candidate_fit.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <utility>
#include <vector>

#include "astrometry/angle_wrap.h"
#include "astrometry/diduvu_astrometry.h"
#include "candidate_checks.h"
#include "candidate_fit_steps.h"

using namespace tw::candidate_fit;

namespace {

// Equals the fit and validation minimums below added together; the second pass applies it to its
// combined list as well.
constexpr std::size_t kMinFirstMatches = 8;
constexpr std::size_t kMinFitMatches = 4;
constexpr std::size_t kMinValidationMatches = 4;
constexpr std::size_t kMinValidationCells = 4;
// The floor inside the refit loop, separate from config.min_inliers, which is tested on the final
// count.
constexpr std::size_t kMinInliers = 4;
// Allows three solves and two cuts in the loop: if the third solve still leaves an outlier, the
// event is rejected.
constexpr int kMaxRefits = 3;
constexpr double kOutlierFactor = 4.4478;
// The smallest spread (MAD, pixels) the refit loop's outlier limit is built
// on. The residuals of a good fit on a real event stack spread by a few
// hundredths of a pixel; a limit drawn from that alone cuts into centroid
// noise at every refit, never settles, and so rejected good events.
constexpr double kMinResidualMadPx = 0.1;

// Takes the result by value, so a caller that moves it in hands back whatever had been filled by
// then.
EventRecalibrationCandidateResult Reject(EventRecalibrationCandidateResult result,
                                         CandidateRejectReason reason) {
    result.accepted = false;
    result.reason = reason;
    return result;
}

// One bad star rejects the whole catalogue. Ids must be unique because matches name their star by
// id alone and the later sets are keyed by it.
bool ValidCatalog(CatalogView catalog) {
    if (catalog.data == nullptr || catalog.count == 0) {
        return false;
    }
    std::unordered_set<int> ids;
    ids.reserve(catalog.count);
    for (std::size_t i = 0; i < catalog.count; ++i) {
        const CatalogStar& star = catalog.data[i];
        if (star.id < 0 || !std::isfinite(star.ra_rad) || star.ra_rad < 0.0 ||
            star.ra_rad >= astro_detail::kTwoPi || !std::isfinite(star.dec_rad) ||
            std::fabs(star.dec_rad) > astro_detail::kHalfPi || !std::isfinite(star.mag) ||
            !std::isfinite(star.bv) || !ids.insert(star.id).second) {
            return false;
        }
    }
    return true;
}

// Longitudes from -180 to 180 and from 0 to 360 both pass. The finite tests come first because a
// NaN latitude or longitude has no meaningful range.
bool ValidStation(double event_time, const StationCfg& station) {
    return std::isfinite(event_time) && event_time > 0.0 && std::isfinite(station.latitude) &&
           std::isfinite(station.longitude) && std::isfinite(station.altitude) &&
           std::fabs(station.latitude) <= 90.0 && std::fabs(station.longitude) <= 360.0;
}

// Keeps the order of the samples, which the refit loop relies on to pair errors[i] with fit[i].
std::vector<double> RadialErrors(const std::vector<ResidualSample>& residuals) {
    std::vector<double> errors;
    errors.reserve(residuals.size());
    for (const ResidualSample& r : residuals) {
        errors.push_back(r.radial_err_px);
    }
    return errors;
}

}  // namespace

EventRecalibrationCandidateResult BuildEventRecalibrationCandidate(
    const ImageQualityResult& quality, const CalibrationSnapshot& base, double event_time,
    const StationCfg& station, const EventRecalibrationConfig& settings, CatalogView catalog,
    DidUvuSolverBackend& backend) {
    EventRecalibrationCandidateResult result;
    result.observations = quality.observations;
    // Stands until BuildSeed overwrites it, so a rejection at the gates returns the base solution.
    result.solution = base.solution;
    // Refers into result, so it must not be used once result has been moved from; each Reject call
    // below is also a return.
    const std::vector<ImageStarObs>& observations = result.observations;
    const int width = base.image_width;
    const int height = base.image_height;

    // Gates, in the order that decides which reason a bad event reports.
    if (!quality.accepted) {
        // A rejected quality result without a reason still has to report one, hence the fallback.
        return Reject(std::move(result), quality.reason == CandidateRejectReason::None
                                             ? CandidateRejectReason::TooFewStars
                                             : quality.reason);
    }
    // The signs are tested first because a negative size would become huge in the cast.
    // Multiplying as std::size_t keeps a large image from overflowing int; a 4000 x 3000 image
    // needs exactly 12000000 mask entries.
    if (width <= 0 || height <= 0 ||
        quality.valid_pixels.size() !=
            static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) {
        return Reject(std::move(result), CandidateRejectReason::ResolutionMismatch);
    }
    // converged needs its own test, since FiniteSolution does not look at it.
    if (base.calibration_id < 0 || base.root_fingerprint.empty() || !base.solution.converged ||
        !FiniteSolution(base.solution)) {
        return Reject(std::move(result), CandidateRejectReason::NoBaseCalibration);
    }
    if (!ValidStation(event_time, station)) {
        return Reject(std::move(result), CandidateRejectReason::SolverInvariantViolation);
    }
    if (!ValidCatalog(catalog)) {
        return Reject(std::move(result), CandidateRejectReason::CatalogUnavailable);
    }
    if (!backend.SupportsFixedScalePointing()) {
        return Reject(std::move(result), CandidateRejectReason::UnsupportedSolver);
    }
    bool duplicate = false;
    if (!ValidObservations(observations, width, height, &duplicate)) {
        return Reject(std::move(result), duplicate ? CandidateRejectReason::TooFewMatches
                                                   : CandidateRejectReason::TooFewStars);
    }
    // ValidObservations accepts an empty list, so the count test here is what stops one.
    if (!ObservationsOnValidPixels(observations, quality, width, height) ||
        observations.size() < 4) {
        return Reject(std::move(result), CandidateRejectReason::TooFewStars);
    }

    // Seed and first pass.
    const EventRecalibrationConfig config = NormalizeEventRecalibrationConfig(settings);
    ProjectionContext context;
    context.lat_rad = station.latitude * astro_detail::kDegToRad;
    context.lon_rad = station.longitude * astro_detail::kDegToRad;
    context.jd = UnixToJD(event_time);
    // With refraction on, the fitted centre is the one seen through the atmosphere, which is why
    // RenderToFormalEvent has to convert it before it is stored.
    context.refraction = true;
    const double cx = width * 0.5;
    const double cy = height * 0.5;
    // A bad date stops before BuildSeed and leaves the base solution in place, whereas a failing
    // BuildSeed has already written its seed there.
    if (!std::isfinite(context.jd) || context.jd <= 0.0 ||
        !BuildSeed(base, event_time, context, &result.solution)) {
        return Reject(std::move(result), CandidateRejectReason::SolverInvariantViolation);
    }

    ProjectedCatalog first = ProjectCatalog(catalog, result.solution, context, width, height);
    std::vector<StarMatch> first_matches =
        BuildMatches(observations, first, config.initial_radius_px);
    // Two matches in each of four well spread cells give 4 to fit and 4 to validate, just enough
    // for both minimums. Eight matches in one cell hold back positions 0 and 5, so 6 are fitted, 2
    // validate, and the event fails on coverage.
    MatchSplit first_split = SplitMatches(first_matches, observations, width, height);
    if (first_matches.size() < kMinFirstMatches || first_split.fit.size() < kMinFitMatches) {
        result.catalog = std::move(first.stars);
        result.matches = std::move(first_matches);
        return Reject(std::move(result), CandidateRejectReason::TooFewMatches);
    }
    if (first_split.validation.size() < kMinValidationMatches ||
        !DistributedCells(first_split.validation_cells, kMinValidationCells)) {
        result.catalog = std::move(first.stars);
        result.matches = std::move(first_matches);
        result.validation_flags = std::move(first_split.validation_flags);
        return Reject(std::move(result), CandidateRejectReason::PoorGridCoverage);
    }
    CandidateRejectReason reason = CandidateRejectReason::None;
    // Only the fit share goes in. A validation match used here would make the later comparison
    // with the base meaningless.
    if (!Solve(backend, observations, first.stars, first_split.fit, cx, cy, context,
               &result.solution, &reason)) {
        return Reject(std::move(result), reason);
    }

    // Second pass around the same held-back validation matches.
    ProjectedCatalog second = ProjectCatalog(catalog, result.solution, context, width, height);
    // The reserved pairs come through as they were, so the tight radius applies only to the newly
    // matched stars. A reserved pair that now lies farther out stays in the validation and counts
    // against the inlier ratio.
    MatchSplit second_split =
        SplitReservedValidation(BuildMatches(observations, second, config.final_radius_px),
                                observations, first_split.validation, width, height);
    // Fit matches first, then validation matches: the same order as second_split.validation_flags,
    // so flag i belongs to match i.
    std::vector<StarMatch> combined = second_split.fit;
    combined.insert(combined.end(), second_split.validation.begin(), second_split.validation.end());
    // Kept as a value because the lists are moved into the result before the reason is chosen.
    const bool too_few_matches =
        combined.size() < kMinFirstMatches || second_split.fit.size() < kMinFitMatches;
    if (too_few_matches || second_split.validation.size() < kMinValidationMatches ||
        !DistributedCells(second_split.validation_cells, kMinValidationCells) ||
        !ValidationNeverFit(first_split.fit, second_split.validation)) {
        result.catalog = std::move(second.stars);
        result.matches = std::move(combined);
        result.validation_flags = std::move(second_split.validation_flags);
        return Reject(std::move(result), too_few_matches ? CandidateRejectReason::TooFewMatches
                                                         : CandidateRejectReason::PoorGridCoverage);
    }

    // Refit, dropping outliers, until every fit match is an inlier.
    std::vector<StarMatch> fit = second_split.fit;
    // Each round solves, measures the fit matches and cuts those beyond the limit; a cut calls for
    // another solve, since the removed matches had pulled the pointing.
    for (int iteration = 1;; ++iteration) {
        // Starts from the pointing that the previous solve left in result.solution.
        if (!Solve(backend, observations, second.stars, fit, cx, cy, context, &result.solution,
                   &reason)) {
            return Reject(std::move(result), reason);
        }
        // Residuals are measured on a converted copy, so result.solution keeps the event form for
        // the next solve.
        PlateCalibSolution formal;
        if (!RenderToFormalEvent(result.solution, context, cx, cy, &formal)) {
            return Reject(std::move(result), CandidateRejectReason::SolverInvariantViolation);
        }
        std::vector<ResidualSample> samples;
        reason =
            Residuals(backend, observations, second.stars, fit, formal, cx, cy, context, &samples);
        if (reason != CandidateRejectReason::None) {
            return Reject(std::move(result), reason);
        }
        const std::vector<double> errors = RadialErrors(samples);
        // Median takes its values by copy, so errors stays in the order of fit.
        const double median = Median(errors);
        std::vector<double> deviations;
        deviations.reserve(errors.size());
        for (double e : errors) {
            deviations.push_back(std::fabs(e - median));
        }
        // Errors of 0.20, 0.22, 0.25, 0.27 and 1.10 px have median 0.25 and a MAD of 0.03, which
        // is raised to 0.1. The limit becomes 0.25 + 0.44478 = 0.69478 px, if the final radius is
        // not smaller, and the last match is dropped.
        const double spread = std::max(kMinResidualMadPx, Median(std::move(deviations)));
        const double threshold = std::min(median + kOutlierFactor * spread, config.final_radius_px);
        std::vector<StarMatch> inliers;
        for (std::size_t i = 0; i < fit.size(); ++i) {
            if (errors[i] <= threshold) {
                inliers.push_back(fit[i]);
            }
        }
        if (inliers.size() < kMinInliers) {
            return Reject(std::move(result), CandidateRejectReason::TooFewInliers);
        }
        // Leaving here means result.solution was fitted to exactly the matches in fit, so the
        // training residuals below describe that same set.
        if (inliers.size() == fit.size()) {
            break;
        }
        if (iteration == kMaxRefits) {
            return Reject(std::move(result), CandidateRejectReason::SolverInvariantViolation);
        }
        fit = std::move(inliers);
    }

    // The candidate's lists.
    result.matches = std::move(combined);
    result.validation_flags = std::move(second_split.validation_flags);
    // Both lists are sorted as one, because the validation list is later picked out by index. The
    // matches still include the outliers dropped from fit.
    if (!SortMatchesAndFlags(&result.matches, &result.validation_flags)) {
        return Reject(std::move(result), CandidateRejectReason::SolverInvariantViolation);
    }
    ProjectedCatalog final_projection =
        ProjectCatalog(catalog, result.solution, context, width, height);
    // Copied, not moved: PopulateGrid still needs the projection with its stars and predictions
    // paired by index, while the copy gains stars and is sorted by id next.
    result.catalog = final_projection.stars;
    // A matched star can drop out of the last projection when the refit moves it past the margin;
    // the residuals still need its catalogue entry.
    if (!IncludeMatchedCatalogStars(catalog, result.matches, &result.catalog)) {
        return Reject(std::move(result), CandidateRejectReason::CatalogUnavailable);
    }
    std::unordered_set<int> detectable;
    if (!BuildDetectableCatalogIds(result.catalog, result.matches, &detectable)) {
        return Reject(std::move(result), CandidateRejectReason::SolverInvariantViolation);
    }
    CandidateMetrics& metrics = result.metrics;
    metrics.match_count = static_cast<std::int32_t>(result.matches.size());
    bool inconsistent = false;
    // Failure has two meanings, told apart by the flag: counts that contradict each other, or
    // consistent counts that cover too little of the image.
    if (!PopulateGrid(final_projection, result.matches, observations, quality, detectable, width,
                      height, config.min_grid_cells, &inconsistent, &metrics)) {
        return Reject(std::move(result), inconsistent
                                             ? CandidateRejectReason::SolverInvariantViolation
                                             : CandidateRejectReason::PoorGridCoverage);
    }
    std::unordered_set<int> catalog_ids;
    catalog_ids.reserve(result.catalog.size());
    for (const CatalogStar& star : result.catalog) {
        catalog_ids.insert(star.id);
    }
    if (MatchOutsideCatalog(result.matches, catalog_ids)) {
        return Reject(std::move(result), CandidateRejectReason::SolverInvariantViolation);
    }

    // Residuals and metrics under the candidate in its stored form.
    PlateCalibSolution candidate;
    // Kept beside result.solution rather than replacing it, because MappingShifts below works on
    // the event form.
    if (!RenderToFormalEvent(result.solution, context, cx, cy, &candidate)) {
        return Reject(std::move(result), CandidateRejectReason::SolverInvariantViolation);
    }
    reason = Residuals(backend, observations, result.catalog, result.matches, candidate, cx, cy,
                       context, &result.residuals);
    if (reason != CandidateRejectReason::None) {
        return Reject(std::move(result), reason);
    }
    std::vector<StarMatch> validation;
    // Residuals has checked that there is one sample per match, and the flags were sorted along
    // with the matches, so one index serves all three lists.
    for (std::size_t i = 0; i < result.matches.size(); ++i) {
        result.matches[i].residual_px = result.residuals[i].radial_err_px;
        result.matches[i].residual_arcsec = result.residuals[i].angular_err_arcsec;
        if (result.validation_flags[i] == 1) {
            validation.push_back(result.matches[i]);
        }
    }
    std::vector<ResidualSample> train;
    // Covers only the matches that survived the refit loop, so dropped outliers do not raise the
    // training RMS.
    reason =
        Residuals(backend, observations, result.catalog, fit, candidate, cx, cy, context, &train);
    if (reason != CandidateRejectReason::None) {
        return Reject(std::move(result), reason);
    }
    metrics.train_rms_px = Rms(train);
    std::vector<ResidualSample> base_validation;
    // The base and the candidate are scored on the same validation list against the same
    // observations, so their two RMS values can be compared directly.
    reason = Residuals(backend, observations, result.catalog, validation, base.solution, cx, cy,
                       context, &base_validation);
    if (reason != CandidateRejectReason::None) {
        return Reject(std::move(result), reason);
    }
    std::vector<ResidualSample> candidate_validation;
    reason = Residuals(backend, observations, result.catalog, validation, candidate, cx, cy,
                       context, &candidate_validation);
    if (reason != CandidateRejectReason::None) {
        return Reject(std::move(result), reason);
    }
    metrics.base_validation_rms_px = Rms(base_validation);
    metrics.validation_rms_px = Rms(candidate_validation);
    metrics.validation_p90_px = P90(candidate_validation);
    metrics.validation_max_px = 0.0;
    int validation_inliers = 0;
    for (const ResidualSample& r : candidate_validation) {
        metrics.validation_max_px = std::max(metrics.validation_max_px, r.radial_err_px);
        validation_inliers += r.radial_err_px <= config.final_radius_px ? 1 : 0;
    }
    // The survivors in fit count without a new test; validation matches count when within the
    // final radius. With 24 second-pass fit matches of which 2 were dropped, and 5 of 6 validation
    // matches within the radius, this gives 22 + 5 = 27 inliers of 30 matches, a ratio of 0.9.
    metrics.inlier_count = static_cast<std::int32_t>(fit.size()) + validation_inliers;
    metrics.inlier_ratio = result.matches.empty() ? 0.0
                                                  : static_cast<double>(metrics.inlier_count) /
                                                        static_cast<double>(result.matches.size());
    // Has to run before result.solution is replaced by the stored form further down.
    if (!MappingShifts(base, result.solution, context, &metrics.center_shift_px,
                       &metrics.edge_shift_px)) {
        return Reject(std::move(result), CandidateRejectReason::SolverInvariantViolation);
    }
    // Smaller residuals, more covered cells and more inliers all lower the score. An RMS of 0.30
    // px, 8 cells, 30 inliers and a 90th percentile of 0.50 px give 0.30 - 0.08 - 0.03 + 0.0005 =
    // 0.1905. It can be negative, so only finiteness is required.
    metrics.rank_score = ((metrics.validation_rms_px - 0.01 * metrics.grid_cell_count) -
                          0.001 * metrics.inlier_count) +
                         0.001 * metrics.validation_p90_px;
    if (!std::isfinite(metrics.rank_score)) {
        return Reject(std::move(result), CandidateRejectReason::SolverInvariantViolation);
    }

    // The candidate with its statistics, and the last consistency checks.
    candidate.inliers = metrics.inlier_count;
    candidate.total = static_cast<std::int32_t>(result.matches.size());
    candidate.rms_px = metrics.train_rms_px;
    // Converts the pixel RMS with the mean of the two scales: scales of 60 and 62 with 0.5 px give
    // 30.5.
    candidate.rms_arcsec =
        (candidate.pointing.scale_x + candidate.pointing.scale_y) * metrics.train_rms_px * 0.5;
    candidate.converged = true;
    result.solution = std::move(candidate);
    // The candidate carries the event time, and FixedFieldsEqual compares that field. Without this
    // change to the copy, a base from any other time would fail the check.
    PlateCalibSolution base_at_event = base.solution;
    base_at_event.pointing.ref_time_unix = event_time;
    if (!FiniteMetrics(metrics) || !FiniteSolution(result.solution) ||
        !FixedFieldsEqual(base_at_event, result.solution)) {
        return Reject(std::move(result), CandidateRejectReason::SolverInvariantViolation);
    }

    // Acceptance; each test passes at equality.
    if (metrics.inlier_count < config.min_inliers) {
        return Reject(std::move(result), CandidateRejectReason::TooFewInliers);
    }
    // From here a rejection carries complete lists, metrics and solution, and the order of the
    // tests decides which reason is reported.
    if (metrics.inlier_ratio < config.min_inlier_ratio) {
        return Reject(std::move(result), CandidateRejectReason::PoorInlierRatio);
    }
    // With a min_improvement of 0.1 and a base RMS of 1.0 px, the candidate may reach at most 0.9
    // px. A base RMS of 0 lets only a candidate RMS of 0 pass.
    if (metrics.validation_rms_px >
        (1.0 - config.min_improvement) * metrics.base_validation_rms_px) {
        return Reject(std::move(result), CandidateRejectReason::InsufficientImprovement);
    }
    if (metrics.center_shift_px > config.max_center_shift_px) {
        return Reject(std::move(result), CandidateRejectReason::CenterShiftExceeded);
    }
    if (metrics.edge_shift_px > config.max_edge_shift_px) {
        return Reject(std::move(result), CandidateRejectReason::EdgeShiftExceeded);
    }
    result.accepted = true;
    result.reason = CandidateRejectReason::None;
    return result;
}
