#pragma once

// The consistency checks of the candidate fit: whether a solution's numbers
// are usable, whether a fixed-scale pointing fit kept what it must keep, and
// whether a candidate's metrics are in range and add up. Pure and
// thread-safe; they neither log nor throw.
//
// The night selection has checks of the same names with other rules (it
// tests other fields); those live in its own unit, and these are meant only
// for the candidate fit and its helpers.

#include <vector>

#include "candidate_records.h"
#include "config/diduvu_model.h"

namespace tw::candidate_fit {

// Every value finite; an empty vector passes.
bool FiniteVector(const std::vector<double>& values);

// The centre is a right ascension in [0, 2 pi) and a declination within
// +-pi/2, both scales are finite and positive, every other pointing number,
// the residuals and the photometry are finite, and the distortion type is
// 0..5 with finite coefficients. Counts and flags are not looked at, so an
// unconverged solution can pass.
bool FiniteSolution(const PlateCalibSolution& solution);

// Equal (floating-point equality: NaN never equal, 0 equal to -0) in the
// scales, f_scale_px_per_deg, ref_time_unix, the whole distortion model and
// the photometry; the pointing direction, roll and fit statistics may differ.
bool FixedFieldsEqual(const PlateCalibSolution& a, const PlateCalibSolution& b);

// Counts not negative, the inlier count within the match count, at most 9
// covered cells, every ratio and residual statistic finite and in range
// (validation_max_px not below validation_p90_px), and the per-cell counts
// summing to the totals.
bool FiniteMetrics(const CandidateMetrics& metrics);

}  // namespace tw::candidate_fit
