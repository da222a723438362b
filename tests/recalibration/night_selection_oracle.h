#pragma once

// The distance and clustering stages of the night selection as they were
// before they were made faster, kept unchanged so that tests can compare the
// faster ones against them bit for bit: `MappingDistances` with one row per
// thread share and a separate pass joining the two directions, and
// `BuildClusters` over the full matrix with per-row minima. Same contracts as
// the functions of "recalibration/night_selection_steps.h".

#include <vector>

#include "astrometry/diduvu_model.h"
#include "recalibration/night_selection_steps.h"

namespace tw::recalibration_test::oracle {

bool MappingDistances(const std::vector<PlateCalibSolution>& solutions,
                      const ProjectionContext& context, int width, int height, double limit,
                      tw::night_selection::DistanceMatrix* distances);

void BuildClusters(tw::night_selection::DistanceMatrix& distances, double radius,
                   std::vector<tw::night_selection::Cluster>* clusters);

}  // namespace tw::recalibration_test::oracle
