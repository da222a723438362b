#pragma once

// The end-of-night choice of one consistent candidate calibration. The
// night's qualified candidates are re-pointed to the median event time and
// compared by how far apart their pixel mappings put the same sky points;
// candidates within a radius of each other form clusters (complete linkage),
// the leading cluster must hold a majority of the night, enough candidates
// and enough time, and its most accurate, best covered member is chosen.
// Pure and deterministic (the same candidates in any order give the same
// result); runs on the recalibration worker without a lock. Distances are
// pixels, times Unix seconds.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "candidate_records.h"
#include "config/diduvu_model.h"
#include "config/recalibration_settings.h"
#include "config/station_cfg.h"
#include "storage/calibration_store.h"

// One qualified candidate of the night, as read back from its row.
struct SelectionCandidate {
    std::int32_t candidate_id = -1;
    std::int32_t event_id = -1;
    double event_time = 0.0;
    std::int32_t image_width = 0;
    std::int32_t image_height = 0;
    PlateCalibSolution solution;  // stored form
    CandidateMetrics metrics;
    std::string root_fingerprint;  // of the lineage it was fitted against
};

struct CandidateSelectionResult {
    std::int32_t selected_candidate_id = -1;  // -1 when none
    // "selected", or why nothing was: "invalid_base", "invalid_station",
    // "invalid_config", "invalid_candidate", "resolution_mismatch",
    // "root_fingerprint_mismatch", "fixed_solution_mismatch",
    // "insufficient_candidates", "no_majority_cluster",
    // "conflicting_clusters" or "insufficient_time_span".
    std::string reason;
    // Cluster of every candidate that took part in the clustering; 0 is the
    // leading cluster. Filled once the clusters are known, also when no
    // candidate is selected.
    std::unordered_map<std::int32_t, std::int32_t> cluster_ids;
};

// Reads of `base` its image size, root fingerprint and solution (not its id),
// of `station` latitude, longitude and altitude, and of `config` the four
// selection settings. A single bad candidate makes the whole night
// "invalid_candidate". Only allocation failures throw.
CandidateSelectionResult SelectConsistentCandidate(
    const std::vector<SelectionCandidate>& candidates, const CalibrationSnapshot& base,
    const StationCfg& station, const EventRecalibrationConfig& config);
