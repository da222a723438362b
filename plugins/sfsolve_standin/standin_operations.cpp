/*
 * Carries out the solver's operations on the arrays of one call: pointing fits with free or fixed
 * scale, a distortion fit, residuals and photometry. Each operation checks the solution pointer,
 * then joins the arrays through Resolve. The fits work on an internal copy of the solution and
 * touch the caller's record only once they have succeeded, so a failure on the way leaves it as it
 * was sent. The free-scale fits share SetReferenceTime before and Finish after the fit, while the
 * fixed-scale one keeps the reference time and writes back just a few fields.
 */
#include "standin_operations.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "astrometry/diduvu_distortion.h"
#include "astrometry/diduvu_projection.h"
#include "astrometry/diduvu_solver_plugin_codec.h"
#include "camera_model_fit.h"
#include "photometry_fit.h"
#include "plugin_host/plugin_api/plugin_log.h"
#include "standin_failure.h"

namespace tarnwatch::plugin {
namespace {

constexpr double kUnixEpochJd = 2440587.5;

SolverCall Resolve(const FitArrays& a) {
    return ResolveCall(a.observations, a.observation_count, a.catalog, a.catalog_count, a.matches,
                       a.match_count, a.cx, a.cy, a.projection);
}

void RequireSolution(const void* solution) {
    if (!solution) throw StandinFailure(PLUGIN_STATUS_INVALID_ARGUMENTS, "null solution");
}

// A new calibration holds at the time of its image.
void SetReferenceTime(const SolverCall& call, PlatePointingModel& pointing) {
    // A reference time of zero or less counts as unset; one already set is kept. Without a valid
    // Julian date it stays unset.
    if (pointing.ref_time_unix <= 0.0 && call.ctx.jd > 0.0) {
        // Days since the Unix epoch turned into seconds: jd 2460000.5 is 19413 days after it,
        // which gives 1677283200.
        pointing.ref_time_unix = (call.ctx.jd - kUnixEpochJd) * 86400.0;
    }
}

// A fixed-scale fit refines the pointing of an observation, re-pointed to it
// by the host, and keeps its reference time: a pointing of another time
// would come back fitted at the observation yet labelled with its own time.
// Re-pointing keeps the reference time exactly when it is the context's.
void RequireObservationTime(const SolverCall& call, const PlateCalibSolution& solution) {
    // Scratch result, used only for its reference time; the solution itself is not changed.
    PlatePointingModel repointed;
    CorrectedPointingModel(solution.pointing, call.ctx, call.cx, call.cy, repointed, nullptr);
    // The comparison is exact on purpose: a tolerance would let through a pointing of a slightly
    // different time.
    if (repointed.ref_time_unix != solution.pointing.ref_time_unix) {
        throw StandinFailure(PLUGIN_STATUS_INVALID_ARGUMENTS,
                             "the fixed-scale pointing fit needs the pointing at the "
                             "observation time");
    }
}

// The canonical pointing of a finished fit and its statistics.
void Finish(const SolverCall& call, const FitReport& report, PlateCalibSolution& solution) {
    PlatePointingModel& pointing = solution.pointing;
    // Set before the normalisation, so that it works with the position angle that belongs to the
    // fitted roll.
    pointing.pos_angle_ref_rad = pointing.roll_rad;
    // A Julian date of zero or less means the time is unknown, so the context is withheld.
    NormalizePointingModel(pointing, call.ctx.jd > 0.0 ? &call.ctx : nullptr, call.cx, call.cy,
                           &solution.distortion);
    // Measured after the normalisation, so the figure describes the model that is returned, over
    // the matches the fit kept as inliers.
    solution.rms_px = MatchRmsPx(call, solution, report.inliers, PointingEpoch::Reference);
    // The mean of the two axis scales converts pixels to arcseconds: 0.5 px at scales of 60 and 62
    // gives 30.5.
    solution.rms_arcsec = solution.rms_px * (pointing.scale_x + pointing.scale_y) / 2.0;
    solution.inliers = report.used;
    solution.total = static_cast<std::int32_t>(call.matches.size());
    solution.converged = true;
}

}  // namespace

void SolvePointing(const FitArrays& arrays, SfsolveSolution* record) {
    RequireSolution(record);
    const SolverCall call = Resolve(arrays);
    PlateCalibSolution solution = DidUvuSolverPluginCodec::ToInternal(*record);
    // The fit works at the reference epoch, so a missing reference time has to be filled in from
    // the image first.
    SetReferenceTime(call, solution.pointing);
    const FitReport report =
        FitPointing(call, PointingFreedom::CentreRollScale, PointingEpoch::Reference, solution);
    Finish(call, report, solution);
    plog(PLUGIN_LOG_DEBUG, "[sfsolve_standin] pointing fit: %d matches, rms %.3f px%s", report.used,
         solution.rms_px, report.converged ? "" : " (not converged)");
    *record = DidUvuSolverPluginCodec::ToPlugin(solution);
}

void SolvePointingFixedScale(const FitArrays& arrays, SfsolveSolution* record) {
    RequireSolution(record);
    const SolverCall call = Resolve(arrays);
    PlateCalibSolution solution = DidUvuSolverPluginCodec::ToInternal(*record);
    // Has to precede the fit, which works at the observation epoch but leaves the reference time
    // alone.
    RequireObservationTime(call, solution);
    const FitReport report =
        FitPointing(call, PointingFreedom::CentreRoll, PointingEpoch::Observation, solution);
    // Uses the same epoch as the fit; at another one the residuals would include the shift between
    // the two times.
    const double rms_px = MatchRmsPx(call, solution, report.inliers, PointingEpoch::Observation);
    const PlatePointingModel& fitted = solution.pointing;
    // Only the fitted fields and the statistics are written: everything else
    // stays exactly as the host sent it, and the host derives the horizontal
    // fields of the new centre itself.
    record->pointing.ra0_rad = fitted.ra0_rad;
    record->pointing.dec0_rad = fitted.dec0_rad;
    record->pointing.roll_rad = fitted.roll_rad;
    // The fitted roll goes into both fields, the same pairing that Finish makes.
    record->pointing.pos_angle_ref_rad = fitted.roll_rad;
    record->rms_px = rms_px;
    record->rms_arcsec = rms_px * (fitted.scale_x + fitted.scale_y) / 2.0;
    record->inliers = report.used;
    record->total = static_cast<std::int32_t>(call.matches.size());
    record->converged = 1;
    plog(PLUGIN_LOG_DEBUG, "[sfsolve_standin] fixed-scale pointing fit: %d matches, rms %.3f px",
         report.used, rms_px);
}

void SolveDistortion(const FitArrays& arrays, SfsolveSolution* record) {
    RequireSolution(record);
    const SolverCall call = Resolve(arrays);
    PlateCalibSolution solution = DidUvuSolverPluginCodec::ToInternal(*record);
    const int type = solution.distortion.type;
    // Refused before the normalisation below, which sizes the coefficient lists by type.
    if (!IsKnownDistortionType(type)) {
        throw StandinFailure(PLUGIN_STATUS_INVALID_ARGUMENTS,
                             "unknown distortion type " + std::to_string(type));
    }
    // ResolveCall lets a centre of zero through. With type none that is accepted and the fit still
    // runs; the other types need both coordinates positive.
    if (type != DistortionNone && !(call.cx > 0.0 && call.cy > 0.0)) {
        throw StandinFailure(PLUGIN_STATUS_INVALID_ARGUMENTS,
                             "a distortion fit needs the image centre");
    }
    SetReferenceTime(call, solution.pointing);
    // Lists of the type's lengths, whatever the host sent.
    NormalizeDistortionModel(solution.distortion, call.cx, call.cy);
    const FitReport report = FitPointingAndDistortion(call, solution);
    // The fit has changed the coefficients, so they are normalised again. This comes before
    // Finish, which hands the distortion to the pointing normalisation and measures the rms with
    // it.
    NormalizeDistortionModel(solution.distortion, call.cx, call.cy);
    Finish(call, report, solution);
    plog(PLUGIN_LOG_DEBUG, "[sfsolve_standin] distortion fit (type %d): %d matches, rms %.3f px%s",
         type, report.used, solution.rms_px, report.converged ? "" : " (not converged)");
    *record = DidUvuSolverPluginCodec::ToPlugin(solution);
}

void ComputeResiduals(const FitArrays& arrays, const SfsolveSolution* record, SfsolveResidual* out,
                      std::int32_t capacity, std::int32_t* out_count) {
    RequireSolution(record);
    if (!out_count) throw StandinFailure(PLUGIN_STATUS_INVALID_ARGUMENTS, "null result count");
    const SolverCall call = Resolve(arrays);
    // Room is needed for one residual per match. With no matches a null buffer and a capacity of
    // zero are accepted. Nothing is written before all checks have passed.
    if (capacity < arrays.match_count || (arrays.match_count > 0 && !out)) {
        throw StandinFailure(PLUGIN_STATUS_INVALID_ARGUMENTS,
                             "residual buffer smaller than the match count");
    }
    const std::vector<SfsolveResidual> residuals = ComputeMatchResiduals(
        call, DidUvuSolverPluginCodec::ToInternal(*record), PointingEpoch::Reference);
    // The count reported below is the match count, not the size of this list, so both rely on one
    // residual per match.
    std::copy(residuals.begin(), residuals.end(), out);
    *out_count = arrays.match_count;
}

void SolvePhotometry(const FitArrays& arrays, SfsolveStarObs* observations,
                     SfsolveSolution* record) {
    RequireSolution(record);
    const SolverCall call = Resolve(arrays);
    // The record's coefficient is input as well as result: with too few stars to fit it, it comes
    // back unchanged.
    const ZeroPointFit fit = FitZeroPoint(call, record->vignetting_coeff);
    // Every observation gets a magnitude, including unmatched ones and those the fit set aside as
    // saturated or as outliers.
    for (std::int32_t i = 0; i < arrays.observation_count; ++i) {
        SfsolveStarObs& o = observations[i];
        // The same distance from the centre as in FitZeroPoint, because the fitted coefficient
        // applies to that radius: a star 300 px across and 400 px down from the centre has r =
        // 500.
        const double r = std::hypot(o.x - arrays.cx, o.y - arrays.cy);
        o.mag = ComputeMagnitude(o.flux, r, fit.mag_lev, fit.vignetting);
    }
    record->mag_lev = fit.mag_lev;
    record->vignetting_coeff = fit.vignetting;
    record->mag_lev_stddev = fit.mag_lev_stddev;
    // Neither gamma nor a colour term is fitted, so the record gets the neutral values 1 and 0
    // instead of leftovers from an earlier solution.
    record->gamma_est = 1.0;
    record->color_term = 0.0;
    record->photom_valid = 1;
    plog(PLUGIN_LOG_DEBUG,
         "[sfsolve_standin] photometry: %d stars, zero point %.3f +/- %.3f, vignetting %.6g",
         fit.used, fit.mag_lev, fit.mag_lev_stddev, fit.vignetting);
}

}  // namespace tarnwatch::plugin
