/*
 * Picks a solver entry from the registry by trying type names in a fixed order and stopping at the
 * first hit. The manual choice gathers a warning for each requested name that is missing and goes
 * on to the next source, while the automatic choice makes a single look-up and reports its
 * failure. A separate check tells whether a chosen entry's function table offers the fixed-scale
 * solve.
 */
#include "diduvu_solver_selection.h"

namespace {

constexpr const char* kDefaultType = "DEFAULT";

void AppendWarning(std::string& message, const std::string& warning) {
    if (!message.empty()) message += "; ";
    message += warning;
}

}  // namespace

DidUvuSolverSelection SelectDidUvuSolverEntry(const DidUvuSolverRegistry& registry,
                                              const std::string& configured_type,
                                              const char* env_value) {
    DidUvuSolverSelection selection;
    if (env_value && *env_value) {
        if (const auto* entry = registry.Get(env_value)) {
            selection.entry = entry;
            return selection;
        }
        // A miss does not end the search; the warning stays in the message even when a later
        // source supplies the entry.
        AppendWarning(selection.message, std::string("Requested calibration solver backend '") +
                                             env_value + "' from environment not found");
    }
    if (!configured_type.empty()) {
        if (const auto* entry = registry.Get(configured_type)) {
            selection.entry = entry;
            return selection;
        }
        AppendWarning(selection.message, "Requested calibration solver backend '" +
                                             configured_type + "' from config not found");
    }
    if (const auto* entry = registry.Get(kDefaultType)) {
        selection.entry = entry;
    } else if (!registry.entries.empty()) {
        selection.entry = &registry.entries.begin()->second;
    }
    return selection;
}

DidUvuSolverSelection SelectAutomaticRecalibrationSolverEntry(const DidUvuSolverRegistry& registry,
                                                              const std::string& configured_type) {
    DidUvuSolverSelection selection;
    // A configured type that is missing ends the choice here with a null entry, without trying
    // DEFAULT, so recalibration never runs silently on another solver.
    if (!configured_type.empty()) {
        selection.entry = registry.Get(configured_type);
        if (!selection.entry) {
            selection.message = "Configured automatic recalibration solver backend '" +
                                configured_type + "' not found";
        }
        return selection;
    }
    selection.entry = registry.Get(kDefaultType);
    if (!selection.entry) {
        selection.message = "Automatic recalibration DEFAULT solver backend not found";
    }
    return selection;
}

bool SupportsFixedScalePointing(const DidUvuSolverRegistry::Entry& entry) {
    // The size is tested before the slot, so the slot of a table that is too short is not
    // consulted.
    return entry.api.api_minor >= 2 && entry.api.struct_size >= sizeof(SfsolvePluginApiV1) &&
           entry.api.solve_pointing_fixed_scale != nullptr;
}
