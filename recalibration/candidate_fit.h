#pragma once
#include "recalibration/candidate_records.h"
#include "recalibration/event_stack_quality.h"
#include "storage/calibration_store.h"
#include "storage/config.h"
#include "catalog/diduvu_catalog.h"
#include "astrometry/diduvu_solver_backend.h"
EventRecalibrationCandidateResult BuildEventRecalibrationCandidate(const ImageQualityResult&, const CalibrationSnapshot&, double, const StationCfg&, const EventRecalibrationConfig&, CatalogView, DidUvuSolverBackend&);
