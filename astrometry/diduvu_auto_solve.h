#pragma once

// Automatic plate solving of one still image: a star pool measured over the
// whole image, blind solves of crops against Astrometry.net index files, an
// anchor fit on each solved crop, and a full-frame refinement with
// photometry that stops at the first crop that passes. The worker runs on a
// thread of its own and hands its result over through a record and a done
// flag that it sets last, on every path.
//
// The blind solves and what follows each of them run on a pool of threads,
// one per idle core unless the caller says otherwise; each attempt has its own
// solver record and calibration back-end and shares only read-only data (the
// image, the star pool, the index files, the catalogue). The attempts are
// started pass by pass, within a pass those around the initial guess's field
// of view first, but their results are taken in the search order, so a run
// gives bit for bit the result of the one-thread search: the first attempt in
// search order that is accepted wins, once every attempt before it has
// finished; the attempts after it are stopped as soon as it is accepted.
// Elapsed times are seconds of the steady clock.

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

// Where a run stands, for a page to show while it waits: written by the run,
// readable from any thread at any time (each field is current on its own,
// so a snapshot may mix two moments). The attempt shown is the earliest in
// search order that has not finished, the one the result waits for.
class AutoSolveProgress {
  public:
    struct Snapshot {
        std::int32_t pass = -1;  // of the attempt shown; -1 before the search and after it
        std::int32_t band = -1;
        std::int32_t crop = -1;     // row of the crop table, 0 to 7
        std::int32_t finished = 0;  // attempts finished or no longer needed
        std::int32_t total = 0;     // attempts the search may make
        std::int32_t running = 0;   // attempts under way
        double elapsed_s = 0.0;     // since the run started, up to its end; 0 before
    };

    Snapshot Read() const;

    // The run's side: Start clears the record and starts the clock, Stop
    // stops the clock.
    void Start();
    void Stop();
    void SetTotal(std::int32_t total);
    void SetWaitingFor(std::int32_t pass, std::int32_t band, std::int32_t crop);
    void SetCounts(std::int32_t finished, std::int32_t running);

  private:
    std::atomic<std::int64_t> started_ns_{0};  // steady clock; 0: not started
    std::atomic<std::int64_t> stopped_ns_{0};  // 0: still running
    std::atomic<std::int32_t> pass_{-1};
    std::atomic<std::int32_t> band_{-1};
    std::atomic<std::int32_t> crop_{-1};
    std::atomic<std::int32_t> finished_{0};
    std::atomic<std::int32_t> total_{0};
    std::atomic<std::int32_t> running_{0};
};

// How the caller steers a run. Made from a bare cancel flag, so callers that
// only cancel pass the flag's address (or null).
struct AutoSolveControl {
    AutoSolveControl(const std::atomic<bool>* cancel_flag = nullptr)  // NOLINT: implicit on purpose
        : cancel(cancel_flag) {}

    // Once set, the run ends with the status "Auto Solve failed |
    // cancelled" and no solution: running attempts stop within milliseconds
    // of the run's next look at the flag, which comes every 20 ms; a star
    // extraction under way (a second or more on a large frame) ends first.
    const std::atomic<bool>* cancel = nullptr;
    // Attempts at once; 0 or less: one per idle core (AutoSolveThreads).
    int threads = 0;
    // Where the run stands; may be null.
    AutoSolveProgress* progress = nullptr;
    // For checks that the result never depends on the order in which the
    // attempts run: when 0 or more, several threads start the attempts from
    // this one in search order, wrapping round to the first, instead of
    // around the initial guess.
    int start_at = -1;
};

// The thread body. `image` must be 8-bit grey and is the worker's own copy.
// `time_unix` 0 or less means now; `fov_horiz_deg` 0 means unknown;
// `el_deg` -1000 means no pointing hint. `result` and `done` belong to the
// caller, who must not touch the record until `done` is set; the control's
// flag and progress record must outlive the run too. The attempts' threads
// have all ended when `done` is set.
void AutoSolveWorker(AutoSolveResult& result, std::atomic<bool>& done,
                     Simd::View<Simd::MiAllocator> image, std::string index_dir,
                     CatalogView catalog, float max_catalog_mag, double time_unix, double lat_deg,
                     double lon_deg, double fov_horiz_deg, double az_deg, double el_deg,
                     int camera_id, DidUvuSolverRegistry::Entry solver_entry,
                     std::string solver_config_json, DistortionModel requested_model,
                     AutoSolveControl control);

// The machine's cores (at least one).
int AutoSolveCores();

// The number of attempts a run makes at once for a control's `threads`:
// `requested` when above 0, otherwise one per idle core, the cores less the
// one-minute load average, at least one.
int AutoSolveThreads(int requested);

// The one-line summary of a result: the head by outcome, then the crop,
// anchors, rms values, model, fall-back note and reason that are set.
std::string BuildStatusMessage(const AutoSolveResult& result);

// Offers a candidate to the best slot: higher outcome wins, then the smaller
// final rms, then the smaller stage-1 rms, then more anchors; a full tie
// keeps the best. True when the candidate was taken.
bool OfferAutoSolveCandidate(AutoSolveResult& best, const AutoSolveResult& candidate);
