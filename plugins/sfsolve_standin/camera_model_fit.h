#pragma once

// The camera model fits of the stand-in solver. Predictions follow the host's
// chain exactly: the pointing re-pointed to the context's time
// (CorrectedPointingModel), the plate projection with refraction when the
// context asks for it (SkyToPixelCorrected), then the lens distortion about
// the image centre (ApplyDistortion). The fits minimise the weighted squared
// pixel residuals of the matches with a positive weight; a match whose
// residual stays far beyond the others' (a wrong pair) is dropped and the fit
// repeated.

#include <vector>

#include "astrometry/diduvu_model.h"
#include "plugin_host/plugin_api/sfsolve_plugin_api.h"
#include "standin_inputs.h"

namespace tarnwatch::plugin {

struct FitReport {
    std::vector<bool> inliers;  // per match: used in the final fit
    int used = 0;               // matches used
    bool converged = false;
};

// Predicted minus measured position of every match, in match order. Throws
// StandinFailure (PLUGIN_STATUS_FAILURE) when a star does not project.
std::vector<SfsolveResidual> ComputeMatchResiduals(const SolverCall& call,
                                                   const PlateCalibSolution& solution);

// Root mean square of the residuals of the inlier matches; throws like
// ComputeMatchResiduals.
double MatchRmsPx(const SolverCall& call, const PlateCalibSolution& solution,
                  const std::vector<bool>& inliers);

enum class PointingFreedom {
    CentreRollScale,  // ra0, dec0, roll and one plate scale for both axes
    CentreRoll,       // ra0, dec0 and roll; the scales stay as they are
};

// Fits the pointing with the distortion held. Changes only ra0, dec0,
// roll_rad (pos_angle_ref_rad follows it) and, with the scale free, both
// scales. Throws StandinFailure (PLUGIN_STATUS_FAILURE) with fewer than 3 matches used or
// a start at which a star does not project.
FitReport FitPointing(const SolverCall& call, PointingFreedom freedom,
                      PlateCalibSolution& solution);

// Fits the pointing and the reverse (sky to image) coefficients of the
// solution's distortion type together, then the forward (image to sky)
// coefficients as their inverse over the whole image. The lists must already
// have the lengths of the type. Throws StandinFailure (PLUGIN_STATUS_FAILURE) when the
// matches used are too few for the parameters.
FitReport FitPointingAndDistortion(const SolverCall& call, PlateCalibSolution& solution);

}  // namespace tarnwatch::plugin
