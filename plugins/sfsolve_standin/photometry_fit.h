#pragma once

// The photometric zero point of the stand-in solver. The model is the host's
// magnitude law, mag = -2.5 log10(flux / cos^4(r k)) + mag_lev, fitted to the
// matched stars with a catalogue magnitude and a positive flux. A measured
// aperture flux also sums the positive half of the sky noise, a bias of the
// same size for every star that would make faint stars look brighter; the
// fit therefore takes the flux as A * expected + offset, and mag_lev =
// 2.5 log10(A). With twenty or more stars the vignetting coefficient k is
// fitted too, from 0 up to where r k reaches 1.2 rad at the farthest star;
// with fewer it is kept as given. Saturated stars (a peak at the 8-bit
// ceiling) are left out while at least five others remain, and outliers are
// clipped.

#include "standin_inputs.h"

namespace tarnwatch::plugin {

struct ZeroPointFit {
    double mag_lev = 0.0;
    double vignetting = 0.0;      // k, fitted or as given
    double mag_lev_stddev = 0.0;  // of the single stars' zero points
    int used = 0;
};

// `vignetting` is the solution's k, kept when too few stars can fit it.
// Throws StandinFailure (PLUGIN_STATUS_FAILURE) with fewer than five usable stars.
ZeroPointFit FitZeroPoint(const SolverCall& call, double vignetting);

}  // namespace tarnwatch::plugin
