/*
 * Fills the solver plug-in's function table with callbacks that compute nothing and answer from
 * one global script. The fit and residual callbacks count their calls there and take their status
 * and numbers from what the test has set. A test resets the script, changes it through Script(),
 * and passes the table from ScriptedFixedScaleEntry to the code under test.
 */
#include "scripted_fixed_scale_solver.h"

namespace tw::recalibration_test {

namespace {

FixedScaleScript g_script;
// Only its address matters: it gives create a non-null context to return, and the callbacks here
// never read through it.
int g_context_token = 0;

int32_t Create(SfsolvePluginCtx** out) {
    *out = reinterpret_cast<SfsolvePluginCtx*>(&g_context_token);
    return 0;
}
void Destroy(SfsolvePluginCtx*) {}
const char* LastError(SfsolvePluginCtx*) {
    return g_script.error_text.c_str();
}
void SetLog(PluginLogCallback, void*) {}
int32_t Configure(SfsolvePluginCtx*, const char*) {
    return 0;
}

int32_t FixedScaleFit(SfsolvePluginCtx*, const SfsolveStarObs*, int32_t, const SfsolveCatalogStar*,
                      int32_t, const SfsolveMatch*, double, double, int32_t,
                      const SfsolveProjection*, SfsolveSolution* solution) {
    // Counted before the script runs, so a fit that fails is counted too.
    ++g_script.fit_calls;
    if (g_script.fit) {
        return g_script.fit(*solution);
    }
    solution->converged = 1;
    return 0;
}

int32_t ComputeResiduals(SfsolvePluginCtx*, const SfsolveStarObs*, int32_t,
                         const SfsolveCatalogStar*, int32_t, const SfsolveMatch* matches, double,
                         double, int32_t match_count, const SfsolveSolution* solution,
                         const SfsolveProjection*, SfsolveResidual* out, int32_t,
                         int32_t* out_count) {
    const int call = ++g_script.residual_calls;
    // Fails before out and out_count are written, so a caller must not read either after a nonzero
    // status.
    if (g_script.residuals_fail) {
        return 4;
    }
    // Stops at 0: 10 matches with a shortfall of 3 give 7 samples, with a shortfall of 12 none.
    const int32_t count =
        match_count > g_script.residual_shortfall ? match_count - g_script.residual_shortfall : 0;
    for (int32_t k = 0; k < count; ++k) {
        out[k] = g_script.residual ? g_script.residual(call, k, matches[k].obs_id, *solution)
                                   : RadialResidual(0.0);
    }
    *out_count = count;
    return 0;
}

// Stands in for entries the tests do not expect to be called; the nonzero status makes such a call
// fail visibly.
int32_t Unused(SfsolvePluginCtx*, const SfsolveStarObs*, int32_t, const SfsolveCatalogStar*,
               int32_t, const SfsolveMatch*, double, double, int32_t, const SfsolveProjection*,
               SfsolveSolution*) {
    return 4;
}

}  // namespace

FixedScaleScript& Script() {
    return g_script;
}

void ResetScript() {
    // Also sets both call counters back to 0.
    g_script = FixedScaleScript{};
}

SfsolveResidual RadialResidual(double radial) {
    return {radial, 0.0, radial, radial * 100.0};
}

DidUvuSolverRegistry::Entry ScriptedFixedScaleEntry(bool with_fixed_scale) {
    DidUvuSolverRegistry::Entry entry;
    entry.type = "SCRIPTED_FIXED_SCALE";
    SfsolvePluginApiV1& api = entry.api;
    api.struct_size = sizeof(SfsolvePluginApiV1);
    // The minor version and the pointer below change together, so the table without the entry
    // looks like a consistent older plug-in.
    api.api_minor = with_fixed_scale ? 2 : 1;
    api.set_log = SetLog;
    api.create = Create;
    api.destroy = Destroy;
    api.get_last_error = LastError;
    api.configure = Configure;
    api.solve_pointing = Unused;
    api.solve_distortion = Unused;
    api.compute_residuals = ComputeResiduals;
    api.solve_pointing_fixed_scale = with_fixed_scale ? FixedScaleFit : nullptr;
    return entry;
}

}  // namespace tw::recalibration_test
