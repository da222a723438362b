// The choices start-up makes among the loaded plug-ins, as plain functions
// over the registries and the configured cameras: the one video exporter and
// its options, and the plan for the automatic recalibration. They log
// nothing: the warnings they return are logged by the caller.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/cam_cfg.h"
#include "plugin_host/plugin_registry.h"

// Why the automatic recalibration is off, as the log and the status show it.
inline constexpr const char kDefaultSolverMissing[] = "default_solver_missing";
inline constexpr const char kConfiguredSolverMissing[] = "configured_solver_missing";
inline constexpr const char kDefaultSolverUnsupported[] = "default_solver_unsupported";
inline constexpr const char kConfiguredSolverUnsupported[] = "configured_solver_unsupported";
// Fallback reasons of the start-up warnings.
inline constexpr const char kSolverSelectionFailed[] = "solver_selection_failed";
inline constexpr const char kServiceStartFailed[] = "service_start_failed";
inline constexpr const char kServiceDisabled[] = "service_disabled";
inline constexpr const char kUnsupportedSolver[] = "unsupported_solver";

// Why the classifier is not active this session, as the settings page says
// it beside "Enable YOLO".
inline constexpr const char kClassifierNoModel[] = "no_model";    // no model file anywhere
inline constexpr const char kClassifierNoPlugin[] = "no_plugin";  // no classifier plug-in
// The configured classifier plug-in is not loaded.
inline constexpr const char kClassifierPluginMissing[] = "plugin_missing";
// Every model file found was refused by the plug-ins.
inline constexpr const char kClassifierModelsRefused[] = "models_refused";

struct EventRecalibrationRuntimePlan {
    const DidUvuSolverRegistry::Entry* entry = nullptr;  // null: no service
    std::string message;                                 // empty: nothing to report
    std::string options;
    std::string disabled_reason;  // empty, or one of the four reasons above
};

// The configured type, else "DEFAULT"; a solver that cannot fit at a fixed
// scale is dropped with the message "Automatic recalibration solver backend
// '<type>' lacks fixed-scale pointing support".
EventRecalibrationRuntimePlan BuildEventRecalibrationRuntimePlan(
    const DidUvuSolverRegistry& registry, const std::string& configured_type,
    const std::string& options);

// The start-up warning's reason for a camera that asks for automatic
// recalibration, from its status once the service started: a camera in
// state "Disabled" gives its reason (kServiceDisabled when it has none); any
// other state only kUnsupportedSolver, when that is its reason although the
// solver can fit at a fixed scale. Nothing otherwise: the camera takes part.
std::optional<std::string> RecalibrationStartupReason(const std::string& state,
                                                      const std::string& reason,
                                                      bool solver_fixed_scale_capable);

struct VideoExporterChoice {
    const VideoExporterRegistry::Entry* entry = nullptr;  // null: the registry is empty
    std::string options = "{}";
    std::vector<std::string> warnings;  // in the order they arose
};

// The exporter all cameras share: the first non-empty video_exporter_type of
// the cameras (one warning when a later camera names another), else "OPENCV",
// else "LIBAV", else the first registered type; and the options of the first
// camera using that type (else of the first camera with no type), with one
// warning when another such camera's options differ.
VideoExporterChoice SelectVideoExporter(const VideoExporterRegistry& registry,
                                        const std::vector<CamCfg>& cameras);
