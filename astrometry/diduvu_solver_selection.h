#pragma once

// Which registered calibration solver a solver back-end binds: the manual
// calibration page's choice (environment, then configuration, then the type
// "DEFAULT", then the first registered type) and the automatic
// recalibration's stricter choice (the configured type or "DEFAULT" only).
// Look-ups only: nothing is bound or logged.

#include <string>

#include "plugin_host/plugin_registry.h"

struct DidUvuSolverSelection {
    // Points into the registry; null when no solver was chosen.
    const DidUvuSolverRegistry::Entry* entry = nullptr;
    // Warnings of the manual choice ("; "-joined), or the reason the automatic
    // choice found nothing; empty when there is nothing to report.
    std::string message;
};

// `env_value` is TW_DIDUVU_SOLVER as the caller read it; null or empty counts
// as unset.
DidUvuSolverSelection SelectDidUvuSolverEntry(const DidUvuSolverRegistry& registry,
                                              const std::string& configured_type,
                                              const char* env_value);

DidUvuSolverSelection SelectAutomaticRecalibrationSolverEntry(const DidUvuSolverRegistry& registry,
                                                              const std::string& configured_type);

// Whether the solver's table can fit the pointing at a fixed plate scale,
// which the automatic recalibration needs: minor version 2 or more, a table
// of at least the full size (96 bytes) and the slot present.
bool SupportsFixedScalePointing(const DidUvuSolverRegistry::Entry& entry);
