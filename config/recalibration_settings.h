#pragma once

// A camera's sixteen automatic-recalibration settings and the closed list of
// reasons why an event gave no usable recalibration candidate. Plain values,
// safe to copy between threads. Units are in the member names (pixels,
// minutes) or beside them; fractions are 0..1.

#include <cstdint>

struct EventRecalibrationConfig {
    bool enabled = false;
    std::int32_t min_stars = 20;         // usable stars in an event image
    std::int32_t min_inliers = 15;       // matches that agree with the fit
    double min_inlier_ratio = 0.6;       // inliers / proposed matches
    std::int32_t min_grid_cells = 4;     // occupied cells of the 3 x 3 grid
    double initial_radius_px = 12.0;     // first matching pass
    double final_radius_px = 4.0;        // final matching pass
    double min_improvement = 0.1;        // fraction better than the base
    double max_center_shift_px = 20.0;   // base vs candidate at the centre
    double max_edge_shift_px = 20.0;     // base vs candidate at the corners
    double max_masked_fraction = 0.2;    // of the whole image
    std::int32_t min_candidates = 3;     // consistent candidates of a night
    std::int32_t min_span_minutes = 10;  // time those candidates must span
    double cluster_radius_px = 3.0;      // greatest distance inside a cluster
    double cluster_majority = 0.6;       // share of the dominant cluster
    std::int32_t queue_capacity = 2;     // work items reserved, queued or running
};

// Why an event produced no usable candidate. The values are stored only as
// their tokens (CandidateRejectReasonToken), never as numbers.
enum class CandidateRejectReason : std::int32_t {
    None = 0,                          // "none"
    NoBaseCalibration = 1,             // "no_base_calibration"
    ResolutionMismatch = 2,            // "resolution_mismatch"
    UnsupportedSolver = 3,             // "unsupported_solver"
    UnsupportedStarExtractor = 4,      // "unsupported_star_extractor"
    CatalogUnavailable = 5,            // "catalog_unavailable"
    QueueFull = 6,                     // "queue_full"
    MaskedFraction = 7,                // "masked_fraction"
    BackgroundTooBright = 8,           // "background_too_bright"
    BackgroundUnstable = 9,            // "background_unstable"
    Saturated = 10,                    // "saturated"
    TooFewStars = 11,                  // "too_few_stars"
    PoorStarShape = 12,                // "poor_star_shape"
    PoorGridCoverage = 13,             // "poor_grid_coverage"
    TooFewMatches = 14,                // "too_few_matches"
    SolverFailed = 15,                 // "solver_failed"
    SolverInvariantViolation = 16,     // "solver_invariant_violation"
    TooFewInliers = 17,                // "too_few_inliers"
    PoorInlierRatio = 18,              // "poor_inlier_ratio"
    InsufficientImprovement = 19,      // "insufficient_improvement"
    CenterShiftExceeded = 20,          // "center_shift_exceeded"
    EdgeShiftExceeded = 21,            // "edge_shift_exceeded"
    PersistenceFailed = 22,            // "persistence_failed"
    TransitionPersistenceFailed = 23,  // "transition_persistence_failed"
    FinalizationTimeout = 24,          // "finalization_timeout"
    ShutdownCancelled = 25,            // "shutdown_cancelled"
};

// The settings brought into their valid ranges; pure, never fails, and
// idempotent. The queue capacity has no upper bound here: the service caps
// its runtime copy at 64 itself.
EventRecalibrationConfig NormalizeEventRecalibrationConfig(EventRecalibrationConfig config);

// The static token of a reason; any value outside the list (negative ones
// included) reads "solver_failed".
const char* CandidateRejectReasonToken(CandidateRejectReason reason);
