/*
 * Forces recalibration settings into range field by field and turns a reject reason into its text
 * by table lookup. Settings are taken and returned by value, so the caller's copy stays as it was.
 * The table is indexed by the enum's number, so both lists must keep the same order.
 */
#include "recalibration_settings.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>

namespace {

// NaN, both infinities, zero and negative numbers all fail, so a radius or shift limit that passes
// can be used as a length.
bool Usable(double value) {
    return std::isfinite(value) && value > 0.0;
}

double UsableOr(double value, double fallback) {
    return Usable(value) ? value : fallback;
}

// A finite fraction out of range is clamped, never replaced: only a value
// that is not a number at all falls back to the default.
double FractionOr(double value, double fallback) {
    return std::isfinite(value) ? std::clamp(value, 0.0, 1.0) : fallback;
}

// The position is the enum value: index 15 must hold "solver_failed" because SolverFailed is 15.
constexpr const char* kCandidateRejectReasonTokens[] = {
    "none",
    "no_base_calibration",
    "resolution_mismatch",
    "unsupported_solver",
    "unsupported_star_extractor",
    "catalog_unavailable",
    "queue_full",
    "masked_fraction",
    "background_too_bright",
    "background_unstable",
    "saturated",
    "too_few_stars",
    "poor_star_shape",
    "poor_grid_coverage",
    "too_few_matches",
    "solver_failed",
    "solver_invariant_violation",
    "too_few_inliers",
    "poor_inlier_ratio",
    "insufficient_improvement",
    "center_shift_exceeded",
    "edge_shift_exceeded",
    "persistence_failed",
    "transition_persistence_failed",
    "finalization_timeout",
    "shutdown_cancelled",
};

// Compares lengths only, here 25 + 1 = 26; two swapped entries would still compile.
static_assert(std::size(kCandidateRejectReasonTokens) ==
              static_cast<std::size_t>(CandidateRejectReason::ShutdownCancelled) + 1);

}  // namespace

EventRecalibrationConfig NormalizeEventRecalibrationConfig(EventRecalibrationConfig config) {
    config.min_stars = std::max(config.min_stars, 1);
    config.min_inliers = std::max(config.min_inliers, 1);
    config.min_inlier_ratio = FractionOr(config.min_inlier_ratio, 0.6);
    config.min_grid_cells = std::clamp(config.min_grid_cells, 1, 9);
    config.initial_radius_px = UsableOr(config.initial_radius_px, 12.0);
    // Needs the initial radius already normalised: initial 3 and final 4 give a final radius of 3,
    // so matching cannot widen.
    config.final_radius_px =
        std::min(UsableOr(config.final_radius_px, 4.0), config.initial_radius_px);
    config.min_improvement = FractionOr(config.min_improvement, 0.1);
    config.max_center_shift_px = UsableOr(config.max_center_shift_px, 20.0);
    config.max_edge_shift_px = UsableOr(config.max_edge_shift_px, 20.0);
    config.max_masked_fraction = FractionOr(config.max_masked_fraction, 0.2);
    config.min_candidates = std::max(config.min_candidates, 3);
    config.min_span_minutes = std::max(config.min_span_minutes, 0);
    config.cluster_radius_px = UsableOr(config.cluster_radius_px, 3.0);
    // Zero is no majority, so unlike in FractionOr it falls back to 0.6; 1.4 becomes 1.
    config.cluster_majority =
        Usable(config.cluster_majority) ? std::min(config.cluster_majority, 1.0) : 0.6;
    config.queue_capacity = std::max(config.queue_capacity, 1);
    return config;
}

const char* CandidateRejectReasonToken(CandidateRejectReason reason) {
    // Read as unsigned so that a negative value is out of range too.
    const auto index = static_cast<std::uint32_t>(reason);
    if (index >= std::size(kCandidateRejectReasonTokens)) {
        // Keeps an out-of-range value from reading past the table.
        return kCandidateRejectReasonTokens[static_cast<std::size_t>(
            CandidateRejectReason::SolverFailed)];
    }
    return kCandidateRejectReasonTokens[index];
}
