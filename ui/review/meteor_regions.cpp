#include "meteor_regions.h"

#include <algorithm>

namespace {

// A region before it is fitted into an image; 64-bit because the detector's
// box is.
struct WideRect {
    std::int64_t left = 0;
    std::int64_t top = 0;
    std::int64_t right = 0;
    std::int64_t bottom = 0;
};

// Keeps the region's top-left corner inside the image and gives it at least
// one pixel, so that a classifier crop is never empty.
MeteorRect FitIntoImage(const WideRect& r, int width, int height) {
    if (width <= 0 || height <= 0) {
        return {static_cast<std::int32_t>(r.left), static_cast<std::int32_t>(r.top),
                static_cast<std::int32_t>(r.right), static_cast<std::int32_t>(r.bottom)};
    }
    const std::int64_t left = std::clamp<std::int64_t>(r.left, 0, width - 1);
    const std::int64_t top = std::clamp<std::int64_t>(r.top, 0, height - 1);
    const std::int64_t right = left >= r.right ? left + 1 : std::min<std::int64_t>(r.right, width);
    const std::int64_t bottom =
        top >= r.bottom ? top + 1 : std::min<std::int64_t>(r.bottom, height);
    return {static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
            static_cast<std::int32_t>(right), static_cast<std::int32_t>(bottom)};
}

// Pixels added on every side of a track that has no valid box.
constexpr std::int64_t kTrackMargin = 20;

}  // namespace

MeteorRect compute_detector_rect_from_meteor(const Simd::Motion::Meteor& m, int width, int height) {
    WideRect r;
    if (m.box.left < m.box.right && m.box.top < m.box.bottom) {
        r = {m.box.left, m.box.top, m.box.right, m.box.bottom};
    } else {
        const std::int64_t x0 = std::min(m.beginX, m.endX);
        const std::int64_t x1 = std::max(m.beginX, m.endX);
        const std::int64_t y0 = std::min(m.beginY, m.endY);
        const std::int64_t y1 = std::max(m.beginY, m.endY);
        if (x0 >= x1 || y0 >= y1) return {0, 0, width, height};
        r = {x0 - kTrackMargin, y0 - kTrackMargin, x1 + kTrackMargin, y1 + kTrackMargin};
    }
    return FitIntoImage(r, width, height);
}

MeteorRect compute_rect_from_meteor(const Simd::Motion::Meteor& m, const MeteorExtra* extra,
                                    int width, int height) {
    const MeteorRect d = compute_detector_rect_from_meteor(m, width, height);
    if (extra == nullptr || extra->yolo_label != YoloLabelConfirmed ||
        extra->rect_left >= extra->rect_right || extra->rect_top >= extra->rect_bottom)
        return d;
    MeteorRect e{extra->rect_left, extra->rect_top, extra->rect_right, extra->rect_bottom};
    if (width > 0 && height > 0)
        e = FitIntoImage({e.left, e.top, e.right, e.bottom}, width, height);
    const bool overlap =
        d.left < e.right && e.left < d.right && d.top < e.bottom && e.top < d.bottom;
    if (d.Empty() || overlap) return e.Empty() ? d : e;
    return d;
}
