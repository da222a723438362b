#pragma once

// The distance and clustering stages of the night selection in their plainest
// form, for tests that hold the fast stages of
// "recalibration/night_selection_steps.h" to them bit for bit: every pair
// worked out on its own with the plate projection in vector form (the
// arithmetic the fast stages keep, each step written out), no pair cut short
// at a limit, no threads; and the clustering with every linkage recomputed
// from the member lists and every pair looked at in order. Slow (the
// clustering is about n^4 in the worst case): for nights of a few hundred
// candidates at most. Distances in pixels.

#include <cstddef>
#include <vector>

#include "config/diduvu_model.h"
#include "recalibration/night_selection_steps.h"

namespace tw::recalibration_test::oracle {

// The mapping distance of every pair of `solutions` into `distances` (n x n,
// 0 on the diagonal): the larger of the two directions, each the largest over
// the five sample pixels of how far the other solution shows the sample's sky
// point from where its own solution does. Each direction uses the lens of the
// solution it projects through. False when any point does not map or a
// distance is not finite.
bool MappingDistances(const std::vector<PlateCalibSolution>& solutions,
                      const ProjectionContext& context, int width, int height,
                      tw::night_selection::DistanceMatrix* distances);

// Complete-linkage clusters of the rows of `distances`, each in ascending
// index, in the order of their smallest member: repeatedly the first pair of
// clusters in order with the smallest linkage within `radius` merges, a later
// pair winning only when lower by more than 1e-9 or, within 1e-9, with
// smaller cluster minima.
std::vector<std::vector<std::size_t>> BuildClusters(
    const tw::night_selection::DistanceMatrix& distances, double radius);

}  // namespace tw::recalibration_test::oracle
