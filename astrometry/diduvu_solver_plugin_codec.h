#pragma once

// Conversions between the host's calibration solution and the fixed-layout
// record that crosses the calibration-solver plug-in boundary. Lists longer
// than the record holds are cut; counts a plug-in returns out of range are
// clamped; any non-zero flag byte reads as true. Pure functions; shared by the
// host's solver back-end and our own solver plug-in.

#include "config/diduvu_model.h"
#include "plugin_host/plugin_api/sfsolve_plugin_api.h"

struct DidUvuSolverPluginCodec {
    // Every byte the solution does not fill, padding included, is zero.
    static SfsolveSolution ToPlugin(const PlateCalibSolution& solution);
    static PlateCalibSolution ToInternal(const SfsolveSolution& solution);
    static DistortionModel ToInternal(const SfsolveDistortionModel& distortion);
};
