/*
 * Chooses among the loaded plug-ins by lookups over the registries and the camera configurations,
 * keeping no state between calls. What cannot be had comes back as data, a null entry with a
 * reason or a warning text, so the caller can go on without it. The chosen exporter can be a
 * pointer into the registry passed in, so that registry must outlive the choice.
 */
#include "startup_selection.h"

#include "astrometry/diduvu_solver_selection.h"
#include "recalibration/event_recalibration_records.h"

EventRecalibrationRuntimePlan BuildEventRecalibrationRuntimePlan(
    const DidUvuSolverRegistry& registry, const std::string& configured_type,
    const std::string& options) {
    EventRecalibrationRuntimePlan plan;
    const DidUvuSolverSelection selection =
        SelectAutomaticRecalibrationSolverEntry(registry, configured_type);
    // Taken over before the entry is checked, so that what the selection reports reaches the
    // caller whether or not a solver was found.
    plan.message = selection.message;
    plan.options = options;
    const bool configured = !configured_type.empty();
    if (selection.entry == nullptr) {
        plan.disabled_reason = configured ? kConfiguredSolverMissing : kDefaultSolverMissing;
        return plan;
    }
    // `plan.entry` is still null here and this return leaves it so: a solver that was found but
    // lacks the support counts as no service.
    if (!SupportsFixedScalePointing(*selection.entry)) {
        plan.message = "Automatic recalibration solver backend '" + selection.entry->type +
                       "' lacks fixed-scale pointing support";
        plan.disabled_reason =
            configured ? kConfiguredSolverUnsupported : kDefaultSolverUnsupported;
        return plan;
    }
    plan.entry = selection.entry;
    return plan;
}

VideoExporterChoice SelectVideoExporter(const VideoExporterRegistry& registry,
                                        const std::vector<CamCfg>& cameras) {
    VideoExporterChoice choice;
    if (registry.entries.empty()) return choice;

    std::string requested;
    // The first type named wins. Cameras with "", "LIBAV", "OPENCV" and "OPENCV" request "LIBAV",
    // and the break keeps it to one warning.
    for (const CamCfg& camera : cameras) {
        if (camera.video_exporter_type.empty()) continue;
        if (requested.empty()) {
            requested = camera.video_exporter_type;
        } else if (camera.video_exporter_type != requested) {
            choice.warnings.push_back("Multiple video_exporter_type values configured; using '" +
                                      requested + "'");
            break;
        }
    }
    if (!requested.empty()) {
        choice.entry = registry.Get(requested);
        if (!choice.entry)
            choice.warnings.push_back("Requested video exporter '" + requested + "' is not loaded");
    }
    // The fallbacks also serve a requested type that is not loaded, so the warning above can come
    // with a working exporter. Taking begin() is valid because an empty registry returned at the
    // top.
    if (!choice.entry) choice.entry = registry.Get("OPENCV");
    if (!choice.entry) choice.entry = registry.Get("LIBAV");
    if (!choice.entry) choice.entry = &registry.entries.begin()->second;

    const std::string& type = choice.entry->type;
    // Options are matched to the exporter chosen, not to the one requested. If a camera names a
    // type that is not loaded and "OPENCV" steps in, that camera's options are passed over.
    const CamCfg* source = nullptr;
    for (const CamCfg& camera : cameras) {
        if (camera.video_exporter_type == type) {
            source = &camera;
            break;
        }
    }
    if (!source) {
        for (const CamCfg& camera : cameras) {
            if (camera.video_exporter_type.empty()) {
                source = &camera;
                break;
            }
        }
    }
    // Reached when every camera names some other type, or there are no cameras; the options then
    // stay "{}".
    if (!source) return choice;
    choice.options = source->video_exporter_options;
    for (const CamCfg& camera : cameras) {
        const bool shares =
            camera.video_exporter_type.empty() || camera.video_exporter_type == type;
        if (shares && camera.video_exporter_options != choice.options) {
            choice.warnings.push_back(
                "Multiple option payloads configured for global video exporter '" + type +
                "'; using camera '" + source->name + "' (id=" + std::to_string(source->id) + ")");
            break;
        }
    }
    return choice;
}

std::optional<std::string> RecalibrationStartupReason(const std::string& state,
                                                      const std::string& reason,
                                                      bool solver_fixed_scale_capable) {
    if (state == recalibration_state::kDisabled)
        return reason.empty() ? std::string(kServiceDisabled) : reason;
    if (solver_fixed_scale_capable && reason == kUnsupportedSolver) return reason;
    return std::nullopt;
}
