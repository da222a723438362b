/*
 * Holds the numeric steps that turn a fitted plate solution into a judged candidate: restating its
 * pointing, computing and validating residuals, summarising them, measuring how far the mapping
 * moved, and counting star coverage over a grid of nine cells. The functions keep no state between
 * calls; results leave through pointer arguments, and a failure is reported by the return value.
 * Coverage is built in order: IncludeMatchedCatalogStars completes the star list,
 * BuildDetectableCatalogIds picks the stars bright enough to be expected, and PopulateGrid counts
 * those against the matches. An output may be partly written when a step fails, so it is
 * meaningful only after success.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "astrometry/angle_wrap.h"
#include "astrometry/diduvu_astrometry.h"
#include "astrometry/diduvu_projection.h"
#include "candidate_checks.h"
#include "candidate_fit_steps.h"
#include "sky_mapping.h"

namespace tw::candidate_fit {

namespace {

using astro_detail::kTwoPi;
// Bounds the roll iteration. Running out of passes is not a failure in itself, because the round
// trip check after the loop decides.
constexpr int kMaxRollPasses = 8;
// A hundred times tighter than kRenderToleranceRad, so a settled roll leaves room for rounding in
// the final check.
constexpr double kRollSettledRad = 1e-12;
// About 0.00002 arcseconds, applied separately to right ascension, declination and roll.
constexpr double kRenderToleranceRad = 1e-10;
// Relative for residuals longer than one pixel, and an absolute 1e-9 px below that.
constexpr double kResidualConsistency = 1e-9;
// A cell is covered with this many expected stars, this share of them matched.
constexpr int kCoveredMinExpected = 2;
// With 8 expected stars 2 matches suffice (0.25), with 9 it takes 3, since 2/9 is about 0.22.
constexpr double kCoveredMinRatio = 0.25;

}  // namespace

// Inverts CorrectedPointingModel: it looks for the pointing that, once corrected for this context,
// gives back the fitted one. Refraction is taken off the direction directly, the roll is found by
// iteration, and the whole result is then corrected again and compared with the fit. The fitted
// argument stays the target throughout, so formal must be a different object.
bool RenderToFormalEvent(const PlateCalibSolution& fitted, const ProjectionContext& context,
                         double cx, double cy, PlateCalibSolution* formal) {
    *formal = fitted;
    PlatePointingModel& pointing = formal->pointing;
    RemoveRefractionRaDec(context.jd, context.lat_rad, context.lon_rad, pointing.ra0_rad,
                          pointing.dec0_rad);
    // The plain remainder plus 2 pi can round a tiny negative angle up to 2 pi,
    // outside [0, 2 pi); WrapTo maps that case to 0.
    pointing.ra0_rad = astro_detail::WrapTo(pointing.ra0_rad, kTwoPi);
    // A non-finite direction could never pass the round trip, so the iteration is not started.
    if (!std::isfinite(pointing.ra0_rad) || !std::isfinite(pointing.dec0_rad)) {
        return false;
    }
    pointing.ref_time_unix = fitted.pointing.ref_time_unix;
    // The reference position angle has to equal the roll, here and after each adjustment in the
    // loop, or the correction would start from two different angles.
    pointing.pos_angle_ref_rad = pointing.roll_rad;

    PlatePointingModel repointed;
    // Each pass corrects the current guess and adds the roll still missing. If the correction adds
    // a constant 0.01 and the target is 1.0, the first pass gets 1.01 and lowers the guess to
    // 0.99, and the second finds no error and stops.
    for (int pass = 0; pass < kMaxRollPasses; ++pass) {
        CorrectedPointingModel(pointing, context, cx, cy, repointed, &formal->distortion);
        // The remainder picks the short way round the circle: a target of 3.1 against a result of
        // -3.1 gives about -0.083, not 6.2.
        const double error = std::remainder(fitted.pointing.roll_rad - repointed.roll_rad, kTwoPi);
        pointing.roll_rad = std::remainder(pointing.roll_rad + error, kTwoPi);
        pointing.pos_angle_ref_rad = pointing.roll_rad;
        if (std::fabs(error) <= kRollSettledRad) {
            break;
        }
    }
    // The roll was adjusted after the last correction inside the loop, so repointed is stale and
    // must be computed again before it is compared.
    CorrectedPointingModel(pointing, context, cx, cy, repointed, &formal->distortion);
    const double d_ra =
        std::fabs(std::remainder(repointed.ra0_rad - fitted.pointing.ra0_rad, kTwoPi));
    // Declination does not wrap around, so a plain difference is enough, unlike the two angles
    // beside it.
    const double d_dec = std::fabs(repointed.dec0_rad - fitted.pointing.dec0_rad);
    const double d_roll =
        std::fabs(std::remainder(repointed.roll_rad - fitted.pointing.roll_rad, kTwoPi));

    pointing.scale_x = fitted.pointing.scale_x;
    pointing.scale_y = fitted.pointing.scale_y;
    pointing.f_scale_px_per_deg = fitted.pointing.f_scale_px_per_deg;
    pointing.ref_time_unix = fitted.pointing.ref_time_unix;
    // Written so that a NaN fails.
    const bool reproduced = d_ra <= kRenderToleranceRad && d_dec <= kRenderToleranceRad &&
                            d_roll <= kRenderToleranceRad;
    // The round trip covers three angles only; FiniteSolution is asked about the solution as a
    // whole.
    return reproduced && FiniteSolution(*formal);
}

// Runs the backend and accepts its residuals only if they agree with themselves. A backend failure
// and an inconsistent result get different reject reasons, and residuals may hold rejected values
// unless None is returned.
CandidateRejectReason Residuals(DidUvuSolverBackend& backend,
                                const std::vector<ImageStarObs>& observations,
                                const std::vector<CatalogStar>& stars,
                                const std::vector<StarMatch>& matches,
                                const PlateCalibSolution& solution, double cx, double cy,
                                const ProjectionContext& context,
                                std::vector<ResidualSample>* residuals) {
    if (!backend.ComputeResiduals(observations, stars, matches, solution, cx, cy, *residuals,
                                  context)) {
        // The error text is compared exactly, so any other wording is reported as SolverFailed.
        return backend.LastError() == "solver_invariant_violation"
                   ? CandidateRejectReason::SolverInvariantViolation
                   : CandidateRejectReason::SolverFailed;
    }
    // Residuals are paired with matches by position, so a missing or extra one would shift the
    // rest onto the wrong stars.
    if (residuals->size() != matches.size()) {
        return CandidateRejectReason::SolverInvariantViolation;
    }
    for (const ResidualSample& r : *residuals) {
        if (!std::isfinite(r.dx) || !std::isfinite(r.dy) || !std::isfinite(r.radial_err_px) ||
            !std::isfinite(r.angular_err_arcsec) || r.radial_err_px < 0.0) {
            return CandidateRejectReason::SolverInvariantViolation;
        }
        const double length = std::hypot(r.dx, r.dy);
        // The radial error must be the length of (dx, dy): for 3 and 4 that is 5, give or take
        // 5e-9. The negated form also rejects a NaN comparison.
        if (!(std::fabs(r.radial_err_px - length) <=
              kResidualConsistency * std::max(length, 1.0))) {
            return CandidateRejectReason::SolverInvariantViolation;
        }
    }
    return CandidateRejectReason::None;
}

// Takes a copy because sorting reorders it. An even count averages the two middle values, so 4, 1,
// 3, 2 gives 2.5. The values must hold no NaN, which would break the ordering std::sort relies on.
double Median(std::vector<double> values) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) * 0.5;
}

double Rms(const std::vector<ResidualSample>& residuals) {
    // Scaled accumulation: no square overflows or underflows on the way.
    double scale = 0.0;
    // The starting 1 never reaches the result: the first non-zero residual multiplies it by zero,
    // as scale is still 0.
    double sum = 1.0;
    for (const ResidualSample& r : residuals) {
        // Zeros add nothing to the sum but still count in the divisor, which uses the full size.
        if (r.radial_err_px == 0.0) {
            continue;
        }
        const double a = std::fabs(r.radial_err_px);
        if (a > scale) {
            // A new largest value becomes the unit, and the old sum is rescaled to it. For 3 then
            // 4 the sum goes from 1 to 0.5625 + 1 = 1.5625, and 4 * sqrt(1.5625 / 2) is about
            // 3.54, the same as sqrt(12.5).
            sum = sum * (scale / a) * (scale / a) + 1.0;
            scale = a;
        } else {
            sum += (a / scale) * (a / scale);
        }
    }
    // Reached with no residuals or only zeros; returning here also avoids dividing by a size of
    // zero.
    if (scale == 0.0) {
        return 0.0;
    }
    return scale * std::sqrt(sum / static_cast<double>(residuals.size()));
}

double P90(const std::vector<ResidualSample>& residuals) {
    if (residuals.empty()) {
        return 0.0;
    }
    std::vector<double> values;
    values.reserve(residuals.size());
    for (const ResidualSample& r : residuals) {
        values.push_back(r.radial_err_px);
    }
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    // Nearest rank without interpolation: 10 values give rank 9 and index 8, 11 give rank 10 and
    // index 9, and a single value is its own percentile. The clamps below keep the index inside
    // the list.
    const auto rank = static_cast<std::size_t>(std::ceil(0.9 * static_cast<double>(n)));
    return values[std::min(rank == 0 ? 0 : rank - 1, n - 1)];
}

// Measures how many pixels the candidate moves the sky mapping against the base, with the base
// first corrected to the same event. Otherwise the change between the two times would be counted
// as a shift. When the base is not finite the outputs are left unwritten.
bool MappingShifts(const CalibrationSnapshot& base, const PlateCalibSolution& candidate,
                   const ProjectionContext& context, double* center_shift_px,
                   double* edge_shift_px) {
    const double cx = base.image_width * 0.5;
    const double cy = base.image_height * 0.5;
    PlateCalibSolution base_at_event = base.solution;
    CorrectedPointingModel(base.solution.pointing, context, cx, cy, base_at_event.pointing,
                           &base_at_event.distortion);
    // The correction writes into the pointing, so the base's own scales are put back and the
    // comparison uses them exactly.
    base_at_event.pointing.scale_x = base.solution.pointing.scale_x;
    base_at_event.pointing.scale_y = base.solution.pointing.scale_y;
    base_at_event.pointing.f_scale_px_per_deg = base.solution.pointing.f_scale_px_per_deg;
    // Both solutions now carry the same reference time.
    base_at_event.pointing.ref_time_unix = candidate.pointing.ref_time_unix;
    if (!FiniteSolution(base_at_event)) {
        return false;
    }
    *center_shift_px = 0.0;
    *edge_shift_px = 0.0;
    const auto samples = tw::sky_mapping::SamplePixels(base.image_width, base.image_height);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        double shift = 0.0;
        if (!tw::sky_mapping::PixelShift(base_at_event, candidate, context, samples[i].first,
                                         samples[i].second, cx, cy, &shift)) {
            return false;
        }
        // Relies on SamplePixels listing the centre first. The other samples share one maximum, so
        // shifts of 0.4, 1.2, 0.9 and 0.7 give an edge shift of 1.2.
        if (i == 0) {
            *center_shift_px = shift;
        } else {
            *edge_shift_px = std::max(*edge_shift_px, shift);
        }
    }
    return true;
}

// Orders matches by cat_id, then obs_id, moving each validation flag with its match. Sizes that
// differ return false before either list is touched.
bool SortMatchesAndFlags(std::vector<StarMatch>* matches, std::vector<std::uint8_t>* flags) {
    if (matches->size() != flags->size()) {
        return false;
    }
    std::vector<std::pair<StarMatch, std::uint8_t>> pairs;
    pairs.reserve(matches->size());
    for (std::size_t i = 0; i < matches->size(); ++i) {
        pairs.emplace_back((*matches)[i], (*flags)[i]);
    }
    std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
        return std::tie(a.first.cat_id, a.first.obs_id) < std::tie(b.first.cat_id, b.first.obs_id);
    });
    matches->clear();
    flags->clear();
    for (const auto& [match, flag] : pairs) {
        matches->push_back(match);
        flags->push_back(flag);
    }
    return true;
}

// Appends to stars the matched catalogue entries it lacks, then orders the list by id. The map
// holds pointers into the catalogue, so the view must not refer to the storage of stars, which may
// move as it grows.
bool IncludeMatchedCatalogStars(CatalogView catalog, const std::vector<StarMatch>& matches,
                                std::vector<CatalogStar>* stars) {
    std::unordered_map<int, const CatalogStar*> by_id;
    if (catalog.data != nullptr) {
        by_id.reserve(catalog.count);
        for (std::size_t i = 0; i < catalog.count; ++i) {
            by_id.emplace(catalog.data[i].id, &catalog.data[i]);
        }
    }
    std::unordered_set<int> present;
    present.reserve(stars->size() + matches.size());
    for (const CatalogStar& s : *stars) {
        present.insert(s.id);
    }
    for (const StarMatch& m : matches) {
        if (present.count(m.cat_id) != 0) {
            continue;
        }
        const auto found = by_id.find(m.cat_id);
        // An unknown id stops the work at once, leaving stars unsorted and possibly already
        // extended.
        if (found == by_id.end()) {
            return false;
        }
        stars->push_back(*found->second);
        // Recording the id keeps a second match to the same star from adding it twice.
        present.insert(m.cat_id);
    }
    std::sort(stars->begin(), stars->end(),
              [](const CatalogStar& a, const CatalogStar& b) { return a.id < b.id; });
    return true;
}

bool BuildDetectableCatalogIds(const std::vector<CatalogStar>& stars,
                               const std::vector<StarMatch>& matches,
                               std::unordered_set<int>* ids) {
    std::unordered_map<int, double> magnitudes;
    magnitudes.reserve(stars.size());
    for (const CatalogStar& s : stars) {
        magnitudes.emplace(s.id, static_cast<double>(s.mag));
    }
    if (matches.empty()) {
        return false;
    }
    std::vector<double> matched;
    matched.reserve(matches.size());
    for (const StarMatch& m : matches) {
        const auto found = magnitudes.find(m.cat_id);
        // Non-finite magnitudes are refused here, which also keeps the sort below valid.
        if (found == magnitudes.end() || !std::isfinite(found->second)) {
            return false;
        }
        matched.push_back(found->second);
    }
    // Brighter stars have smaller magnitudes, so the threshold drops the faintest tail. For ten
    // matches of magnitude 1 to 10 the index is (90 - 1) / 10 = 8, which gives a limit of 9.
    std::sort(matched.begin(), matched.end());
    // The nearest rank of P90, in whole numbers.
    const double threshold = matched[(9 * matched.size() - 1) / 10];
    ids->clear();
    for (const CatalogStar& s : stars) {
        if (static_cast<double>(s.mag) <= threshold) {
            ids->insert(s.id);
        }
    }
    // Matched stars fainter than the limit, such as the one of magnitude 10 in that example, were
    // evidently detected and must be counted too.
    for (const StarMatch& m : matches) {
        ids->insert(m.cat_id);
    }
    return !ids->empty();
}

// Returns false both for thin coverage and for contradictory input; inconsistent is true only for
// the latter. The counters are incremented, not assigned, so metrics must arrive with them at
// zero.
bool PopulateGrid(const ProjectedCatalog& projection, const std::vector<StarMatch>& matches,
                  const std::vector<ImageStarObs>& observations, const ImageQualityResult& quality,
                  const std::unordered_set<int>& detectable_ids, int width, int height,
                  int min_cells, bool* inconsistent, CandidateMetrics* metrics) {
    *inconsistent = false;
    std::unordered_map<int, int> cell_of_star;
    cell_of_star.reserve(projection.predicted.size() + matches.size());

    for (std::size_t i = 0; i < projection.predicted.size() && i < projection.stars.size(); ++i) {
        const CatalogStar& star = projection.stars[i];
        const double x = projection.predicted[i].x;
        const double y = projection.predicted[i].y;
        if (detectable_ids.count(star.id) == 0) {
            continue;
        }
        if (!std::isfinite(x) || !std::isfinite(y) || x < 0.0 || x >= width || y < 0.0 ||
            y >= height) {
            continue;
        }
        // Row-major index into the mask: row 2, column 5 at width 100 is 205. Stars on a zero mask
        // entry, or beyond the end of the mask, are not expected.
        const long index = ClampedPixel(y, height) * width + ClampedPixel(x, width);
        if (index < 0 || static_cast<std::size_t>(index) >= quality.valid_pixels.size() ||
            quality.valid_pixels[static_cast<std::size_t>(index)] == 0) {
            continue;
        }
        const int cell = GridCell(x, y, width, height);
        ++metrics->detectable_star_count;
        ++metrics->cell_detectable[static_cast<std::size_t>(cell)];
        // A star projected twice would be expected twice, so a repeated id is treated as
        // contradictory.
        if (!cell_of_star.emplace(star.id, cell).second) {
            *inconsistent = true;
            return false;
        }
    }

    std::unordered_map<int, const ImageStarObs*> by_id;
    by_id.reserve(observations.size());
    for (const ImageStarObs& o : observations) {
        by_id.emplace(o.id, &o);
    }
    for (const StarMatch& m : matches) {
        const auto found = by_id.find(m.obs_id);
        if (found == by_id.end()) {
            *inconsistent = true;
            return false;
        }
        const int cell = GridCell(found->second->x, found->second->y, width, height);
        const auto cell_index = static_cast<std::size_t>(cell);
        const auto expected = cell_of_star.find(m.cat_id);
        if (expected == cell_of_star.end()) {
            // Matched but not expected: it counts where it was seen.
            ++metrics->detectable_star_count;
            ++metrics->cell_detectable[cell_index];
            cell_of_star.emplace(m.cat_id, cell);
        } else if (expected->second != cell) {
            // Expected in a neighbouring cell: it moves to where it was seen.
            const auto other = static_cast<std::size_t>(expected->second);
            if (metrics->cell_detectable[other] < 1) {
                *inconsistent = true;
                return false;
            }
            --metrics->cell_detectable[other];
            ++metrics->cell_detectable[cell_index];
            expected->second = cell;
        }
        ++metrics->cell_matched[cell_index];
    }

    std::set<int> covered;
    for (std::size_t cell = 0; cell < 9; ++cell) {
        const int expected = metrics->cell_detectable[cell];
        const int matched = metrics->cell_matched[cell];
        // One star matched to two observations can end up here. If it is alone in cell 0 and its
        // second match lies in cell 1, the expectation moves to cell 1 while cell 0 keeps a match.
        if (matched > expected) {
            *inconsistent = true;
            return false;
        }
        const double ratio = expected > 0 ? static_cast<double>(matched) / expected : 0.0;
        metrics->cell_match_ratio[cell] = ratio;
        if (expected >= kCoveredMinExpected && ratio >= kCoveredMinRatio) {
            covered.insert(static_cast<int>(cell));
        }
    }
    metrics->grid_cell_count = static_cast<std::int32_t>(covered.size());
    // The count is stored before this test, so a candidate refused for thin coverage still shows
    // it.
    return metrics->grid_cell_count >= min_cells && DistributedCells(covered, 1);
}

// Yields false for an empty match list, since no match lies outside.
bool MatchOutsideCatalog(const std::vector<StarMatch>& matches,
                         const std::unordered_set<int>& catalog_ids) {
    return std::any_of(matches.begin(), matches.end(),
                       [&](const StarMatch& m) { return catalog_ids.count(m.cat_id) == 0; });
}

}  // namespace tw::candidate_fit
