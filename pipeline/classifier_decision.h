// Whether the classifier's results confirm a meteor: a result counts only
// when it is of the meteor class (0), scores strictly above the threshold and
// agrees in position with the meteor the motion detector found.
#pragma once

#include <Simd/Simd.h>

#include <cstdint>
#include <vector>

#include "classifier.h"
#include "detector/meteor.h"

struct ClassifierGeometryCheck {
    bool passed = false;              // the box agrees with the meteor
    bool trajectory_checked = false;  // the track test was made
    int32_t margin = 0;               // pixels the boxes were widened by
};

struct ClassifierSelection {
    bool accepted = false;           // a result confirms the meteor
    bool box_valid = false;          // the reported box has a positive size
    bool geometry_mismatch = false;  // results above the threshold, none in place
    float score = 0;
    Simd::Rectangle<long> box;
    bool trajectory_checked = false;
    int32_t margin = 0;
};

namespace tw {

// The classifier box must overlap the meteor's box widened by a margin of a
// tenth of its longer side (8 to 32 pixels); when the track's two ends lie
// inside that widened box and differ, the track must also cross the
// classifier box widened by the same margin.
ClassifierGeometryCheck EvaluateClassifierGeometry(const Simd::Rectangle<long>& box,
                                                   const Simd::Motion::Meteor& meteor);

// The best accepted result (the first of equal scores), else the best result
// overall, with what was decided; all zero when no meteor-class result exists.
ClassifierSelection SelectClassifierOutput(const std::vector<Classifier::Output>& outputs,
                                           const Simd::Motion::Meteor& meteor, float threshold);

}  // namespace tw
