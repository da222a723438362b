/*
 * Provides the steps of fitting a plate calibration to the stars of one image: checking the
 * observations, deriving a seed for the event time from a stored solution, projecting the
 * catalogue through it, pairing stars with observations and solving the pointing. Matches are
 * divided into a fit set and a validation set over a 3 by 3 grid of the image, so that a solution
 * can be measured on matches kept out of the solver. The functions keep no state of their own;
 * each takes the results of earlier steps as arguments. Matches hold ids, not indices, so
 * observation ids have to be unique.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "astrometry/diduvu_distortion.h"
#include "astrometry/diduvu_projection.h"
#include "candidate_checks.h"
#include "candidate_fit_steps.h"

namespace tw::candidate_fit {

namespace {

constexpr double kMaxMagnitude = 6.5;
// Used twice in ProjectCatalog: it widens the radius accepted before distortion and the frame
// accepted after it, so stars just outside the image can still pair with observations near its
// edge.
constexpr double kProjectionMarginPx = 12.0;
constexpr std::size_t kMinSolveMatches = 4;
// One validation match in every this many of a cell's matches.
constexpr std::size_t kValidationStride = 5;

bool MatchOrder(const StarMatch& a, const StarMatch& b) {
    return std::tie(a.cat_id, a.obs_id) < std::tie(b.cat_id, b.obs_id);
}

// Gives the third of the axis that v lies in. With size 1920, 639 scales to 0.998 and gives 0, 640
// gives 1 and 1280 gives 2; values past the end also give 2, so the result is a valid index for
// whatever v is.
int GridIndex(double v, int size) {
    const double scaled = v * 3.0 / size;
    if (!(scaled >= 1.0)) {
        return 0;  // below 1, negative or not a number
    }
    return scaled >= 2.0 ? 2 : 1;
}

// Observations by id; the first of an id wins.
std::unordered_map<int, const ImageStarObs*> IndexObservations(
    const std::vector<ImageStarObs>& observations) {
    std::unordered_map<int, const ImageStarObs*> index;
    index.reserve(observations.size());
    for (const ImageStarObs& o : observations) {
        // emplace leaves an existing entry alone, which is what makes the first one win. The
        // pointers refer into the caller's vector, so the index must not outlive it.
        index.emplace(o.id, &o);
    }
    return index;
}

}  // namespace

// Cells run row by row from 0 at the top left to 8. In a 1920 by 1080 image, x 1300 falls in
// column 2 and y 400 in row 1, which makes cell 5.
int GridCell(double x, double y, int width, int height) {
    return GridIndex(y, height) * 3 + GridIndex(x, width);
}

// Rounds to the nearest pixel and keeps it inside the axis: with size 1920, 1919.6 rounds to 1920
// and is pulled back to 1919. Callers have to exclude non-finite values first, as lround has no
// defined result for them.
long ClampedPixel(double v, int size) {
    long p = std::lround(v);
    if (p <= 0) {
        p = 0;
    }
    if (p >= size - 1) {
        p = size - 1;
    }
    return p;
}

// Stops at the first observation that breaks a rule. *duplicate separates a repeated id or
// position from the other failures, so it means something only after a false return. An empty list
// is valid.
bool ValidObservations(const std::vector<ImageStarObs>& observations, int width, int height,
                       bool* duplicate) {
    *duplicate = false;
    std::unordered_set<int> ids;
    ids.reserve(observations.size());
    for (std::size_t i = 0; i < observations.size(); ++i) {
        const ImageStarObs& o = observations[i];
        if (o.id < 0) {
            return false;
        }
        // This has to come before the range test below: comparisons with a NaN are false, so a NaN
        // position would pass that test.
        for (double v : {o.x, o.y, o.raw_x, o.raw_y, o.flux, o.peak, o.fwhm, o.snr,
                         static_cast<double>(o.quality), o.mag}) {
            if (!std::isfinite(v)) {
                return false;
            }
        }
        if (o.x < 0.0 || o.x >= width || o.y < 0.0 || o.y >= height) {
            return false;
        }
        if (!ids.insert(o.id).second) {
            *duplicate = true;
            return false;
        }
        // A few hundred stars at most: the quadratic test is cheaper than hashing.
        for (std::size_t j = 0; j < i; ++j) {
            if (observations[j].x == o.x && observations[j].y == o.y) {
                *duplicate = true;
                return false;
            }
        }
    }
    return true;
}

// Looks up each observation's nearest pixel in the quality mask, which is stored row by row; a
// zero entry or an index beyond the mask fails the whole list.
bool ObservationsOnValidPixels(const std::vector<ImageStarObs>& observations,
                               const ImageQualityResult& quality, int width, int height) {
    for (const ImageStarObs& o : observations) {
        if (!std::isfinite(o.x) || !std::isfinite(o.y)) {
            return false;
        }
        const long column = ClampedPixel(o.x, width);
        const long row = ClampedPixel(o.y, height);
        const long index = row * width + column;
        if (index < 0 || static_cast<std::size_t>(index) >= quality.valid_pixels.size() ||
            quality.valid_pixels[static_cast<std::size_t>(index)] == 0) {
            return false;
        }
    }
    return true;
}

// Copies the stored solution, then lets CorrectedPointingModel rewrite its pointing and distortion
// for the given projection context about the image centre. The return value tells whether the seed
// is finite; *seed is written either way.
bool BuildSeed(const CalibrationSnapshot& base, double event_time, const ProjectionContext& context,
               PlateCalibSolution* seed) {
    *seed = base.solution;
    const PlatePointingModel& stored = base.solution.pointing;
    CorrectedPointingModel(stored, context, base.image_width * 0.5, base.image_height * 0.5,
                           seed->pointing, &seed->distortion);
    // The scales are put back after the conversion, so the seed carries exactly the stored ones
    // whatever the conversion wrote. The reference time becomes that of the event.
    seed->pointing.scale_x = stored.scale_x;
    seed->pointing.scale_y = stored.scale_y;
    seed->pointing.f_scale_px_per_deg = stored.f_scale_px_per_deg;
    seed->pointing.ref_time_unix = event_time;
    return FiniteSolution(*seed);
}

ProjectedCatalog ProjectCatalog(CatalogView catalog, const PlateCalibSolution& solution,
                                const ProjectionContext& context, int width, int height) {
    ProjectedCatalog projected;
    if (catalog.data == nullptr || catalog.count == 0) {
        return projected;
    }
    projected.stars.reserve(catalog.count);
    projected.predicted.reserve(catalog.count);
    const double cx = width * 0.5;
    const double cy = height * 0.5;
    // Half the image diagonal, the unit of the radius stored with each prediction: 1101.5 px for
    // 1920 by 1080, so a star in the corner gets 1.0. The lower bound of 1 prevents a division by
    // zero.
    const double corner = std::max(1.0, std::hypot(cx, cy));
    // Far outside the field a barrel lens's polynomial turns back and would
    // fold stars from across the sky into the picture, where they would count
    // as expected stars that are never seen. No star of the field lies
    // farther out on the plate than the image's corners reach.
    const double reach = PlateReachPx(solution.distortion, cx, cy, kProjectionMarginPx);
    const double reach_squared = reach * reach;
    const PreparedDistortion lens(solution.distortion, cx, cy);
    for (std::size_t i = 0; i < catalog.count; ++i) {
        const CatalogStar& star = catalog.data[i];
        // Strictly greater, so a star of exactly 6.5 is kept.
        if (star.mag > kMaxMagnitude) {
            continue;
        }
        double x = 0.0;
        double y = 0.0;
        if (!SkyToPixelCorrected(solution.pointing, context, star.ra_rad, star.dec_rad, cx, cy, x,
                                 y)) {
            continue;
        }
        double dx = x - cx;
        double dy = y - cy;
        // Tested on the undistorted offset, before the lens is applied, because afterwards a
        // folded star looks like any other. The negated form also drops offsets that are not a
        // number.
        if (!(dx * dx + dy * dy <= reach_squared)) {
            continue;
        }
        // Apply changes dx and dy in place, from undistorted to distorted offsets about the
        // centre.
        lens.Apply(dx, dy);
        x = cx + dx;
        y = cy + dy;
        if (!std::isfinite(x) || !std::isfinite(y) || x < -kProjectionMarginPx ||
            x >= width + kProjectionMarginPx || y < -kProjectionMarginPx ||
            y >= height + kProjectionMarginPx) {
            continue;
        }
        // The index is the size of stars before the push below, so predicted[k] belongs to
        // stars[k]. Swapping the two pushes would shift each index by one.
        projected.predicted.push_back({static_cast<std::int32_t>(projected.stars.size()), x, y,
                                       std::hypot(x - cx, y - cy) / corner});
        projected.stars.push_back(star);
    }
    return projected;
}

// Pairs by index through BuildUniqueMatches and translates the pairs into ids. Both projected
// lists must still be parallel, as ProjectCatalog built them.
std::vector<StarMatch> BuildMatches(const std::vector<ImageStarObs>& observations,
                                    const ProjectedCatalog& projected, double radius) {
    const std::vector<CandidateMatch> pairs =
        BuildUniqueMatches(observations, projected.stars, projected.predicted, {}, 0.0,
                           std::numeric_limits<double>::infinity(), radius,
                           std::min(observations.size(), projected.stars.size()));
    std::vector<StarMatch> matches;
    matches.reserve(pairs.size());
    for (const CandidateMatch& pair : pairs) {
        if (pair.obs_index < 0 || static_cast<std::size_t>(pair.obs_index) >= observations.size() ||
            pair.cat_index < 0 ||
            static_cast<std::size_t>(pair.cat_index) >= projected.stars.size()) {
            continue;
        }
        matches.push_back(MakeMatch(observations[static_cast<std::size_t>(pair.obs_index)].id,
                                    projected.stars[static_cast<std::size_t>(pair.cat_index)].id,
                                    1.0));
    }
    // Sorting by star and then observation makes the order depend on the ids alone and not on the
    // order in which pairs were found.
    std::sort(matches.begin(), matches.end(), MatchOrder);
    return matches;
}

// Takes validation matches from each grid cell separately, so they cover the image as the matches
// do. Sorting by id inside a cell makes the choice repeatable. A cell of 7 matches gives positions
// 0 and 5 to validation and keeps 5 for the fit. The flags run parallel to the matches passed in.
MatchSplit SplitMatches(const std::vector<StarMatch>& matches,
                        const std::vector<ImageStarObs>& observations, int width, int height) {
    MatchSplit split;
    split.validation_flags.assign(matches.size(), 0);
    const auto by_id = IndexObservations(observations);
    std::array<std::vector<std::size_t>, 9> cells;
    for (std::size_t i = 0; i < matches.size(); ++i) {
        // A match whose observation is unknown joins no cell; its flag stays 0 and it ends up in
        // the fit set.
        const auto found = by_id.find(matches[i].obs_id);
        if (found != by_id.end()) {
            cells[static_cast<std::size_t>(
                      GridCell(found->second->x, found->second->y, width, height))]
                .push_back(i);
        }
    }
    for (std::size_t cell = 0; cell < 9; ++cell) {
        std::vector<std::size_t>& members = cells[cell];
        std::sort(members.begin(), members.end(), [&](std::size_t a, std::size_t b) {
            return std::tie(matches[a].cat_id, matches[a].obs_id, a) <
                   std::tie(matches[b].cat_id, matches[b].obs_id, b);
        });
        // A cell's only match stays in the fit, which would otherwise lose that part of the image.
        if (members.size() < 2) {
            continue;
        }
        for (std::size_t position = 0; position < members.size(); position += kValidationStride) {
            split.validation_flags[members[position]] = 1;
            split.validation_cells.insert(static_cast<int>(cell));
        }
    }
    for (std::size_t i = 0; i < matches.size(); ++i) {
        (split.validation_flags[i] == 1 ? split.validation : split.fit).push_back(matches[i]);
    }
    return split;
}

// Besides the minimum count, the cells must span two rows and two columns. Cells 0 and 4 pass with
// a minimum of 2, while 0, 1 and 2 fail because they share one row.
bool DistributedCells(const std::set<int>& cells, std::size_t minimum) {
    if (cells.empty() || cells.size() < minimum) {
        return false;
    }
    std::set<int> rows;
    std::set<int> columns;
    for (int cell : cells) {
        rows.insert(cell / 3);
        columns.insert(cell % 3);
    }
    return rows.size() >= 2 && columns.size() >= 2;
}

// *solution is the seed on entry and the result on success. A false return does not restore the
// seed, so the caller must not go on with *solution then; *reason is written only in that case.
bool Solve(DidUvuSolverBackend& backend, const std::vector<ImageStarObs>& observations,
           const std::vector<CatalogStar>& stars, const std::vector<StarMatch>& matches, double cx,
           double cy, const ProjectionContext& context, PlateCalibSolution* solution,
           CandidateRejectReason* reason) {
    if (matches.size() < kMinSolveMatches) {
        *reason = CandidateRejectReason::TooFewMatches;
        return false;
    }
    // Kept because the backend overwrites *solution, and the fixed fields are compared with their
    // values before the call.
    const PlateCalibSolution before = *solution;
    if (!backend.SolvePointingFixedScale(observations, stars, matches, cx, cy, *solution,
                                         context)) {
        *reason = backend.LastError() == "solver_invariant_violation"
                      ? CandidateRejectReason::SolverInvariantViolation
                      : CandidateRejectReason::SolverFailed;
        return false;
    }
    // Success reported by the backend is not enough: a result that is not finite, changed a fixed
    // field or did not converge is rejected as well.
    if (!FiniteSolution(*solution) || !FixedFieldsEqual(before, *solution) ||
        !solution->converged) {
        *reason = CandidateRejectReason::SolverInvariantViolation;
        return false;
    }
    return true;
}

// Splits around a validation set chosen earlier. A match leaves the fit if it shares either its
// observation or its star with a reserved one: with observation 4 and star 90 reserved, both (4,
// 91) and (7, 90) are dropped, and neither joins the validation set.
MatchSplit SplitReservedValidation(const std::vector<StarMatch>& matches,
                                   const std::vector<ImageStarObs>& observations,
                                   const std::vector<StarMatch>& reserved, int width, int height) {
    std::unordered_set<int> reserved_observations;
    std::unordered_set<int> reserved_stars;
    reserved_observations.reserve(reserved.size());
    reserved_stars.reserve(reserved.size());
    for (const StarMatch& m : reserved) {
        reserved_observations.insert(m.obs_id);
        reserved_stars.insert(m.cat_id);
    }
    const auto by_id = IndexObservations(observations);

    MatchSplit split;
    for (const StarMatch& m : matches) {
        if (reserved_observations.count(m.obs_id) == 0 && reserved_stars.count(m.cat_id) == 0) {
            split.fit.push_back(m);
        }
    }
    split.validation = reserved;
    for (const StarMatch& m : reserved) {
        const auto found = by_id.find(m.obs_id);
        if (found != by_id.end()) {
            split.validation_cells.insert(
                GridCell(found->second->x, found->second->y, width, height));
        }
    }
    // The flags follow the fit set and then the validation set, not the order of the matches
    // passed in as in SplitMatches: 12 fit and 3 reserved matches give twelve zeros and then three
    // ones.
    split.validation_flags.assign(split.fit.size(), 0);
    split.validation_flags.resize(split.fit.size() + split.validation.size(), 1);
    return split;
}

// Compares observation ids only; a catalogue star that occurs in both sets under different
// observations does not count. If either set is empty, the result is true.
bool ValidationNeverFit(const std::vector<StarMatch>& fit,
                        const std::vector<StarMatch>& validation) {
    std::unordered_set<int> fitted;
    fitted.reserve(fit.size());
    for (const StarMatch& m : fit) {
        fitted.insert(m.obs_id);
    }
    return std::none_of(validation.begin(), validation.end(),
                        [&](const StarMatch& m) { return fitted.count(m.obs_id) != 0; });
}

}  // namespace tw::candidate_fit
