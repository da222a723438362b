// Stand-in calibration solver: a least-squares solver of type "DEFAULT"
// built on the host's own projection code, so that its predictions are those
// of the host bit for bit. Every slot runs behind an exception barrier: a
// failure becomes a status and a text, never an exception across the
// boundary.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "plugin_host/plugin_api/operation_guard.h"
#include "plugin_host/plugin_api/plugin_error_state.h"
#include "plugin_host/plugin_api/plugin_log.h"
#include "plugin_host/plugin_api/sfsolve_plugin_api.h"
#include "standin_failure.h"
#include "standin_operations.h"

// All state of one solver context. The solver itself keeps nothing between
// calls, so several contexts may fit on different threads at once.
struct SfsolvePluginCtx {
    // Written by RunOnContext on every slot call that carries a context: a failure stores its text
    // here and a success clears it. GetLastError reads it.
    tarnwatch::plugin::PluginErrorState errors;
};

namespace tarnwatch::plugin {
namespace {

// Two adjacent raw literals join into one JSON object. The comma between their members sits at the
// end of the first literal, so dropping it would make the text invalid JSON.
constexpr const char* kPluginInfo =
    R"({"category":"diduvu_solver","type":"DEFAULT","name":"Stand-in calibration solver",)"
    R"("plugin_version":"1.0.0","api_major":1,"api_minor":2,"min_host_minor":0})";
constexpr const char* kUnknownException = "sfsolve_standin: unknown exception";

// Runs `work` for a context: a StandinFailure becomes its status and text,
// any other exception PLUGIN_STATUS_EXCEPTION, success clears the context's last error.
template <typename Work>
std::int32_t RunOnContext(SfsolvePluginCtx* ctx, Work&& work) noexcept {
    // Without a context there is nowhere to keep the error, so it goes to the store that
    // GetLastError reads when it is called with null.
    if (!ctx) {
        return static_cast<std::int32_t>(
            PluginErrorState::FailCreate(PLUGIN_STATUS_INVALID_ARGUMENTS, "null solver context"));
    }
    // Lets the guard file what it catches under this context, where GetLastError finds it.
    auto record = [ctx](std::uint32_t status, const char* text) {
        return ctx->errors.Fail(status, text);
    };
    return GuardOperation(record, kUnknownException, [&]() -> std::int32_t {
        try {
            // StandinFailure derives from std::runtime_error, so it is caught here, inside the
            // guard, while its own status can still be read. A handler for std::exception would
            // see only the text.
            work();
        } catch (const StandinFailure& failure) {
            return static_cast<std::int32_t>(
                ctx->errors.Fail(static_cast<std::uint32_t>(failure.Status()), failure.what()));
        }
        // Reached only when the work returned normally, so the text of an earlier failed call does
        // not outlive a success.
        ctx->errors.Clear();
        return PLUGIN_STATUS_OK;
    });
}

// Hands the caller a heap context that Destroy must release. The pointer is stored only after
// construction has succeeded, so if the allocation throws, *out_ctx keeps its old value.
std::int32_t Create(SfsolvePluginCtx** out_ctx) {
    // There is no context yet to hold an error, so the text is read back through GetLastError with
    // a null context.
    auto record = [](std::uint32_t status, const char* text) {
        return PluginErrorState::FailCreate(status, text);
    };
    return GuardOperation(record, kUnknownException, [&]() -> std::int32_t {
        if (!out_ctx) {
            return static_cast<std::int32_t>(PluginErrorState::FailCreate(
                PLUGIN_STATUS_INVALID_ARGUMENTS, "null context pointer"));
        }
        *out_ctx = new SfsolvePluginCtx();
        PluginErrorState::ClearCreate();
        return PLUGIN_STATUS_OK;
    });
}

// Accepts null, since deleting a null pointer does nothing. Any other pointer must come from
// Create and must not be used afterwards.
void Destroy(SfsolvePluginCtx* ctx) {
    delete ctx;
}

// A context reports its own last failure; null reports that of Create or of a slot called without
// a context.
const char* GetLastError(SfsolvePluginCtx* ctx) {
    return ctx ? ctx->errors.LastError() : PluginErrorState::CreateError();
}

// The solver has no options of its own: any JSON object is accepted and its
// members are ignored.
std::int32_t Configure(SfsolvePluginCtx* ctx, const char* options_json) {
    return RunOnContext(ctx, [&] {
        if (!options_json) {
            throw StandinFailure(PLUGIN_STATUS_INVALID_ARGUMENTS, "null solver options");
        }
        // With exceptions switched off by the last argument, malformed text yields a discarded
        // value, which is not an object. Bad syntax and a valid non-object such as [1] are
        // therefore refused by the same check.
        const nlohmann::json options = nlohmann::json::parse(options_json, nullptr, false);
        if (!options.is_object()) {
            throw StandinFailure(PLUGIN_STATUS_INVALID_ARGUMENTS,
                                 "solver options are not a JSON object");
        }
    });
}

// One body for the three solves that share a signature. The operation is a template argument, so
// each instantiation is a plain function that fits a table entry. The slot receives cx and cy
// before match_count, whereas FitArrays takes match_count first.
template <void (*Operation)(const FitArrays&, SfsolveSolution*)>
std::int32_t SolveSlot(SfsolvePluginCtx* ctx, const SfsolveStarObs* observations,
                       std::int32_t observation_count, const SfsolveCatalogStar* catalog,
                       std::int32_t catalog_count, const SfsolveMatch* matches, double cx,
                       double cy, std::int32_t match_count, const SfsolveProjection* projection,
                       SfsolveSolution* solution) {
    return RunOnContext(ctx, [&] {
        Operation({observations, observation_count, catalog, catalog_count, matches, match_count,
                   cx, cy, projection},
                  solution);
    });
}

// Needs its own wrapper because the solution is read-only and comes before the projection, and a
// result buffer with its capacity follows.
std::int32_t ComputeResidualsSlot(SfsolvePluginCtx* ctx, const SfsolveStarObs* observations,
                                  std::int32_t observation_count, const SfsolveCatalogStar* catalog,
                                  std::int32_t catalog_count, const SfsolveMatch* matches,
                                  double cx, double cy, std::int32_t match_count,
                                  const SfsolveSolution* solution,
                                  const SfsolveProjection* projection, SfsolveResidual* out,
                                  std::int32_t capacity, std::int32_t* out_count) {
    return RunOnContext(ctx, [&] {
        ComputeResiduals({observations, observation_count, catalog, catalog_count, matches,
                          match_count, cx, cy, projection},
                         solution, out, capacity, out_count);
    });
}

// The observations are writable here and are passed on twice: as const input inside FitArrays, and
// as the array into which SolvePhotometry writes the magnitudes.
std::int32_t SolvePhotometrySlot(SfsolvePluginCtx* ctx, const SfsolveCatalogStar* catalog,
                                 std::int32_t catalog_count, const SfsolveMatch* matches,
                                 std::int32_t match_count, SfsolveStarObs* observations, double cx,
                                 double cy, std::int32_t observation_count,
                                 SfsolveSolution* solution, const SfsolveProjection* projection) {
    return RunOnContext(ctx, [&] {
        SolvePhotometry({observations, observation_count, catalog, catalog_count, matches,
                         match_count, cx, cy, projection},
                        observations, solution);
    });
}

// Entries are positional and must follow the member order of SfsolvePluginApiV1, starting with the
// table's own size. The null entry keeps the place of a slot this solver does not fill. The
// SolveSlot entries share one type, so swapping two of them would still compile.
constexpr SfsolvePluginApiV1 kApiTable = {
    sizeof(SfsolvePluginApiV1),
    2,
    V1SetLog,
    Create,
    Destroy,
    GetLastError,
    Configure,
    SolveSlot<SolvePointing>,
    SolveSlot<SolveDistortion>,
    ComputeResidualsSlot,
    SolvePhotometrySlot,
    nullptr,
    SolveSlot<SolvePointingFixedScale>,
};

}  // namespace
}  // namespace tarnwatch::plugin

// C linkage and default visibility let the host look the symbol up by name. The text has static
// storage and must not be freed.
extern "C" __attribute__((visibility("default"))) const char* plugin_info(void) {
    return tarnwatch::plugin::kPluginInfo;
}

// The host's minor version is not consulted: the same table goes to ServeApiTable whatever its
// value.
extern "C" __attribute__((visibility("default"))) std::int32_t sfsolve_plugin_get_api_v1(
    std::uint32_t /*host_minor*/, SfsolvePluginApiV1* table) {
    return tarnwatch::plugin::ServeApiTable(table, tarnwatch::plugin::kApiTable,
                                            "sfsolve_standin: invalid API table",
                                            tarnwatch::plugin::kUnknownException);
}
