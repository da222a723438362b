// The reject-reason tokens as stored in candidate rows and written to the
// log, indexed by the reason's value: the expected texts the settings tests
// and the candidate-row tests compare against, written out once.
#pragma once

#include <array>

namespace recal_test {

inline constexpr std::array<const char*, 26> kReasonTokens = {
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

}  // namespace recal_test
