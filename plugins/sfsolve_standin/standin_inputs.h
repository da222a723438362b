#pragma once

// The boundary arrays of one solver call, checked and joined: each match
// resolved to its observation and catalogue star by id.

#include <cstdint>
#include <vector>

#include "config/diduvu_model.h"
#include "plugin_host/plugin_api/sfsolve_plugin_api.h"

namespace tarnwatch::plugin {

struct ResolvedMatch {
    const SfsolveStarObs* observation;
    const SfsolveCatalogStar* star;
    double weight;
};

struct SolverCall {
    std::vector<ResolvedMatch> matches;  // in match order
    ProjectionContext ctx;
    double cx = 0.0;
    double cy = 0.0;
};

// Throws StandinFailure (PLUGIN_STATUS_INVALID_ARGUMENTS) for a negative count, a null array with a
// positive count, a null projection, a non-finite centre, or a match naming
// an observation or star that is not in the arrays.
SolverCall ResolveCall(const SfsolveStarObs* observations, std::int32_t observation_count,
                       const SfsolveCatalogStar* catalog, std::int32_t catalog_count,
                       const SfsolveMatch* matches, std::int32_t match_count, double cx, double cy,
                       const SfsolveProjection* projection);

// Throws StandinFailure (PLUGIN_STATUS_INVALID_ARGUMENTS) for a null array with
// a positive count.
void RequireArray(const void* array, std::int32_t count, const char* what);

}  // namespace tarnwatch::plugin
