#pragma once

// Automatic plate solving of one still image: a star pool measured over the
// whole image, blind solves of crops against Astrometry.net index files, an
// anchor fit on each solved crop, and a full-frame refinement with
// photometry that stops at the first crop that passes. The worker runs on a
// thread of its own and hands its result over through a record and a done
// flag that it sets last, on every path.

#include <Simd/Simd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "catalog/diduvu_catalog.h"
#include "config/diduvu_model.h"
#include "diduvu_calibration_types.h"
#include "plugin_host/plugin_registry.h"

// How far a run got, the value of AutoSolveResult::outcome. A higher value is
// the better result when candidates are compared.
enum AutoSolveOutcome : std::int32_t {
    AutoSolveFailed = 0,      // no solution
    AutoSolveBlindOnly = 1,   // a blind solve without a stable anchor fit
    AutoSolvePointing = 2,    // the pointing fitted, no distortion
    AutoSolveDistortion = 3,  // the pointing and the distortion fitted
};

struct AutoSolveResult {
    bool ok = false;  // always equal to has_solution
    std::string status;
    std::int32_t outcome = AutoSolveFailed;  // an AutoSolveOutcome
    double crop_fraction = 0.0;
    std::int32_t anchor_count = 0;
    double stage1_rms_px = 0.0;
    double final_rms_px = 0.0;
    std::int32_t stage2_added = 0;
    std::string reason;
    std::string model;
    bool fell_back = false;
    PlateCalibSolution solution;
    ProjectionContext proj_ctx;  // the station and the Julian date of the image
    std::vector<CatalogStar> catalog_stars;
    std::vector<ImageStarObs> observations;
    std::vector<StarMatch> matches;
    std::vector<ResidualSample> residuals;
    std::int32_t next_obs_id = 1;
    bool has_solution = false;
    double center_az_deg = 0.0;
    double center_alt_deg = 0.0;
    double fov_horiz_deg = 0.0;
    std::int32_t camera_id = -1;
};

// The thread body. `image` must be 8-bit grey and is the worker's own copy.
// `time_unix` 0 or less means now; `fov_horiz_deg` 0 means unknown;
// `el_deg` -1000 means no pointing hint. `result` and `done` belong to the
// caller, who must not touch the record until `done` is set. `cancel` (may be
// null) is read between crops and inside every blind solve: once set, the run
// ends with the status "Auto Solve failed | cancelled" and no solution.
void AutoSolveWorker(AutoSolveResult& result, std::atomic<bool>& done,
                     Simd::View<Simd::MiAllocator> image, std::string index_dir,
                     CatalogView catalog, float max_catalog_mag, double time_unix, double lat_deg,
                     double lon_deg, double fov_horiz_deg, double az_deg, double el_deg,
                     int camera_id, DidUvuSolverRegistry::Entry solver_entry,
                     std::string solver_config_json, DistortionModel requested_model,
                     const std::atomic<bool>* cancel);

// The one-line summary of a result: the head by outcome, then the crop,
// anchors, rms values, model, fall-back note and reason that are set.
std::string BuildStatusMessage(const AutoSolveResult& result);

// Offers a candidate to the best slot: higher outcome wins, then the smaller
// final rms, then the smaller stage-1 rms, then more anchors; a full tie
// keeps the best. True when the candidate was taken.
bool OfferAutoSolveCandidate(AutoSolveResult& best, const AutoSolveResult& candidate);
