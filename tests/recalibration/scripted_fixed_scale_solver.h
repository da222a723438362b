#pragma once

// An in-process calibration-solver table for the candidate-fit tests, whose
// fixed-scale fit and residuals a test scripts. By default a fit returns its
// starting solution, converged, and every residual is 0. The table is global
// (plug-in tables are plain function pointers): reset it before each use.

#include <functional>
#include <string>

#include "plugin_host/plugin_registry.h"

namespace tw::recalibration_test {

struct FixedScaleScript {
    // Changes the solution in place; the result is the plug-in status (0 success).
    std::function<int(SfsolveSolution& solution)> fit;
    // The residual of match `index` (naming observation `obs_id`) in residual
    // call `call` (1 for the first) under `solution`.
    std::function<SfsolveResidual(int call, int index, int obs_id, const SfsolveSolution& solution)>
        residual;
    int residual_shortfall = 0;  // samples left out at the end of every residual call
    bool residuals_fail = false;
    std::string error_text;  // get_last_error's text

    int fit_calls = 0;
    int residual_calls = 0;
};

FixedScaleScript& Script();
void ResetScript();

// A residual of `radial` pixels along x.
SfsolveResidual RadialResidual(double radial);

// The table, with the fixed-scale entry (minor version 2) or without it.
DidUvuSolverRegistry::Entry ScriptedFixedScaleEntry(bool with_fixed_scale = true);

}  // namespace tw::recalibration_test
