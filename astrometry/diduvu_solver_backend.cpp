/*
 * Carries the host's star lists and calibration across a table of plug-in function pointers and
 * brings the fitted result back. A fit wraps the bound context in a short-lived BoundSolver, which
 * checks readiness and converts the inputs before one slot of the table is called. The returned
 * record is converted into locals, and the caller's solution is replaced only after the last check
 * has passed, so a failed fit leaves the start values usable. SetBackend and then Configure must
 * both succeed before a fit is offered. All operations share last_error_, which a success clears
 * and a failure fills.
 */
#include "diduvu_solver_backend.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "diduvu_distortion.h"
#include "diduvu_projection.h"
#include "diduvu_solver_plugin_codec.h"
#include "diduvu_solver_selection.h"

namespace {

// Used when a call reported success but its result breaks a rule the host relies on. The plug-in
// is not asked for its own text then, because from its side nothing failed.
constexpr const char* kInvariantViolation = "solver_invariant_violation";

// The three arrays of one plug-in call, converted once and sized exactly.
struct PluginInputs {
    std::vector<SfsolveStarObs> observations;
    std::vector<SfsolveCatalogStar> catalog;
    std::vector<SfsolveMatch> matches;
    // Each count equals the size of its vector, already narrowed to the width the plug-in takes,
    // so the calls below need no casts of their own.
    std::int32_t observation_count = 0;
    std::int32_t catalog_count = 0;
    std::int32_t match_count = 0;
};

// The largest count that passes is 2147483647; one more would turn negative or wrap in the later
// cast.
bool FitsInt32(std::size_t count) {
    return count <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
}

// False, with nothing filled, when a count does not fit the boundary's int32.
bool BuildPluginInputs(const std::vector<ImageStarObs>& observations,
                       const std::vector<CatalogStar>& catalog,
                       const std::vector<StarMatch>& matches, PluginInputs* inputs) {
    // All three sizes are tested before anything is written, so the casts that follow lose nothing
    // and a refusal leaves the inputs empty.
    if (!FitsInt32(observations.size()) || !FitsInt32(catalog.size()) ||
        !FitsInt32(matches.size())) {
        return false;
    }
    inputs->observation_count = static_cast<std::int32_t>(observations.size());
    inputs->catalog_count = static_cast<std::int32_t>(catalog.size());
    inputs->match_count = static_cast<std::int32_t>(matches.size());

    inputs->observations.reserve(observations.size());
    for (const ImageStarObs& o : observations) {
        // The braces zero the whole record, so a field not assigned below reaches the plug-in as
        // zero and not as stack contents.
        SfsolveStarObs record{};
        record.id = o.id;
        record.x = o.x;
        record.y = o.y;
        record.raw_x = o.raw_x;
        record.raw_y = o.raw_y;
        record.flux = o.flux;
        record.peak = o.peak;
        record.fwhm = o.fwhm;
        record.snr = o.snr;
        // Flags cross as exactly 1 or 0. The way back takes any non-zero value as true.
        record.manual = o.manual ? 1 : 0;
        record.locked = o.locked ? 1 : 0;
        record.quality = o.quality;
        record.mag = o.mag;
        inputs->observations.push_back(record);
    }
    inputs->catalog.reserve(catalog.size());
    for (const CatalogStar& star : catalog) {
        SfsolveCatalogStar record{};
        record.id = star.id;
        record.ra_rad = star.ra_rad;
        record.dec_rad = star.dec_rad;
        record.mag = star.mag;
        record.bv = star.bv;
        record.color = star.color;
        inputs->catalog.push_back(record);
    }
    inputs->matches.reserve(matches.size());
    for (const StarMatch& m : matches) {
        // Filled by position, so the order here must follow the member order of SfsolveMatch.
        inputs->matches.push_back({m.obs_id, m.cat_id, m.weight, m.residual_px, m.residual_arcsec});
    }
    return true;
}

// For an empty vector, data() may or may not be null. This makes it always null, so an empty list
// reaches the plug-in the same way each time: a null pointer with a count of 0.
template <typename T>
T* DataOrNull(std::vector<T>& values) {
    return values.empty() ? nullptr : values.data();
}

// The reverse of the copy in BuildPluginInputs, used when photometry hands observations back. The
// two must be extended together: a field missing from either one would come back at its default
// value after a photometric fit.
ImageStarObs ToInternalObservation(const SfsolveStarObs& record) {
    ImageStarObs o;
    o.id = record.id;
    o.x = record.x;
    o.y = record.y;
    o.raw_x = record.raw_x;
    o.raw_y = record.raw_y;
    o.flux = record.flux;
    o.peak = record.peak;
    o.fwhm = record.fwhm;
    o.snr = record.snr;
    o.manual = record.manual != 0;
    o.locked = record.locked != 0;
    o.quality = record.quality;
    o.mag = record.mag;
    return o;
}

// The result lives in the caller's local variable and is passed by address, so it has to outlast
// the plug-in call.
SfsolveProjection ToPluginProjection(const ProjectionContext& ctx) {
    SfsolveProjection projection{};
    projection.lat_rad = ctx.lat_rad;
    projection.lon_rad = ctx.lon_rad;
    projection.jd = ctx.jd;
    projection.refraction = ctx.refraction ? 1 : 0;
    return projection;
}

// An empty list counts as finite, so a model without coefficients passes.
bool FiniteValues(const std::vector<double>& values) {
    for (const double v : values) {
        if (!std::isfinite(v)) return false;
    }
    return true;
}

// Needed beside the equality test because equality alone lets infinity through: an infinite scale
// equals an infinite scale. It also covers the fields a pointing fit is free to change, such as
// the centre, the roll and the rms values, which are never compared with the start.
bool FiniteSolution(const PlateCalibSolution& s) {
    const PlatePointingModel& p = s.pointing;
    const DistortionModel& d = s.distortion;
    for (const double v :
         {p.ra0_rad, p.dec0_rad, p.roll_rad, p.scale_x, p.scale_y, p.ref_time_unix,
          p.pos_angle_ref_rad, p.rotation_from_horiz_rad, p.az_center_rad, p.alt_center_rad,
          p.hour_angle_ref_rad, p.f_scale_px_per_deg, s.rms_px, s.rms_arcsec, s.mag_lev,
          s.vignetting_coeff, s.mag_lev_stddev, s.gamma_est, s.color_term}) {
        if (!std::isfinite(v)) return false;
    }
    return FiniteValues(d.params) && FiniteValues(d.params_fwd_x) && FiniteValues(d.params_fwd_y) &&
           FiniteValues(d.params_rev_x) && FiniteValues(d.params_rev_y);
}

// What a pointing fit with fixed plate scale must keep, compared exactly: a
// NaN never equals anything, -0 equals +0.
bool FixedFieldsEqual(const PlateCalibSolution& before, const PlateCalibSolution& after) {
    const PlatePointingModel& a = before.pointing;
    const PlatePointingModel& b = after.pointing;
    // There is no tolerance: a start scale of 0.05 that comes back as 0.0500001 is refused.
    // Centre, roll and the horizontal angles are left out because the fit, or the normalisation
    // after it, changes them.
    if (a.scale_x != b.scale_x || a.scale_y != b.scale_y ||
        a.f_scale_px_per_deg != b.f_scale_px_per_deg || a.ref_time_unix != b.ref_time_unix) {
        return false;
    }
    const DistortionModel& da = before.distortion;
    const DistortionModel& db = after.distortion;
    // Vector comparison covers length as well as values, so {1, 2} and {1, 2, 0} differ even
    // though the extra coefficient is zero. A NaN in the starting coefficients makes the
    // comparison fail whatever the plug-in returns.
    if (da.type != db.type || da.params != db.params || da.params_fwd_x != db.params_fwd_x ||
        da.params_fwd_y != db.params_fwd_y || da.params_rev_x != db.params_rev_x ||
        da.params_rev_y != db.params_rev_y || da.equal_aspect != db.equal_aspect ||
        da.force_distortion_centre != db.force_distortion_centre ||
        da.asymmetry_corr != db.asymmetry_corr) {
        return false;
    }
    // The photometric terms are compared because a pointing fit has no reason to move them. rms_px
    // and rms_arcsec are not, since they describe the new fit.
    return before.mag_lev == after.mag_lev && before.vignetting_coeff == after.vignetting_coeff &&
           before.mag_lev_stddev == after.mag_lev_stddev && before.gamma_est == after.gamma_est &&
           before.color_term == after.color_term && before.photom_valid == after.photom_valid;
}

// The plug-in's own text for a failure wins over the host's message.
std::string FailureText(const SfsolvePluginApiV1& api, SfsolvePluginCtx* ctx,
                        const char* host_message) {
    // The text is copied into the returned string, so it stays valid after the context is
    // destroyed. The call itself must come before that, while ctx still exists. A null or empty
    // text falls through to the host's message.
    const char* plugin_text = api.get_last_error ? api.get_last_error(ctx) : nullptr;
    if (plugin_text && *plugin_text) return plugin_text;
    return host_message;
}

// The host's wording for the three ways one fit can fail. The constants below fill it by position,
// so the member order matters. The last text is only a fallback for a plug-in that gives no
// reason.
struct FitTexts {
    const char* not_ready;
    const char* too_many;
    const char* failed;
};

constexpr FitTexts kPointingTexts{"DidUvu solver backend is not ready for pointing",
                                  "DidUvu pointing input count exceeds ABI limits",
                                  "DidUvu pointing solve failed"};
constexpr FitTexts kFixedScaleTexts{"DidUvu solver backend is not ready for fixed-scale pointing",
                                    "DidUvu fixed-scale input count exceeds ABI limits",
                                    "DidUvu fixed-scale pointing solve failed"};
constexpr FitTexts kDistortionTexts{"DidUvu solver backend is not ready for distortion",
                                    "DidUvu distortion input count exceeds ABI limits",
                                    "DidUvu distortion solve failed"};
constexpr FitTexts kResidualTexts{"DidUvu solver backend is not ready for residuals",
                                  "DidUvu residual input count exceeds ABI limits",
                                  "DidUvu residual computation failed"};
constexpr FitTexts kPhotometryTexts{"DidUvu solver backend is not ready for photometry",
                                    "DidUvu photometry input count exceeds ABI limits",
                                    "DidUvu photometry solve failed"};

// The bound plug-in as one fit sees it.
struct BoundSolver {
    // Holds references to the back-end's table and error string, so it is built inside one call
    // and must not be stored. Writing through last_error is what lets the const fit methods report
    // a failure.
    const SfsolvePluginApiV1& api;
    SfsolvePluginCtx* context;
    bool configured;
    std::string& last_error;

    // Readiness and input conversion, the first steps of every fit. False,
    // with the fit's text, when the fit cannot be offered to the plug-in.
    bool Prepare(bool has_slot, const FitTexts& texts,
                 const std::vector<ImageStarObs>& observations,
                 const std::vector<CatalogStar>& catalog, const std::vector<StarMatch>& matches,
                 PluginInputs& inputs) const {
        // The slot is tested for each fit separately, since a plug-in may provide some fits and
        // leave others null. One text covers an unbound back-end, a missing Configure and an
        // absent slot.
        if (!configured || !context || !has_slot) {
            last_error = texts.not_ready;
            return false;
        }
        if (!BuildPluginInputs(observations, catalog, matches, &inputs)) {
            last_error = texts.too_many;
            return false;
        }
        return true;
    }

    // One of the three solve slots; `fitted` receives the plug-in's solution
    // on PLUGIN_STATUS_OK.
    bool Solve(SfsolveSolveFn slot, const FitTexts& texts,
               const std::vector<ImageStarObs>& observations,
               const std::vector<CatalogStar>& catalog, const std::vector<StarMatch>& matches,
               double cx, double cy, const PlateCalibSolution& start, const ProjectionContext& ctx,
               PlateCalibSolution& fitted) const {
        // Owns the converted arrays for the whole call; the plug-in receives bare pointers into
        // them.
        PluginInputs inputs;
        if (!Prepare(slot != nullptr, texts, observations, catalog, matches, inputs)) {
            return false;
        }
        const SfsolveProjection projection = ToPluginProjection(ctx);
        // The record works in both directions: it goes in holding the start values and the plug-in
        // overwrites it with the fit. It is a copy, so a plug-in that fails halfway has changed
        // nothing the caller can see.
        SfsolveSolution record = DidUvuSolverPluginCodec::ToPlugin(start);
        // The match count comes after the centre and not beside the match pointer, unlike the
        // other two counts. Keep this order when changing the call.
        const std::int32_t status =
            slot(context, DataOrNull(inputs.observations), inputs.observation_count,
                 DataOrNull(inputs.catalog), inputs.catalog_count, DataOrNull(inputs.matches), cx,
                 cy, inputs.match_count, &projection, &record);
        if (status != PLUGIN_STATUS_OK) {
            // Asked for at once, before another call on the same context can replace the plug-in's
            // message.
            last_error = FailureText(api, context, texts.failed);
            return false;
        }
        fitted = DidUvuSolverPluginCodec::ToInternal(record);
        return true;
    }
};

}  // namespace

DidUvuSolverBackend::~DidUvuSolverBackend() {
    Reset();
}

// The earlier back-end is dropped before the new one is examined, so a failure leaves this object
// unbound and does not restore the previous plug-in. entry_ and context_ are set only once
// creation has succeeded, and always together.
bool DidUvuSolverBackend::SetBackend(const DidUvuSolverRegistry::Entry& entry) {
    Reset();
    const SfsolvePluginApiV1& api = entry.api;
    // Checked before create is called: without destroy the new context could not be released, and
    // without get_last_error its failures could not be explained. The fit slots are optional here
    // and are tested when a fit is requested.
    if (!api.create || !api.destroy || !api.get_last_error) {
        last_error_ = "DidUvu solver plugin table is missing lifecycle functions";
        return false;
    }
    SfsolvePluginCtx* context = nullptr;
    const std::int32_t status = api.create(&context);
    // A success status with a null context also counts as failure, because later calls would have
    // nothing to work on.
    if (status != PLUGIN_STATUS_OK || !context) {
        last_error_ = FailureText(api, context, "DidUvu solver context creation failed");
        // A plug-in may report failure and still hand over a context. It is released here, after
        // its message has been copied, because nothing else would own it.
        if (context) api.destroy(context);
        return false;
    }
    entry_ = entry;
    context_ = context;
    type_ = entry.type;
    last_error_.clear();
    return true;
}

bool DidUvuSolverBackend::Configure(const std::string& options_json) {
    // Cleared first, so a failed second configuration also withdraws the first: fits are refused
    // until a later Configure succeeds. The context stays bound, so another attempt needs no new
    // SetBackend.
    configured_ = false;
    if (!context_ || !entry_.api.configure) {
        last_error_ = "DidUvu solver backend is not configured";
        return false;
    }
    if (entry_.api.configure(context_, options_json.c_str()) != 0) {
        last_error_ = FailureText(entry_.api, context_, "DidUvu solver configuration failed");
        return false;
    }
    last_error_.clear();
    configured_ = true;
    return true;
}

void DidUvuSolverBackend::Reset() {
    // The context has to go back through the table that created it, so this comes before entry_ is
    // cleared. Setting context_ to null then makes a repeated Reset, or the destructor after one,
    // skip the call.
    if (context_ && entry_.api.destroy) entry_.api.destroy(context_);
    context_ = nullptr;
    entry_ = DidUvuSolverRegistry::Entry{};
    type_.clear();
    // An error text is lost here, so callers must read LastError before a Reset. SetBackend writes
    // its own texts after its Reset for the same reason.
    last_error_.clear();
    configured_ = false;
}

bool DidUvuSolverBackend::SupportsFixedScalePointing() const {
    // The leading :: selects the free function. Without it the name would resolve to this member,
    // which takes no argument.
    return ::SupportsFixedScalePointing(entry_);
}

bool DidUvuSolverBackend::SolvePointingOnly(const std::vector<ImageStarObs>& observations,
                                            const std::vector<CatalogStar>& catalog,
                                            const std::vector<StarMatch>& matches, double cx,
                                            double cy, PlateCalibSolution& solution,
                                            const ProjectionContext& ctx) const {
    const BoundSolver bound{entry_.api, context_, configured_, last_error_};
    // The fit lands in this local first; the caller's solution is both the start and the
    // destination, and is replaced only after success.
    PlateCalibSolution fitted;
    if (!bound.Solve(entry_.api.solve_pointing, kPointingTexts, observations, catalog, matches, cx,
                     cy, solution, ctx, fitted)) {
        return false;
    }
    solution = std::move(fitted);
    last_error_.clear();
    return true;
}

bool DidUvuSolverBackend::SolvePointingFixedScale(const std::vector<ImageStarObs>& observations,
                                                  const std::vector<CatalogStar>& catalog,
                                                  const std::vector<StarMatch>& matches, double cx,
                                                  double cy, PlateCalibSolution& solution,
                                                  const ProjectionContext& ctx) const {
    // Asked before readiness, so a plug-in lacking the feature is reported as such even when it
    // has not been configured.
    if (!SupportsFixedScalePointing()) {
        last_error_ = "DidUvu solver does not support fixed-scale pointing";
        return false;
    }
    const BoundSolver bound{entry_.api, context_, configured_, last_error_};
    PlateCalibSolution candidate;
    if (!bound.Solve(entry_.api.solve_pointing_fixed_scale, kFixedScaleTexts, observations, catalog,
                     matches, cx, cy, solution, ctx, candidate)) {
        return false;
    }
    // First check, on the plug-in's raw result. It has to run before the normalisation and the
    // restoring below, which could otherwise hide a scale or reference time that the plug-in
    // changed.
    if (!FiniteSolution(candidate) || !FixedFieldsEqual(solution, candidate)) {
        last_error_ = kInvariantViolation;
        return false;
    }
    // Normalisation derives the horizontal fields; the fixed values must
    // survive it bit for bit.
    PlatePointingModel& pointing = candidate.pointing;
    // The reference angle follows the fitted roll, replacing whatever the plug-in left in that
    // field, before the normalisation reads the model.
    pointing.pos_angle_ref_rad = pointing.roll_rad;
    // The four values are saved here and written back after the normalisation, so rounding inside
    // it cannot shift them by a last digit and fail the exact comparison.
    const double scale_x = pointing.scale_x;
    const double scale_y = pointing.scale_y;
    const double f_scale = pointing.f_scale_px_per_deg;
    const double ref_time = pointing.ref_time_unix;
    // A Julian date of zero or less means there is no usable time, and the normalisation then gets
    // a null context: 2460000.5 passes ctx, 0 passes null.
    NormalizePointingModel(pointing, ctx.jd > 0.0 ? &ctx : nullptr, cx, cy, &candidate.distortion);
    pointing.scale_x = scale_x;
    pointing.scale_y = scale_y;
    pointing.f_scale_px_per_deg = f_scale;
    pointing.ref_time_unix = ref_time;
    // Second check. The four restored fields now match by construction, so this one guards the
    // distortion, the photometry and the finiteness of the newly derived angles.
    if (!FiniteSolution(candidate) || !FixedFieldsEqual(solution, candidate)) {
        last_error_ = kInvariantViolation;
        return false;
    }
    solution = std::move(candidate);
    last_error_.clear();
    return true;
}

bool DidUvuSolverBackend::SolveWithDistortion(const std::vector<ImageStarObs>& observations,
                                              const std::vector<CatalogStar>& catalog,
                                              const std::vector<StarMatch>& matches, double cx,
                                              double cy, PlateCalibSolution& solution,
                                              const ProjectionContext& ctx) const {
    // Same path as the pointing fit through another slot. The distortion type in the start
    // solution travels inside the record, so the caller chooses the model by setting it there.
    const BoundSolver bound{entry_.api, context_, configured_, last_error_};
    PlateCalibSolution fitted;
    if (!bound.Solve(entry_.api.solve_distortion, kDistortionTexts, observations, catalog, matches,
                     cx, cy, solution, ctx, fitted)) {
        return false;
    }
    solution = std::move(fitted);
    last_error_.clear();
    return true;
}

bool DidUvuSolverBackend::RefinePointingAndDistortion(const std::vector<ImageStarObs>& observations,
                                                      const std::vector<CatalogStar>& catalog,
                                                      const std::vector<StarMatch>& matches,
                                                      double cx, double cy,
                                                      PlateCalibSolution& solution,
                                                      const ProjectionContext& ctx) const {
    // Both passes improve this copy. If any of the four fits fails, the caller keeps the solution
    // it came in with, even when the first pass had succeeded.
    PlateCalibSolution work = solution;
    for (int pass = 0; pass < 2; ++pass) {
        // Each pass starts again from the measured positions. Reusing the list from the pass
        // before would remove distortion from positions that had already been corrected.
        std::vector<ImageStarObs> undistorted = observations;
        if (work.distortion.type != DistortionNone) {
            for (ImageStarObs& o : undistorted) {
                // The correction works on offsets from the image centre. With the centre at (960,
                // 540), a star at (1000, 500) gives (40, -40); if the model turns that into (39,
                // -39), the star moves to (999, 501).
                double dx = o.x - cx;
                double dy = o.y - cy;
                RemoveDistortion(work.distortion, cx, cy, dx, dy);
                o.x = cx + dx;
                o.y = cy + dy;
            }
        }
        PlateCalibSolution trial = work;
        // The positions no longer contain distortion, so the model is cleared for this fit; left
        // in place, it would be accounted for twice.
        trial.distortion = DistortionModel{};
        if (!SolvePointingOnly(undistorted, catalog, matches, cx, cy, trial, ctx)) return false;
        // Only the pointing is taken over. The distortion in work survives and becomes the start
        // for the next fit, which sees the measured positions again.
        work.pointing = trial.pointing;
        if (!SolveWithDistortion(observations, catalog, matches, cx, cy, work, ctx)) return false;
    }
    solution = std::move(work);
    last_error_.clear();
    return true;
}

bool DidUvuSolverBackend::ComputeResiduals(const std::vector<ImageStarObs>& observations,
                                           const std::vector<CatalogStar>& catalog,
                                           const std::vector<StarMatch>& matches,
                                           const PlateCalibSolution& solution, double cx, double cy,
                                           std::vector<ResidualSample>& residuals,
                                           const ProjectionContext& ctx) const {
    residuals.clear();
    const BoundSolver bound{entry_.api, context_, configured_, last_error_};
    PluginInputs inputs;
    if (!bound.Prepare(entry_.api.compute_residuals != nullptr, kResidualTexts, observations,
                       catalog, matches, inputs)) {
        return false;
    }
    const SfsolveProjection projection = ToPluginProjection(ctx);
    const SfsolveSolution record = DidUvuSolverPluginCodec::ToPlugin(solution);
    // A plug-in may write one record even when there is no match.
    std::vector<SfsolveResidual> buffer(std::max<std::size_t>(1, matches.size()),
                                        SfsolveResidual{});
    // Starts at 0, so a plug-in that returns success without setting it yields an empty list.
    std::int32_t count = 0;
    const std::int32_t status = entry_.api.compute_residuals(
        context_, DataOrNull(inputs.observations), inputs.observation_count,
        DataOrNull(inputs.catalog), inputs.catalog_count, DataOrNull(inputs.matches), cx, cy,
        inputs.match_count, &record, &projection, buffer.data(), inputs.match_count, &count);
    if (status != PLUGIN_STATUS_OK) {
        last_error_ = FailureText(entry_.api, context_, kResidualTexts.failed);
        return false;
    }
    // The count comes from the plug-in and is about to be used as a reserve size and loop bound,
    // so it is checked first. With 5 matches, 0 to 5 are accepted, while 6 or -1 is refused and
    // the output stays empty.
    if (count < 0 || count > inputs.match_count) {
        last_error_ = kInvariantViolation;
        return false;
    }
    residuals.reserve(static_cast<std::size_t>(count));
    for (std::int32_t k = 0; k < count; ++k) {
        const SfsolveResidual& r = buffer[static_cast<std::size_t>(k)];
        residuals.push_back({r.dx, r.dy, r.radial_err_px, r.angular_err_arcsec});
    }
    last_error_.clear();
    return true;
}

bool DidUvuSolverBackend::SolvePhotometry(const std::vector<CatalogStar>& catalog,
                                          const std::vector<StarMatch>& matches, double cx,
                                          double cy, std::vector<ImageStarObs>& observations,
                                          PlateCalibSolution& solution,
                                          const ProjectionContext& ctx) const {
    // Photometry calls its slot directly and not through Solve, because the argument order differs
    // and the observations are an output too.
    const BoundSolver bound{entry_.api, context_, configured_, last_error_};
    PluginInputs inputs;
    if (!bound.Prepare(entry_.api.solve_photometry != nullptr, kPhotometryTexts, observations,
                       catalog, matches, inputs)) {
        return false;
    }
    const SfsolveProjection projection = ToPluginProjection(ctx);
    SfsolveSolution record = DidUvuSolverPluginCodec::ToPlugin(solution);
    // The plug-in writes magnitudes into the converted copies in inputs.observations, not into the
    // caller's list, so a failed fit leaves that list as it was.
    const std::int32_t status = entry_.api.solve_photometry(
        context_, DataOrNull(inputs.catalog), inputs.catalog_count, DataOrNull(inputs.matches),
        inputs.match_count, DataOrNull(inputs.observations), cx, cy, inputs.observation_count,
        &record, &projection);
    if (status != PLUGIN_STATUS_OK) {
        last_error_ = FailureText(entry_.api, context_, kPhotometryTexts.failed);
        return false;
    }
    solution = DidUvuSolverPluginCodec::ToInternal(record);
    // The list is rebuilt in full from the returned records, in the order they were sent.
    // References or iterators the caller holds into it are no longer valid afterwards.
    observations.clear();
    observations.reserve(inputs.observations.size());
    for (const SfsolveStarObs& o : inputs.observations) {
        observations.push_back(ToInternalObservation(o));
    }
    last_error_.clear();
    return true;
}
