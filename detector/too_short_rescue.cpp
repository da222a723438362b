// An optional second way to a meteor: a single bright, compact region that
// would otherwise be rejected as too short.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>

#include "detector.h"
#include "geometry.h"
#include "image_ops.h"
#include "track_measures.h"

namespace Simd::Motion {

using tw::motion::Height;
using tw::motion::Width;

// True when no mask is set. Otherwise each pixel of the widened rectangle that lies within the
// frame must be non-zero in the mask; one zero pixel refuses it.
bool Detector::RescueRectInsideMask(const Rect& rect, int64_t margin) const {
    const auto& roiMask = scene.model.roiMask;
    if (roiMask.empty() || !roiMask[0].data || roiMask[0].width == 0 || roiMask[0].height == 0)
        return true;
    const long w = scene.model.size.x;
    const long h = scene.model.size.y;
    const Rect grown = tw::motion::Widened(rect, margin);
    // Parts beyond the frame are cut off rather than counted as masked; a rectangle wholly outside
    // is refused below.
    const Rect clipped(std::max(grown.left, 0L), std::max(grown.top, 0L), std::min(grown.right, w),
                       std::min(grown.bottom, h));
    if (w == 0 || h == 0 || tw::motion::IsEmpty(grown) || tw::motion::IsEmpty(clipped))
        return false;
    const View& mask = roiMask[0];
    for (long y = clipped.top; y < clipped.bottom; ++y)
        for (long x = clipped.left; x < clipped.right; ++x)
            if (tw::motion::At(mask, x, y) == 0) return false;
    return true;
}

bool Detector::CanRescueTooShortObject(const Object& object) const {
    if (!options.RescueTooShort || object.regions.size() != 1 || object.frames.empty() ||
        HasBottomMaskedPoint(object))
        return false;
    const MovingRegion& region = *object.regions.front();
    // The threshold counts as at least 140, so the peak must reach 220 or more. With
    // brightThreshold 160 it must reach 240, and above 175 no 8-bit peak can qualify.
    if (region.bmax < std::max(options.brightThreshold, 140) + 80) return false;
    const Rect& r = region.rect;
    const long w = Width(r);
    const long h = Height(r);
    // Both limits matter: 3x4 has area 12 but diagonal 5 and fails, while 2x6 has diagonal 6.3 and
    // passes.
    if (w * h < 12 || std::hypot(static_cast<double>(w), static_cast<double>(h)) < 6) return false;
    if (r.left < 4 || r.top < 4 || r.right > scene.model.size.x - 4 ||
        r.bottom > scene.model.size.y - 4)
        return false;
    return RescueRectInsideMask(r, 2);
}

Detector::MeteorPtr Detector::BuildMeteorFromObject(const ObjectPtr& object) const {
    if (!object || object->regions.empty()) return nullptr;
    MeteorPtr meteor = MakeMeteor(*object, false);
    if (object->regions.size() == 1) {
        // A single region has no path to measure, so its diagonal serves as length and its speed
        // is 0. The duration is at least two frame intervals, even when start and last time
        // coincide.
        meteor->duration = std::max(object->lastTime - object->startTime, 2 * scene.frameInterval);
        const Rect& r = object->regions.front()->rect;
        meteor->length = std::hypot(static_cast<double>(Width(r)), static_cast<double>(Height(r)));
        meteor->speed = 0;
    } else {
        const tw::motion::TrackMeasures m =
            tw::motion::MeasureTrack(meteor->track, meteor->duration, options.MinLength);
        meteor->length = m.length;
        meteor->speed = m.speed;
    }
    return meteor;
}

// The object must not be null, as it is dereferenced at once. On false, neither the object nor
// `out` has been changed; on true, the rejection code is reset and one meteor appended.
bool Detector::TryRescueTooShortObject(const ObjectPtr& object, std::string_view stage,
                                       Meteors& out) {
    if (!CanRescueTooShortObject(*object)) return false;
    MeteorPtr meteor = BuildMeteorFromObject(object);
    if (!meteor || tw::motion::IsEmpty(meteor->box) || meteor->frames.empty()) return false;
    object->decisionCode = Object::NotRejected;
    const MovingRegion& region = *object->regions.front();
    const Rect& r = region.rect;
    spdlog::trace(
        "[{}] Obj#{} RESCUE_TOOSHORT rect=[{},{},{},{}] size={}x{} bmax={} frames={} "
        "duration={:.3f}",
        stage, object->id, r.left, r.top, r.right, r.bottom, Width(r), Height(r), region.bmax,
        object->frames.size(), meteor->duration);
    out.push_back(std::move(meteor));
    return true;
}

}  // namespace Simd::Motion
