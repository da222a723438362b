// Object tracking: each frame, moving objects take the frame, old objects are
// retired, this frame's regions are linked to the objects they continue, and
// the unlinked ones become new objects.
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <limits>

#include "detector.h"
#include "geometry.h"
#include "object_frames.h"

namespace Simd::Motion {

using tw::motion::Distance2;
using tw::motion::Height;
using tw::motion::Width;

namespace {

const char* StateName(int32_t state) {
    switch (state) {
        case Detector::Object::Moving:
            return "Moving";
        case Detector::Object::Confirmed:
            return "Confirmed";
        default:
            return "Static";
    }
}

// A Confirmed object that has not left the spot where it started (a
// twinkling star that passed classification) takes part in no linking.
bool IsStationaryConfirmed(const Detector::Object& object) {
    // Needs three regions, so a young object is not judged; 100 is a squared distance, so the
    // limit is 10 pixels between first and last centre.
    return object.state == Detector::Object::Confirmed && object.regions.size() >= 3 &&
           Distance2(object.regions.front()->centre, object.regions.back()->centre) < 100;
}

// Tells whether the region's own difference image is non-zero at a frame position. A missing
// image, or a point outside the rectangle or the image, counts as off.
bool ImageOnAt(const Detector::MovingRegion& region, const Simd::Point<long>& p) {
    if (!region.image || !tw::motion::Contains(region.rect, p)) return false;
    const auto& image = *region.image;
    const long x = p.x - region.rect.left;
    const long y = p.y - region.rect.top;
    if (x >= static_cast<long>(image.width) || y >= static_cast<long>(image.height)) return false;
    return image.data[y * image.stride + x] != 0;
}

}  // namespace

// The meteors come from DeleteOldObjects alone, so an object linked in this call can be returned
// by a later call at the earliest. The scene's frame, regions and difference must already be those
// of the current picture.
Detector::Meteors Detector::TrackObjects() {
    AddFrameToMovingObjects();
    Meteors meteors = DeleteOldObjects();
    LinkObjects();
    AddNewObjects();
    return meteors;
}

// Only Moving objects get the frame here; LinkObjects adds it to the others it handles, and checks
// the last frame so that none gets it twice.
void Detector::AddFrameToMovingObjects() {
    for (const auto& object : tracking.objects) {
        if (object->state != Object::Moving) continue;
        object->frames.push_back(scene.frame);
        tw::motion::DropOldestFrames(object->frames, options.TrackingTrajectoryMax);
    }
}

// Compares the step from the latest centre to the candidate with the object's recent heading. True
// means the candidate may be linked, also when there is too little movement to judge.
bool Detector::PassesDirectionTest(const Object& object, const MovingRegion& candidate) const {
    const size_t n = object.regions.size();
    if (options.LinkAngleThreshold <= 0 || n < 2) return true;
    const Point& latest = object.regions.back()->centre;
    const float sx = static_cast<float>(candidate.centre.x - latest.x);
    const float sy = static_cast<float>(candidate.centre.y - latest.y);
    const float s2 = sx * sx + sy * sy;
    // Under 5 pixels, whole-pixel centres make the angle of the step too coarse to judge.
    if (s2 < 25) return true;
    // Looks back five steps at most: with 8 regions the reference is index 2 and the latest index
    // 7; with fewer than 6 it is the first region.
    const Point& reference = object.regions[n >= 6 ? n - 6 : 0]->centre;
    const float rx = static_cast<float>(latest.x - reference.x);
    const float ry = static_cast<float>(latest.y - reference.y);
    const float r2 = rx * rx + ry * ry;
    if (r2 < 9) return true;
    const float dot = sx * rx + sy * ry;
    // Must come before the squared comparison, which loses the sign and would accept a reversed
    // direction.
    if (dot < 0) return false;
    // Short tracks have an uncertain heading: they get the looser half limit.
    const float k = n < 4 ? options.LinkAngleCos2 * 0.5f : options.LinkAngleCos2;
    // dot² / (s2 * r2) is the squared cosine, so no root is needed. Step (10,0) against heading
    // (10,10) gives 10000 / 20000 = 0.5: with LinkAngleCos2 0.75 a long track refuses it, while a
    // short one, at 0.375, accepts.
    return dot * dot > s2 * k * r2;
}

// Samples the straight line from the predicted position to the candidate's centre and asks whether
// enough of it shows movement, so that a link does not jump across empty image.
bool Detector::PassesPathTest(const Object& object, const Point& pred,
                              const MovingRegion& candidate) const {
    const auto px = static_cast<int32_t>(pred.x);
    const auto py = static_cast<int32_t>(pred.y);
    const int64_t dx = candidate.centre.x - px;
    const int64_t dy = candidate.centre.y - py;
    const int64_t m = std::max(std::abs(dx), std::abs(dy));
    if (m < 2) return true;
    // Gives 3 to 8 samples: distances up to 15 give 3, 20 gives 5, and 32 or more give 8.
    const int64_t samples = std::min<int64_t>(std::max<int64_t>(m, 15) / 4, 8);
    const MovingRegion& latest = *object.regions.back();
    const View& diff = scene.diff;
    int64_t on = 0;
    for (int64_t i = 1; i <= samples; ++i) {
        // Dividing by samples + 1 keeps the points between the two ends: dx 20 with 5 samples
        // gives offsets 3, 6, 10, 13 and 16.
        const Point p(px + (i * dx) / (samples + 1), py + (i * dy) / (samples + 1));
        // The prediction is extrapolated and may lie outside the frame, so the difference is read
        // only after this check.
        const bool inside = p.x >= 0 && p.y >= 0 && p.x < static_cast<long>(diff.width) &&
                            p.y < static_cast<long>(diff.height);
        if (ImageOnAt(latest, p) || ImageOnAt(candidate, p) ||
            (inside && diff.data[p.y * diff.stride + p.x] != 0))
            ++on;
    }
    // Two thirds must be on: 2 of 3 samples, or 4 of 5.
    return 3 * on >= 2 * samples;
}

// Objects choose in list order, each taking the nearest allowed region to its predicted position.
// A region taken by one object is gone for those after it, so the order of tracking.objects can
// change the result.
void Detector::LinkObjects() {
    if (scene.metadata) scene.metadata->regions.clear();
    const bool tracing = spdlog::should_log(spdlog::level::trace);
    const auto& regions = scene.regions;

    for (const auto& object : tracking.objects) {
        if (object->state == Object::Deleted || IsStationaryConfirmed(*object)) continue;

        if (!regions.empty()) {
            const size_t n = object->regions.size();
            const Point last = object->regions.back()->centre;
            // Assumes the last step repeats: centres at x 10 and 14 predict 18. With one region
            // there is no step, so its own centre is used.
            const Point pred = n == 1 ? last
                                      : Point(2 * last.x - object->regions[n - 2]->centre.x,
                                              2 * last.y - object->regions[n - 2]->centre.y);
            spdlog::trace("[LNK] t={:.3f} Obj#{}/{} traj={} last=({},{}) pred=({},{}) dur={:.3f}s",
                          scene.time, object->id, StateName(object->state), n, last.x, last.y,
                          pred.x, pred.y, object->lastTime - object->startTime);

            const Rect& latest = object->regions.back()->rect;
            const Rect widened = tw::motion::Widened(
                latest, tw::motion::LinkMargin(latest, options.TrackingAdditionalLinking));
            const Rect gate = n == 1 ? widened : tw::motion::GateWithPrediction(widened, pred);

            int64_t best = std::numeric_limits<int64_t>::max();
            const MovingRegionPtr* winner = nullptr;
            for (size_t i = 0; i < regions.size(); ++i) {
                const MovingRegion& region = *regions[i];
                // `owner` is set below once a region is linked, which keeps two objects from
                // sharing it.
                if (region.owner || IsBottomMasked(region)) continue;
                const Rect reach = tw::motion::Widened(
                    region.rect,
                    tw::motion::LinkMargin(region.rect, options.TrackingAdditionalLinking));
                const int64_t d2 = Distance2(pred, region.centre);
                const char* skip = nullptr;
                if (!tw::motion::Overlap(reach, gate))
                    skip = "SKIP_NOOVERLAP";
                else if (!PassesDirectionTest(*object, region))
                    skip = "SKIP_ANGLE";
                else if (options.StrictConnectivity && !PassesPathTest(*object, pred, region))
                    skip = "SKIP_PATH";
                if (skip) {
                    if (tracing)
                        spdlog::trace("  [LNK] Obj#{} → R{}({},{}) {} dist²={}", object->id, i,
                                      region.centre.x, region.centre.y, skip, d2);
                    continue;
                }
                // Strictly less, so of two equally distant regions the earlier one wins.
                if (d2 < best) {
                    best = d2;
                    winner = &regions[i];
                }
            }

            if (winner) {
                const MovingRegionPtr& region = *winner;
                spdlog::debug("[LNK] t={:.3f} Obj#{} → R({},{}) LINKED dist²={} traj_len={}",
                              scene.time, object->id, region->centre.x, region->centre.y, best,
                              n + 1);
                object->AddMovingRegion(region, scene.model.size, options);
                region->owner = object.get();
                const double duration = object->lastTime - object->startTime;
                // Checked after the region is added, so the new region counts towards the
                // duration. A track that is no longer linear ends the same way and gets the same
                // decision code.
                if (!object->linear || duration > options.DurationLimit) {
                    spdlog::debug(
                        "[LNK] t={:.3f} Obj#{} DELETED dur={:.3f}s > limit={:.1f}s linear={}",
                        scene.time, object->id, duration, options.DurationLimit, object->linear);
                    object->decisionCode = Object::OverDuration;
                    // Recorded before the state changes and the frames are dropped, so the call
                    // still sees both. The object stays in the list, as erasing it would break the
                    // loop running over it; later calls skip it by its state.
                    RecordTerminatedFragment(object, false);
                    object->state = Object::Deleted;
                    object->frames.clear();
                }
            } else {
                spdlog::debug("[LNK] t={:.3f} Obj#{} NO_LINK last=({},{}) pred=({},{}) traj={}",
                              scene.time, object->id, last.x, last.y, pred.x, pred.y, n);
            }
        }

        // Also reached when nothing was linked or there were no regions. Moving objects usually
        // have this frame already from AddFrameToMovingObjects, and comparing the last entry
        // avoids a duplicate.
        if (object->frames.empty() || object->frames.back() != scene.frame) {
            object->frames.push_back(scene.frame);
            tw::motion::DropOldestFrames(object->frames, options.TrackingTrajectoryMax);
        }
    }
}

}  // namespace Simd::Motion
