#pragma once

// The outcome of fitting one event's candidate calibration and the numbers
// by which candidates are judged and compared, plus the pair of results
// that evaluating one event returns. Plain values owning their vectors;
// residuals are radial errors in pixels.

#include <array>
#include <cstdint>
#include <vector>

#include "astrometry/diduvu_calibration_types.h"
#include "catalog/catalog_star.h"
#include "config/diduvu_model.h"
#include "config/recalibration_settings.h"
#include "event_stack_quality.h"

struct CandidateMetrics {
    std::int32_t detectable_star_count = 0;  // sum of cell_detectable
    std::int32_t match_count = 0;            // sum of cell_matched
    std::int32_t inlier_count = 0;
    std::int32_t grid_cell_count = 0;  // covered cells, 0..9
    double inlier_ratio = 0.0;         // 0..1
    double train_rms_px = 0.0;
    double base_validation_rms_px = 0.0;
    double validation_rms_px = 0.0;
    double validation_p90_px = 0.0;
    double validation_max_px = 0.0;  // 0 without validation matches
    double center_shift_px = 0.0;
    double edge_shift_px = 0.0;  // largest of the four corners
    double rank_score = 0.0;     // lower is better
    std::array<std::int32_t, 9> cell_detectable{};
    std::array<std::int32_t, 9> cell_matched{};
    std::array<double, 9> cell_match_ratio{};  // 0 where nothing is detectable
};

struct EventRecalibrationCandidateResult {
    bool accepted = false;
    CandidateRejectReason reason = CandidateRejectReason::None;
    // The candidate when accepted, else the working solution reached so far.
    PlateCalibSolution solution;
    CandidateMetrics metrics;
    std::vector<ImageStarObs> observations;
    std::vector<CatalogStar> catalog;            // ascending id
    std::vector<StarMatch> matches;              // by cat_id, then obs_id
    std::vector<ResidualSample> residuals;       // one per match
    std::vector<std::uint8_t> validation_flags;  // one per match: 1 validation, 0 fit
};

// What evaluating one event returns: the image quality, then the fit.
struct EventRecalibrationProcessResult {
    ImageQualityResult quality;
    EventRecalibrationCandidateResult candidate;
};
