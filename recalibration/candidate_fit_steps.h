#pragma once

// The stages of the candidate fit, apart so that each can be tested on its
// own: screening the observations, the seed at the event time, projecting
// and matching the catalogue, holding back validation matches spread over
// the image, the fixed-scale fits, the formal form of a fitted solution, the
// residuals and their statistics, the grid coverage and the mapping shifts.
//
// Width and height are image pixels taken from the base calibration; the
// image centre is (width * 0.5, height * 0.5). The grid is the 3 x 3
// division of the image: column trunc(3 x / width), row trunc(3 y / height),
// each clamped to 0..2, cell row * 3 + column. Match order is cat_id
// ascending, then obs_id. Pure functions, except Solve and Residuals, which
// drive the solver back-end they are handed; none logs, none throws on bad
// input (allocation failures propagate). Run on the recalibration worker.

#include <cstddef>
#include <cstdint>
#include <set>
#include <unordered_set>
#include <vector>

#include "astrometry/diduvu_calibration_types.h"
#include "astrometry/diduvu_matcher.h"
#include "astrometry/diduvu_solver_backend.h"
#include "candidate_records.h"
#include "catalog/diduvu_catalog.h"
#include "config/diduvu_model.h"
#include "config/recalibration_settings.h"
#include "event_stack_quality.h"
#include "storage/calibration_store.h"

namespace tw::candidate_fit {

// Catalogue stars projected into the image: entry i of `predicted` describes
// entry i of `stars` and its cat_index is i.
struct ProjectedCatalog {
    std::vector<CatalogStar> stars;  // catalogue order
    std::vector<PredictedCatalogStar> predicted;
};

struct MatchSplit {
    std::vector<StarMatch> fit;
    std::vector<StarMatch> validation;
    // 1 for a validation match. After SplitMatches one per input match, in
    // input order; after SplitReservedValidation one per `fit` match (0)
    // followed by one per `validation` match (1).
    std::vector<std::uint8_t> validation_flags;
    std::set<int> validation_cells;  // cells holding a validation match
};

// The grid cell of an image position; a coordinate below 0 (or not a number)
// counts in the first column or row.
int GridCell(double x, double y, int width, int height);

// The pixel column (or row) of a coordinate: rounded half away from zero,
// then clamped to 0..size - 1. The coordinate must be finite.
long ClampedPixel(double v, int size);

// True when every observation has an id of 0 or more used once, finite
// numbers, a position inside the image and a position no other one has.
// `duplicate` is set exactly when the failure was a repeated id or position.
// An empty list is valid.
bool ValidObservations(const std::vector<ImageStarObs>& observations, int width, int height,
                       bool* duplicate);

// True when every observation's rounded pixel is a usable pixel of the
// quality mask; an observation without a finite position fails.
bool ObservationsOnValidPixels(const std::vector<ImageStarObs>& observations,
                               const ImageQualityResult& quality, int width, int height);

// The base calibration re-pointed to the event time and site, keeping its
// scales, distortion, fit statistics and photometry, with ref_time_unix the
// event time. Written in every case; true when every number is finite.
bool BuildSeed(const CalibrationSnapshot& base, double event_time, const ProjectionContext& context,
               PlateCalibSolution* seed);

// The stars of magnitude 6.5 or brighter whose distorted image position
// (through the solution's pointing as it stands) is finite and within 12 px
// of the image, in catalogue order.
ProjectedCatalog ProjectCatalog(CatalogView catalog, const PlateCalibSolution& solution,
                                const ProjectionContext& context, int width, int height);

// One-to-one pairs within `radius` pixels (each the other's best), weight 1,
// residuals 0, in match order. Empty for a radius of 0 or less.
std::vector<StarMatch> BuildMatches(const std::vector<ImageStarObs>& observations,
                                    const ProjectedCatalog& projected, double radius);

// Holds back, in every grid cell with at least 2 matches, the matches at
// positions 0, 5, 10, ... of the cell's match order. A match whose
// observation is unknown belongs to no cell and is fitted.
MatchSplit SplitMatches(const std::vector<StarMatch>& matches,
                        const std::vector<ImageStarObs>& observations, int width, int height);

// At least `minimum` cells (and at least one), over at least two rows and two
// columns.
bool DistributedCells(const std::set<int>& cells, std::size_t minimum);

// The fixed-scale pointing fit of `solution` to the matches. False with
// `reason` "too_few_matches" (fewer than 4 matches; the back-end is not
// called and the solution is unchanged), "solver_failed" or
// "solver_invariant_violation" (the back-end says so, or its result is not
// finite, changed a fixed field or did not converge; the solution then holds
// that result).
bool Solve(DidUvuSolverBackend& backend, const std::vector<ImageStarObs>& observations,
           const std::vector<CatalogStar>& stars, const std::vector<StarMatch>& matches, double cx,
           double cy, const ProjectionContext& context, PlateCalibSolution* solution,
           CandidateRejectReason* reason);

// The new matches that share neither an observation nor a catalogue star
// with the reserved ones are fitted; the reserved ones are the validation.
MatchSplit SplitReservedValidation(const std::vector<StarMatch>& matches,
                                   const std::vector<ImageStarObs>& observations,
                                   const std::vector<StarMatch>& reserved, int width, int height);

// True when no validation observation took part in the fit (observation ids
// only).
bool ValidationNeverFit(const std::vector<StarMatch>& fit,
                        const std::vector<StarMatch>& validation);

// The solution fitted at the event (its centre as seen through the
// atmosphere) in the stored form: the refraction-free centre, and the roll
// that re-pointing to the event gives back. True when the re-pointed formal
// solution reproduces the fitted centre and roll within 1e-10 rad and is
// finite; `formal` is written (partly when the centre is not finite).
bool RenderToFormalEvent(const PlateCalibSolution& fitted, const ProjectionContext& context,
                         double cx, double cy, PlateCalibSolution* formal);

// One residual per match from the back-end, checked: "none", "solver_failed"
// (the back-end failed), or "solver_invariant_violation" (the back-end says
// so, a sample is missing, not finite, negative or inconsistent with its dx
// and dy). `residuals` keeps what the back-end wrote.
CandidateRejectReason Residuals(DidUvuSolverBackend& backend,
                                const std::vector<ImageStarObs>& observations,
                                const std::vector<CatalogStar>& stars,
                                const std::vector<StarMatch>& matches,
                                const PlateCalibSolution& solution, double cx, double cy,
                                const ProjectionContext& context,
                                std::vector<ResidualSample>* residuals);

// The ordinary median; 0 for no values.
double Median(std::vector<double> values);
// Root mean square of radial_err_px, zeros included; 0 for no samples.
double Rms(const std::vector<ResidualSample>& residuals);
// Nearest-rank 90th percentile of radial_err_px; 0 for no samples.
double P90(const std::vector<ResidualSample>& residuals);

// How far the candidate (as fitted at the event) moves image positions
// against the base calibration re-pointed to the event: at the image centre
// and, the largest, at the four corner pixels, in pixels. False, outputs
// untouched, when the re-pointed base is not finite; false, outputs holding
// what was reached, when a sample point does not map.
bool MappingShifts(const CalibrationSnapshot& base, const PlateCalibSolution& candidate,
                   const ProjectionContext& context, double* center_shift_px,
                   double* edge_shift_px);

// Sorts matches and their flags together into match order. False, both
// untouched, when the lists differ in length: a flag that belongs to no
// match cannot be placed.
bool SortMatchesAndFlags(std::vector<StarMatch>* matches, std::vector<std::uint8_t>* flags);

// Adds to `stars` every matched catalogue star it lacks, then sorts it by id.
// False at once (stars partly extended, unsorted) when a match names an id
// the catalogue does not hold.
bool IncludeMatchedCatalogStars(CatalogView catalog, const std::vector<StarMatch>& matches,
                                std::vector<CatalogStar>* stars);

// The catalogue stars at least as bright as the nearest-rank 90th percentile
// of the matched stars' magnitudes, and every matched star. False, `ids`
// untouched, without matches or when a match's star is missing or has no
// finite magnitude.
bool BuildDetectableCatalogIds(const std::vector<CatalogStar>& stars,
                               const std::vector<StarMatch>& matches, std::unordered_set<int>* ids);

// Counts the detectable stars expected on usable pixels and the matches per
// grid cell into `metrics` (detectable_star_count, grid_cell_count and the
// per-cell arrays; the rest untouched). True when at least `min_cells` cells
// are covered (2 or more expected stars, a quarter of them matched) over two
// rows and two columns. False with `inconsistent` set when the counts cannot
// be right (a star expected twice, a match without observation, more matches
// than expected stars in a cell); false with it clear for poor coverage.
bool PopulateGrid(const ProjectedCatalog& projection, const std::vector<StarMatch>& matches,
                  const std::vector<ImageStarObs>& observations, const ImageQualityResult& quality,
                  const std::unordered_set<int>& detectable_ids, int width, int height,
                  int min_cells, bool* inconsistent, CandidateMetrics* metrics);

// True when some match names a catalogue id outside `catalog_ids`.
bool MatchOutsideCatalog(const std::vector<StarMatch>& matches,
                         const std::unordered_set<int>& catalog_ids);

}  // namespace tw::candidate_fit
