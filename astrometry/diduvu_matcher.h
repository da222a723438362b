#pragma once

// Pairs stars measured in an image with catalogue stars, and edits lists of
// such pairs. Matches name their observation and star by id; the candidate
// pairs of BuildUniqueMatches name them by position in the lists that made
// them. No state; every function is reentrant.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "catalog/catalog_star.h"
#include "diduvu_calibration_types.h"

// A catalogue star projected into the image (lens distortion applied).
struct PredictedCatalogStar {
    std::int32_t cat_index;  // position in the catalogue list passed alongside
    double x;
    double y;
    double radius_norm;  // distance from the image centre over the centre-to-corner distance
};

struct CandidateMatch {
    std::int32_t obs_index;  // position in the observation list
    std::int32_t cat_index;  // position in the catalogue list
    double distance_px;
    double score;  // lower is better
};

StarMatch MakeMatch(int obs_id, int cat_id, double weight);
void RemoveMatchesByObs(std::vector<StarMatch>& matches, int obs_id);
void RemoveMatchesByCat(std::vector<StarMatch>& matches, int cat_id);

// Positions in `catalog` of the stars within `radius` of (ra, dec), nearest
// first, at most `max_count`. Radians.
std::vector<int> FindCandidates(const std::vector<CatalogStar>& catalog, double ra, double dec,
                                double radius, std::size_t max_count);

// One-to-one pairs of observations and predicted stars within `max_dist_px`
// whose predicted radius_norm lies in [radius_norm_min, radius_norm_max):
// each observation's best pair that is also its star's best pair. A pair's
// score grows with its distance and distance from the centre and falls with
// the observation's signal-to-noise ratio and the star's brightness. Best
// (lowest score, then shortest distance) first, at most `max_count`.
// Observations and stars named in `existing` are left out.
std::vector<CandidateMatch> BuildUniqueMatches(const std::vector<ImageStarObs>& obs,
                                               const std::vector<CatalogStar>& catalog,
                                               const std::vector<PredictedCatalogStar>& predicted,
                                               const std::vector<StarMatch>& existing,
                                               double radius_norm_min, double radius_norm_max,
                                               double max_dist_px, std::size_t max_count);
