#pragma once

// Turns one detected event into a candidate calibration of its camera, or a
// rejection. The base calibration's plate scales, lens distortion and
// photometry are kept and only the pointing is re-fitted, through the
// solver's fixed-scale pointing fit: a first pass matches the catalogue
// through the base re-pointed to the event time with the wide initial
// radius, a second pass rematches through that fit with the tight final
// radius and refits, dropping outliers, until the fit set is stable. A share
// of the first-pass matches, spread over the 3 x 3 grid, is held back from
// both fits; these judge the candidate, and the base is scored on the same
// stars. Runs on the recalibration worker; no lock, no log, no state.

#include "astrometry/diduvu_solver_backend.h"
#include "candidate_records.h"
#include "catalog/diduvu_catalog.h"
#include "config/recalibration_settings.h"
#include "config/station_cfg.h"
#include "event_stack_quality.h"
#include "storage/calibration_store.h"

// `event_time` is Unix seconds; the station's latitude and longitude are
// degrees. Returns the accepted candidate (its solution in stored form, at
// the event time) or the first failing test's reason with what had been
// built so far; the settings are normalised here. Bad input is a rejection,
// never an exception; only allocation failures and exceptions of the
// back-end propagate.
EventRecalibrationCandidateResult BuildEventRecalibrationCandidate(
    const ImageQualityResult& quality, const CalibrationSnapshot& base, double event_time,
    const StationCfg& station, const EventRecalibrationConfig& settings, CatalogView catalog,
    DidUvuSolverBackend& backend);
