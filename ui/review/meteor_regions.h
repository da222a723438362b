// The image regions the review pages work with for one meteor: the detector's
// region, which the re-classifications hand to the classifier, and the region
// the preview outlines, which prefers the classifier's own box when that box
// agrees with the detector. Pure functions; coordinates are image pixels with
// right and bottom exclusive.
#pragma once

#include <cstdint>

#include "detector/meteor.h"
#include "storage/meteor_rows.h"

struct MeteorRect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;

    bool Empty() const { return left >= right || top >= bottom; }
    bool operator==(const MeteorRect&) const = default;
};

// The meteor's box when it is valid, else the track's end points grown by 20
// pixels on every side (the whole image when the track has no extent in x or
// y); clamped into a width × height image when both are positive, and then
// never empty.
MeteorRect compute_detector_rect_from_meteor(const Simd::Motion::Meteor& m, int width, int height);

// The detector region, or the classifier's box from `extra` (null: none) when
// the classifier called it a meteor and the box is valid and overlaps the
// detector region (or the detector region is empty).
MeteorRect compute_rect_from_meteor(const Simd::Motion::Meteor& m, const MeteorExtra* extra,
                                    int width, int height);
