#pragma once

// The camera model fits of the stand-in solver. Predictions follow the host's
// chain exactly: the pointing in force at the context's time, the plate
// projection with refraction when the context asks for it
// (SkyToPixelCorrected), then the lens distortion about the image centre
// (ApplyDistortion). Which pointing is in force depends on the form the fit
// works in (PointingEpoch). The fits minimise the weighted squared pixel
// residuals of the matches with a positive weight; a match whose residual
// stays far beyond the others' (a wrong pair) is dropped and the fit repeated.

#include <vector>

#include "config/diduvu_model.h"
#include "plugin_host/plugin_api/sfsolve_plugin_api.h"
#include "standin_inputs.h"

namespace tarnwatch::plugin {

struct FitReport {
    std::vector<bool> inliers;  // per match: used in the final fit
    int used = 0;               // matches used
    bool converged = false;
};

// Which pointing a solution holds, and so how a prediction reaches it.
enum class PointingEpoch {
    // The stored form of a calibration: its pointing at its own reference
    // time, with the refraction-free field centre; every prediction re-points
    // it to the context's time first (CorrectedPointingModel), as the host
    // does with a stored calibration.
    Reference,
    // The pointing in force at the context's time, as the host's re-pointing
    // makes it: the centre is where the refracted stars centre, and it is
    // projected as it is. Its horizontal fields play no part.
    Observation,
};

// Predicted minus measured position of every match, in match order, through
// the solution's pointing in the given form. Throws StandinFailure
// (PLUGIN_STATUS_FAILURE) when a star does not project.
std::vector<SfsolveResidual> ComputeMatchResiduals(const SolverCall& call,
                                                   const PlateCalibSolution& solution,
                                                   PointingEpoch epoch);

// Root mean square of the residuals of the inlier matches; throws like
// ComputeMatchResiduals.
double MatchRmsPx(const SolverCall& call, const PlateCalibSolution& solution,
                  const std::vector<bool>& inliers, PointingEpoch epoch);

enum class PointingFreedom {
    CentreRollScale,  // ra0, dec0, roll and one plate scale for both axes
    CentreRoll,       // ra0, dec0 and roll; the scales stay as they are
};

// Fits the pointing, in the given form, with the distortion held as it comes
// (lists of any length). Changes only ra0, dec0, roll_rad (pos_angle_ref_rad
// follows it) and, with the scale free, both scales. Throws StandinFailure
// (PLUGIN_STATUS_FAILURE) with fewer than 3 matches used, with matched stars
// all at one place in the image or on the sky, or a start at which a star
// does not project.
FitReport FitPointing(const SolverCall& call, PointingFreedom freedom, PointingEpoch epoch,
                      PlateCalibSolution& solution);

// Fits the pointing (stored form) and the reverse (sky to image) coefficients
// of the solution's distortion type together, then the forward (image to sky)
// coefficients as their inverse over the whole image. The lists must already
// have the lengths of the type (else PLUGIN_STATUS_INVALID_ARGUMENTS). Throws
// StandinFailure (PLUGIN_STATUS_FAILURE) when the matches used are too few
// for the parameters, or lie at one place or, with a lens, on one line.
FitReport FitPointingAndDistortion(const SolverCall& call, PlateCalibSolution& solution);

}  // namespace tarnwatch::plugin
