/*
 * Fills a solver plug-in table with local functions that do no fitting and take their results from
 * one shared script. Each call reads the script, and the pointing, distortion and residual calls
 * also count themselves there. A test resets the script, sets the failures and amounts it wants,
 * runs the host code on the entry, and then reads the counters back.
 */
#include "scripted_solver.h"

#include <cmath>
#include <stdexcept>

namespace {

SolverScript g_script;
// Its address serves as a non-null context. The functions here never look inside it, as their
// state is in the script.
int g_context_token = 0;

SfsolvePluginCtx* Context() {
    return reinterpret_cast<SfsolvePluginCtx*>(&g_context_token);
}

int32_t Create(SfsolvePluginCtx** out) {
    *out = Context();
    return 0;
}
void Destroy(SfsolvePluginCtx*) {}
// The pointer is into the script's own string, so it holds only until that text is changed or the
// script is reset.
const char* LastError(SfsolvePluginCtx*) {
    return g_script.error_text.c_str();
}
void SetLog(PluginLogCallback, void*) {}

int32_t Configure(SfsolvePluginCtx*, const char*) {
    if (g_script.configure_throws) throw std::runtime_error("boom");
    return g_script.configure_fails ? 1 : 0;
}

int32_t SolvePointing(SfsolvePluginCtx*, const SfsolveStarObs*, int32_t, const SfsolveCatalogStar*,
                      int32_t, const SfsolveMatch*, double, double, int32_t,
                      const SfsolveProjection*, SfsolveSolution*) {
    ++g_script.pointing_calls;
    return g_script.pointing_fails ? 4 : 0;
}

int32_t SolveDistortion(SfsolvePluginCtx*, const SfsolveStarObs*, int32_t,
                        const SfsolveCatalogStar*, int32_t, const SfsolveMatch*, double, double,
                        int32_t, const SfsolveProjection*, SfsolveSolution* solution) {
    ++g_script.distortion_calls;
    g_script.distortion_types.push_back(solution->distortion.type);
    // A listed type fails before the countdown is looked at, so such a call does not use up one of
    // the scripted failures.
    if (g_script.failing_distortion_types.count(solution->distortion.type) != 0) return 4;
    if (g_script.distortion_failures_before_success > 0) {
        --g_script.distortion_failures_before_success;
        return 4;
    }
    return 0;
}

int32_t ComputeResiduals(SfsolvePluginCtx*, const SfsolveStarObs* obs, int32_t nObs,
                         const SfsolveCatalogStar*, int32_t, const SfsolveMatch* matches, double,
                         double, int32_t nMatch, const SfsolveSolution* solution,
                         const SfsolveProjection*, SfsolveResidual* out, int32_t,
                         int32_t* outCount) {
    ++g_script.residual_calls;
    if (g_script.residuals_fail) return 4;
    // The extra error applies only while a lens is set, which lets a test make the solution with a
    // lens worse than the one without.
    const double extra = solution->distortion.type != 0 ? g_script.distortion_extra_px : 0.0;
    for (int32_t k = 0; k < nMatch; ++k) {
        double error = 0.0;
        for (int32_t i = 0; i < nObs; ++i) {
            if (obs[i].id == matches[k].obs_id) {
                error = obs[i].fwhm + extra;
                break;
            }
        }
        // The whole error is put on x. A `fwhm` of 2 with an extra of 0.5 at a scale of 100 gives
        // 2.5 px and 250 arcseconds; a negative `fwhm` keeps its sign in x only. A match whose
        // observation is not found gets zero, without the extra.
        out[k] = {error, 0.0, std::abs(error), std::abs(error) * solution->pointing.scale_x};
    }
    *outCount = nMatch;
    return 0;
}

int32_t SolvePhotometry(SfsolvePluginCtx*, const SfsolveCatalogStar*, int32_t, const SfsolveMatch*,
                        int32_t, SfsolveStarObs*, double, double, int32_t,
                        SfsolveSolution* solution, const SfsolveProjection*) {
    solution->photom_valid = g_script.photometry_valid ? 1 : 0;
    return 0;
}

}  // namespace

SolverScript& Script() {
    return g_script;
}

void ResetScript() {
    g_script = SolverScript{};
}

DidUvuSolverRegistry::Entry ScriptedSolverEntry() {
    DidUvuSolverRegistry::Entry entry;
    entry.type = "SCRIPTED";
    SfsolvePluginApiV1& api = entry.api;
    api.struct_size = sizeof(SfsolvePluginApiV1);
    api.api_minor = 2;
    api.set_log = SetLog;
    api.create = Create;
    api.destroy = Destroy;
    api.get_last_error = LastError;
    api.configure = Configure;
    api.solve_pointing = SolvePointing;
    api.solve_distortion = SolveDistortion;
    api.compute_residuals = ComputeResiduals;
    api.solve_photometry = SolvePhotometry;
    // Both pointing fits share one function, so `pointing_calls` counts them together and
    // `pointing_fails` stops both.
    api.solve_pointing_fixed_scale = SolvePointing;
    return entry;
}
