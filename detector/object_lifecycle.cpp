// Object retirement (before linking) and creation (after linking).
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>

#include "detector.h"
#include "geometry.h"
#include "motion_chain_rules.h"
#include "object_frames.h"

namespace Simd::Motion {

using tw::motion::Distance2;
using tw::motion::Height;
using tw::motion::Width;

// Retires objects by state and returns the meteors that are ready. Each object goes to `kept`, to
// `removedObjects` or to neither, and `removedObjects` holds the removals of the latest call only,
// since it is cleared here.
Detector::Meteors Detector::DeleteOldObjects() {
    const double t = scene.time;
    Meteors result;
    tracking.removedObjects.clear();

    const double retention = tw::motion::MotionChainRetention(options);
    // The comparison is negated so that a record whose age is not a number is dropped too, instead
    // of staying forever.
    std::erase_if(tracking.terminatedRecords, [&](const Tracking::TerminatedRecord& record) {
        return !(t - record.endTime <= retention);
    });

    auto& removed = tracking.removedObjects;
    std::vector<ObjectPtr> kept;
    kept.reserve(tracking.objects.size());
    for (const auto& object : tracking.objects) {
        Object& o = *object;
        // A fragment that a merge emptied has nothing left to judge or report.
        if (o.regions.empty()) continue;
        const MovingRegion& last = *o.regions.back();
        const double gap = t - last.time;
        const size_t n = o.regions.size();

        switch (o.state) {
            case Object::Moving:
                // Duration is tested before the gap, so a track that runs too long is rejected
                // even while regions still arrive. `startTime` may lie before the object's first
                // region, because joining a chain can move it back.
                if (last.time - o.startTime > options.DurationLimit) {
                    spdlog::trace(
                        "[DEL] t={:.3f} Obj#{} Moving→REJECT_DURATION dur={:.3f}s > limit={:.1f}s "
                        "traj={}",
                        t, o.id, last.time - o.startTime, options.DurationLimit, n);
                    o.decisionCode = Object::OverDuration;
                    RecordTerminatedFragment(object, false);
                    removed.push_back(object);
                    o.state = Object::Deleted;
                    o.frames.clear();
                } else if (gap <= options.TrackingRemoveTime) {
                    kept.push_back(object);
                } else if (n == 1) {
                    // One region is too little for confirmation. The rescue attempt may add to
                    // `result`; if it fails, the object gets the SingleRegion code. Either way the
                    // object is recorded and retired as Deleted.
                    if (!TryRescueTooShortObject(object, "DEL", result)) {
                        o.decisionCode = Object::SingleRegion;
                        spdlog::trace("[DEL] t={:.3f} Obj#{} Moving→REJECT_TOOSHORT traj={}", t,
                                      o.id, n);
                    }
                    RecordTerminatedFragment(object, false);
                    o.state = Object::Deleted;
                    removed.push_back(object);
                } else {
                    RecordTerminatedFragment(object, true);
                    spdlog::trace(
                        "[DEL] t={:.3f} Obj#{} Moving→Confirmed gap={:.3f}s traj={} dur={:.3f}s "
                        "last=({},{})",
                        t, o.id, gap, n, o.lastTime - o.startTime, last.centre.x, last.centre.y);
                    // Confirmation reports nothing yet. The object stays in the list so that the
                    // next calls can collect its trailing frames.
                    o.state = Object::Confirmed;
                    kept.push_back(object);
                }
                break;

            case Object::Confirmed: {
                // With a FrameBufferCount of 3 and a count starting at 0, the first two calls add
                // a frame and keep the object; the third adds the last frame and goes straight on
                // to the merge and the evaluation.
                if (o.framesAfterConfirm < options.FrameBufferCount) {
                    o.frames.push_back(scene.frame);
                    ++o.framesAfterConfirm;
                }
                if (o.framesAfterConfirm < options.FrameBufferCount) {
                    kept.push_back(object);
                    break;
                }
                // The predicate changes state: Merge succeeds for at most one object, because the
                // search stops there. The absorbed object loses its regions, so the empty-regions
                // test above skips it, later in this loop or, if it is already in `kept`, on the
                // next call.
                const auto absorbed = std::find_if(
                    tracking.objects.begin(), tracking.objects.end(), [&](const ObjectPtr& q) {
                        return q != object &&
                               o.Merge(q.get(),
                                       static_cast<float>(options.TrackingAdditionalLinking),
                                       static_cast<float>(options.TrackingRemoveTime));
                    });
                if (absorbed != tracking.objects.end()) {
                    MergeMotionChains(object, *absorbed);
                    spdlog::trace("[DEL] t={:.3f} Obj#{} merged with Obj#{}", t, o.id,
                                  (*absorbed)->id);
                    (*absorbed)->state = Object::Deleted;
                } else if (MeteorPtr meteor = EvaluateCandidate(object, "deleted")) {
                    result.push_back(std::move(meteor));
                }
                removed.push_back(object);
                break;
            }

            case Object::Deleted:
                if (gap > options.TrackingRemoveTime) {
                    o.decisionCode = Object::RemovedAfterGap;
                    spdlog::trace("[DEL] t={:.3f} Obj#{} Deleted→removed gap={:.3f}s traj={}", t,
                                  o.id, gap, n);
                    removed.push_back(object);
                }
                break;

            // Other states, Static among them, were never confirmed: once the gap is too long,
            // their chain is released and no terminated fragment is recorded.
            default:
                if (gap <= options.TrackingRemoveTime) {
                    kept.push_back(object);
                } else {
                    o.decisionCode = Object::RemovedAfterGap;
                    spdlog::trace("[DEL] t={:.3f} Obj#{} Static→removed gap={:.3f}s traj={}", t,
                                  o.id, gap, n);
                    ReleaseUnqualifiedMotionChain(object);
                    removed.push_back(object);
                }
                break;
        }
    }
    // The list is replaced only after the loop, because both the loop and the merge search still
    // walk the old one.
    tracking.objects = std::move(kept);
    return result;
}

// Writes one tab-separated row when debugging is on. Callers pass object id 0 when the region did
// not become an object.
void Detector::DebugNewObjectRow(int32_t objectId, std::string_view reason,
                                 const MovingRegion& region, size_t trajectory) const {
    if (!DebugEnabled()) return;
    DebugWrite("builtin_objects.tsv",
               fmt::format("{}\t{}\tnew_object\t{}\t{}\t{}\t{}\t{}\t{}", DebugSourceName(),
                           DebugNumber(scene.time), objectId, reason, DebugRectFields(region.rect),
                           trajectory, tracking.objects.size(), options.objectsLimit));
}

// Tells whether a region's centre falls in the neighbourhood of a Static or Moving object, in
// which case AddNewObjects starts no second object there. Objects in other states do not block.
bool Detector::SuppressedByExistingObject(const MovingRegion& region) const {
    for (const auto& object : tracking.objects) {
        const Object& o = *object;
        if (o.state != Object::Static && o.state != Object::Moving) continue;
        const size_t n = o.regions.size();
        // A Moving object that after three or more regions is still close to its starting point
        // does not block new objects around it.
        if (o.state == Object::Moving && n >= 3 &&
            Distance2(o.regions.front()->centre, o.regions.back()->centre) < 100)
            continue;
        Rect gate = tw::motion::Widened(
            o.rect, tw::motion::LinkMargin(o.rect, options.TrackingAdditionalLinking));
        if (n >= 2) {
            // The next centre is extrapolated with the last step repeated: centres (100,50) and
            // then (110,50) predict (120,50). The gate is then adjusted for that point, so a fast
            // object also covers the place it is heading for.
            const Point& last = o.regions[n - 1]->centre;
            const Point& before = o.regions[n - 2]->centre;
            gate = tw::motion::GateWithPrediction(
                gate, Point(2 * last.x - before.x, 2 * last.y - before.y));
        }
        if (tw::motion::Contains(gate, region.centre)) return true;
    }
    return false;
}

// Turns regions that nobody owns and that are not bottom masked into objects. Each new object
// joins the list at once, so it can suppress later regions of the same frame, and the order of the
// regions matters.
void Detector::AddNewObjects() {
    const double t = scene.time;
    for (const auto& region : scene.regions) {
        const MovingRegion& r = *region;
        if (r.owner || IsBottomMasked(r)) continue;
        // Read again for each region so that objects made in this call count towards the cap: with
        // a limit of 2 and one object held, the first free region becomes an object and the next
        // one hits the cap.
        const size_t count = tracking.objects.size();

        if (SuppressedByExistingObject(r)) {
            spdlog::trace("[NEW] t={:.3f} R({},{}) size={}x{} SUPPRESSED by existing object", t,
                          r.centre.x, r.centre.y, Width(r.rect), Height(r.rect));
            DebugNewObjectRow(0, "suppressed", r, 0);
            continue;
        }

        if (static_cast<int64_t>(count) < options.objectsLimit) {
            auto object = std::make_shared<Object>(tracking.nextObjectId++, region);
            // Marks the region as taken. The plain pointer does not keep the object alive; the
            // object list does.
            region->owner = object.get();
            // Must come before the test below, since joining a chain is what can move `startTime`
            // to before this region.
            AssignMotionChain(object, region);
            if (object->startTime < r.time)
                spdlog::debug(
                    "[NEW] t={:.3f} Obj#{} at ({},{}) INHERITED timeStart={:.3f} (gap={:.3f}s "
                    "accumulated={:.3f}s)",
                    t, object->id, r.centre.x, r.centre.y, object->startTime, t - r.time,
                    t - object->startTime);
            else
                spdlog::debug("[NEW] t={:.3f} Obj#{} at ({},{}) size={}x{} bmax={}", t, object->id,
                              r.centre.x, r.centre.y, Width(r.rect), Height(r.rect), r.bmax);
            tracking.objects.push_back(object);
            DebugNewObjectRow(object->id, "created", r, object->regions.size());
            // The object begins with the buffered frames, so its event also shows what came before
            // the first region. If 8 are buffered and the maximum is 5, the 3 oldest are dropped.
            object->frames.assign(frameBuffer.begin(), frameBuffer.end());
            tw::motion::DropOldestFrames(object->frames, options.TrackingTrajectoryMax);
        } else {
            ++objectCapHits;
            // Limits the log: hits 1 to 10 are reported, then only hits 50, 100, 150 and so on.
            if (objectCapHits < 11 || objectCapHits % 50 == 0)
                spdlog::warn(
                    "[NEW] object cap reached: objects={} limit={} region=({},{}) size={}x{} "
                    "hit_count={}",
                    count, options.objectsLimit, r.centre.x, r.centre.y, Width(r.rect),
                    Height(r.rect), objectCapHits);
            DebugNewObjectRow(0, "object_cap", r, 0);
        }
    }
}

}  // namespace Simd::Motion
