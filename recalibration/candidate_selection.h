/*
 * Declares the data and the call for choosing one candidate out of several: each carries its
 * solution, metrics and root fingerprint, and a result id of -1 stands for no selection.
 */
#pragma once
#include <unordered_map>
#include "recalibration/candidate_records.h"
#include "storage/calibration_store.h"
#include "storage/config.h"
struct SelectionCandidate { int candidate_id=-1; int event_id=-1; double event_time=0; int image_width=0; int image_height=0; PlateCalibSolution solution; CandidateMetrics metrics; std::string root_fingerprint; };
struct CandidateSelectionResult { int selected_candidate_id=-1; std::string reason; std::unordered_map<int,int> cluster_ids; };
CandidateSelectionResult SelectConsistentCandidate(const std::vector<SelectionCandidate>&, const CalibrationSnapshot&, const StationCfg&, const EventRecalibrationConfig&);
