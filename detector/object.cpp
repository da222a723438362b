// The tracked object: a track of regions that belong to one moving thing.
#include <algorithm>

#include "detector.h"
#include "geometry.h"

namespace Simd::Motion {

using tw::motion::IsEmpty;
using tw::motion::RoundedCentre;

// Starts a track from a single region, which also supplies both times and the start centre.
// `region` must not be null. A new object therefore holds at least one region; Merge is what can
// empty it later.
Detector::Object::Object(int objectId, const MovingRegionPtr& region)
    : id(objectId),
      centre(region->centre),
      rect(region->rect),
      box(region->rect),
      regions{region},
      startCentre(region->centre),
      startTime(region->time),
      lastTime(region->time) {}

// Appends the region, then recomputes `rect` as a smoothed rectangle and extends `box`. Regions
// must arrive in time order, because `lastTime` is simply taken from the newest one.
bool Detector::Object::AddMovingRegion(const MovingRegionPtr& region, const Point& size,
                                       const Options& options) {
    // A region seen again after confirmation restarts the trailing-frame count, so the wait in
    // DeleteOldObjects begins anew.
    if (state == Confirmed) framesAfterConfirm = 0;
    regions.push_back(region);
    lastTime = region->time;

    // Smoothed rectangle: the average of the latest rectangles, moved onto the
    // new region's centre. A half range below one still averages one rectangle.
    const long n = static_cast<long>(regions.size());
    // Since one region was just added, h is at least 1 and the divisions below are defined. With
    // 10 regions and a half range of 4, regions 6 to 9 are averaged.
    const long h = std::min<long>(n, std::max(options.TrackingAveragingHalfRange, 1));
    long left = 0, top = 0, right = 0, bottom = 0;
    for (long i = n - h; i < n; ++i) {
        const Rect& r = regions[i]->rect;
        left += r.left;
        top += r.top;
        right += r.right;
        bottom += r.bottom;
    }
    // An average of (10,10,30,30) centred on (20,20), with the new region centred on (25,20),
    // gives dx = 5 and the rectangle (15,10,35,30).
    Rect average(left / h, top / h, right / h, bottom / h);
    const Point averageCentre = RoundedCentre(average);
    const long dx = region->centre.x - averageCentre.x;
    const long dy = region->centre.y - averageCentre.y;
    rect = Rect(average.left + dx, average.top + dy, average.right + dx, average.bottom + dy);

    if (!IsEmpty(average)) {
        if (size.x != 0 || size.y != 0) {
            // When the whole rectangle lies outside the picture, one edge moves onto the other, so
            // the width becomes zero and never negative: left -30 and right -10 give left -10.
            if (rect.left < 0) rect.left = rect.right < 0 ? rect.right : 0;
            if (rect.top < 0) rect.top = rect.bottom < 0 ? rect.bottom : 0;
            if (rect.right > size.x) rect.right = rect.left > size.x ? rect.left : size.x;
            if (rect.bottom > size.y) rect.bottom = rect.top > size.y ? rect.top : size.y;
        } else {
            rect = Rect(0, 0, size.x, size.y);
        }
    }

    centre = region->centre;
    if (IsEmpty(box))
        box = region->rect;
    else if (!IsEmpty(region->rect))
        box = tw::motion::Union(box, region->rect);
    return true;
}

// Puts the earlier track `other` in front of this one. On failure neither object changes; on
// success `other` is left empty and Deleted, so the caller must not expect regions or frames in
// it.
bool Detector::Object::Merge(Object* other, float widening, float maxGap) {
    if (!other || other == this || other->state == Deleted || other->regions.empty() ||
        regions.empty())
        return false;
    const MovingRegion& a = *other->regions.back();
    const MovingRegion& b = *regions.front();
    if (a.time > b.time || b.time - a.time > maxGap) return false;
    const Rect reachA = tw::motion::Widened(a.rect, tw::motion::LinkMargin(a.rect, widening));
    const Rect reachB = tw::motion::Widened(b.rect, tw::motion::LinkMargin(b.rect, widening));
    if (!tw::motion::Overlap(reachA, reachB)) return false;

    regions.insert(regions.begin(), other->regions.begin(), other->regions.end());
    startCentre = regions.front()->centre;
    startTime = regions.front()->time;

    // Frames added after `other` was confirmed sit at its end and are left out: with 12 frames, 5
    // of them trailing, the first 7 are put in front.
    const auto trailing = static_cast<size_t>(std::max(other->framesAfterConfirm, 0));
    if (other->frames.size() > trailing)
        frames.insert(
            frames.begin(), other->frames.begin(),
            other->frames.begin() + static_cast<std::ptrdiff_t>(other->frames.size() - trailing));

    other->regions.clear();
    other->frames.clear();
    other->state = Deleted;
    return true;
}

}  // namespace Simd::Motion
