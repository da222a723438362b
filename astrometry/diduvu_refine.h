#pragma once

// Iterative refinement of a seed calibration over the whole frame, and the
// helpers that automatic plate solving shares with it: the catalogue
// projected into the image, weighted matches from chosen pairs, residual rms
// by radial zone, how far from the centre the matches reach, and the matched
// subset of the observations. (cx, cy) is the image centre in pixels.

#include <string>
#include <vector>

#include "catalog/catalog_star.h"
#include "config/diduvu_model.h"
#include "diduvu_calibration_types.h"
#include "diduvu_matcher.h"
#include "diduvu_solver_backend.h"

struct RefineResult {
    bool ok = false;
    PlateCalibSolution solution;
    std::vector<StarMatch> matches;
    std::vector<ResidualSample> residuals;  // one per match, same order
    std::string model_name = "pointing";
    bool fell_back = false;  // the requested model failed and poly3+radial replaced it
    double rms_px = 0.0;
    double coverage = 0.0;
    std::string message;  // empty on success
};

// Root mean square of the radial error over all matches, over those at a
// normalised radius of 0.6 or more, and over those at 0.35 or less; an empty
// zone takes the overall value, and nothing counted gives +infinity.
struct ResidualMetrics {
    double rms_px;
    double outer_rms_px;
    double inner_rms_px;
};

// The DistortionType's short name ("radial3", "radial5", "poly3", "poly3r3",
// "poly3r5"); "pointing" for DistortionNone and any unknown type.
const char* DistortionShortName(int distortionType);

// min(1, distance from (cx, cy) / max(1, hypot(cx, cy))).
double NormalisedRadius(double x, double y, double cx, double cy);

// The catalogue stars that project within 32 pixels of the image, in
// catalogue order, through the solution re-pointed to the context.
std::vector<PredictedCatalogStar> BuildPredictedCatalog(const std::vector<CatalogStar>& catalog,
                                                        const PlateCalibSolution& solution,
                                                        const ProjectionContext& ctx, int width,
                                                        int height, double cx, double cy);

// One match per candidate, in order, weighted by clamp(1.2 - distance /
// max(1, radiusPx), 0.35, 1). `obs` and `catalog` are the lists the
// candidates index.
std::vector<StarMatch> CandidatesToMatches(const std::vector<ImageStarObs>& obs,
                                           const std::vector<CatalogStar>& catalog,
                                           const std::vector<CandidateMatch>& candidates,
                                           double radiusPx);

// `residualsOut` (may be null) receives the solver's residual list, empty
// when the solver failed.
ResidualMetrics ComputeResidualMetrics(const DidUvuSolverBackend& solver,
                                       const std::vector<ImageStarObs>& obs,
                                       const std::vector<CatalogStar>& catalog,
                                       const std::vector<StarMatch>& matches,
                                       const PlateCalibSolution& solution, double cx, double cy,
                                       const ProjectionContext& ctx,
                                       std::vector<ResidualSample>* residualsOut);

// The largest normalised radius among the observations the matches name; 0
// for empty lists.
double MatchedCoverageNorm(const std::vector<ImageStarObs>& obs,
                           const std::vector<StarMatch>& matches, double cx, double cy);

// Every observation some match names, once, sorted by id.
std::vector<ImageStarObs> CollectMatchedObservations(const std::vector<ImageStarObs>& obs,
                                                     const std::vector<StarMatch>& matches);

// Two centre passes, six main passes at shrinking radii and a final trim;
// the best-scored pass wins. Of `requested` only the type and the three flags
// count. Failure texts: "refine: catalog/observations 不足", "refine:
// 未获得稳定全帧匹配", "refine: RMS 过大"; a failed result still carries the
// best it found.
RefineResult RunIterativeRefine(const DidUvuSolverBackend& solver,
                                const std::vector<ImageStarObs>& obs,
                                const std::vector<CatalogStar>& catalog,
                                const PlateCalibSolution& seed, double cx, double cy, int width,
                                int height, const ProjectionContext& ctx, double stage1RmsPx,
                                const DistortionModel& requested);
