#pragma once

// An in-process calibration-solver table whose behaviour a test scripts: fits
// return their starting solution unchanged (or fail as told), and the
// residual of a match is the `fwhm` of the observation it names (plus an
// extra amount while a distortion model is set), so a test chooses every
// pair's error through its observations.

#include <set>
#include <string>
#include <vector>

#include "plugin_host/plugin_registry.h"

struct SolverScript {
    bool configure_fails = false;
    bool configure_throws = false;               // an error escaping the plug-in call
    std::string error_text;                      // get_last_error's text
    std::set<int> failing_distortion_types;      // solve_distortion fails for these
    int distortion_failures_before_success = 0;  // the first n distortion fits fail
    bool pointing_fails = false;
    bool residuals_fail = false;
    double distortion_extra_px = 0.0;  // added to residuals of a solution with a lens
    bool photometry_valid = false;     // what solve_photometry reports

    int pointing_calls = 0;
    int distortion_calls = 0;
    int residual_calls = 0;
    std::vector<int> distortion_types;  // the type of every distortion fit, in order
};

// The script the table follows; Reset before each use.
SolverScript& Script();
void ResetScript();

DidUvuSolverRegistry::Entry ScriptedSolverEntry();
