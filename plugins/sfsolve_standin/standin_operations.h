#pragma once

// The five fits of the solver table on the boundary records: check and join
// the arrays, convert the solution, fit, and write the results back. Each
// throws StandinFailure for a refused or failed call; the caller's records
// are written only on success.

#include <cstdint>

#include "plugin_host/plugin_api/sfsolve_plugin_api.h"

namespace tarnwatch::plugin {

// The arrays of a pointing or distortion fit, as the solve slots pass them.
struct FitArrays {
    const SfsolveStarObs* observations;
    std::int32_t observation_count;
    const SfsolveCatalogStar* catalog;
    std::int32_t catalog_count;
    const SfsolveMatch* matches;
    std::int32_t match_count;
    double cx;
    double cy;
    const SfsolveProjection* projection;
};

// ra0, dec0, roll and one scale; distortion and photometry kept; the
// pointing normalised.
void SolvePointing(const FitArrays& arrays, SfsolveSolution* solution);
// ra0, dec0 and roll only, of the pointing in force at the context's time
// (a calibration the host re-pointed to the observation: its reference time
// must be the context's); every other field comes back bit for bit.
void SolvePointingFixedScale(const FitArrays& arrays, SfsolveSolution* solution);
// Pointing and the coefficients of the solution's distortion type.
void SolveDistortion(const FitArrays& arrays, SfsolveSolution* solution);
// One residual per match into `out` (capacity >= match count).
void ComputeResiduals(const FitArrays& arrays, const SfsolveSolution* solution,
                      SfsolveResidual* out, std::int32_t capacity, std::int32_t* out_count);
// Zero point into the solution, magnitudes into every observation.
void SolvePhotometry(const FitArrays& arrays, SfsolveStarObs* observations,
                     SfsolveSolution* solution);

}  // namespace tarnwatch::plugin
