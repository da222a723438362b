// Which tracked objects are meteors: promotion from Static to Moving, the
// meteor record of a finished object, the reject rules and the terminated
// fragments that motion chains remember.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>

#include "detector.h"
#include "geometry.h"
#include "motion_chain_rules.h"
#include "track_measures.h"

namespace Simd::Motion {

// The centre is in working pixels, so it is scaled up before the comparison with the boundary,
// with a scale below 1 counted as 1. A centre exactly on the boundary is not masked.
bool Detector::IsBottomMasked(const MovingRegion& region) const {
    return region.centre.y * std::max<int64_t>(scene.model.scale, 1) > BottomMaskBoundaryY;
}

bool Detector::HasBottomMaskedPoint(const Object& object) const {
    return std::any_of(object.regions.begin(), object.regions.end(),
                       [&](const MovingRegionPtr& region) { return IsBottomMasked(*region); });
}

// Promotes an object once it is both old enough and far enough from its start centre. Other states
// are skipped, so an object that is already moving keeps its public number.
void Detector::ClassifyObjects() {
    for (const auto& object : tracking.objects) {
        Object& o = *object;
        if (o.state != Object::Static) continue;
        const double age = scene.time - o.startTime;
        const Point& c = o.regions.back()->centre;
        // Both sides of the later comparison are squared distances, which spares a square root for
        // each object.
        const int64_t shift2 = tw::motion::Distance2(o.startCentre, c);
        if (age >= options.ClassificationTimeMin && shift2 >= scene.minShift2) {
            o.state = Object::Moving;
            // Public numbers are drawn only on promotion, so objects that stay static use none up;
            // o.id is a separate number.
            o.publicId = tracking.movingCounter++;
            spdlog::debug("[CLS] t={:.3f} Obj#{} Static→Moving shift²={} at ({},{})", scene.time,
                          o.id, shift2, c.x, c.y);
            if (scene.metadata)
                scene.metadata->events.push_back({Event::ObjectIn, "ObjectIn", o.publicId});
        }
    }
}

// Builds the record from the object's regions, of which there must be at least one. Begin, end and
// track samples stay in working pixels, while the box is scaled to frame pixels. Speed and length
// are left for EvaluateCandidate to fill in.
Detector::MeteorPtr Detector::MakeMeteor(Object& object, bool takeFrames) const {
    auto meteor = std::make_shared<Meteor>();
    const Rect& first = object.regions.front()->rect;
    const Rect& last = object.regions.back()->rect;
    const Point begin = tw::motion::RoundedCentre(first);
    const Point end = tw::motion::RoundedCentre(last);
    meteor->beginX = static_cast<int32_t>(begin.x);
    meteor->beginY = static_cast<int32_t>(begin.y);
    meteor->endX = static_cast<int32_t>(end.x);
    meteor->endY = static_cast<int32_t>(end.y);
    meteor->magnitude = 99;
    meteor->eventTime = object.startTime;
    meteor->duration = object.lastTime - object.startTime;
    if (takeFrames) {
        // Moving hands over the frame references without copying them; the clear then leaves the
        // object with a definitely empty list.
        meteor->frames = std::move(object.frames);
        object.frames.clear();
    } else {
        // Only the shared pointers are copied, so the object and the meteor refer to the same
        // frames.
        meteor->frames = object.frames;
    }

    const long scale = static_cast<long>(scene.model.scale);
    meteor->track.reserve(object.regions.size());
    for (const auto& region : object.regions) {
        const MovingRegion& r = *region;
        // The box starts inverted, so the first region sets all four sides and later ones can only
        // widen it. At scale 2, regions spanning x 10 to 14 and 20 to 26 give left 20 and right
        // 52.
        meteor->box.left = std::min(meteor->box.left, r.rect.left * scale);
        meteor->box.top = std::min(meteor->box.top, r.rect.top * scale);
        meteor->box.right = std::max(meteor->box.right, r.rect.right * scale);
        meteor->box.bottom = std::max(meteor->box.bottom, r.rect.bottom * scale);
        TPoint point;
        point.label = r.label;
        point.rect = r.rect;
        point.time = r.time;
        point.centre = r.centre;
        point.bmax = r.bmax;
        point.bavg = r.bavg;
        point.bsum = r.bsum;
        point.bcnt = r.bcnt;
        meteor->track.push_back(point);
    }
    return meteor;
}

// Exception for tracks whose box is long compared with the movement of their centre: they pass
// only when brief, fast and small. Speed must already be set on the meteor.
bool Detector::CanAcceptShortCompactBboxDominant(const Meteor& meteor) const {
    // The negated comparison turns away a NaN duration as well as zero and negative ones.
    if (meteor.track.size() < 2 || !(meteor.duration > 0)) return false;
    const long w = tw::motion::Width(meteor.box);
    const long h = tw::motion::Height(meteor.box);
    if (w <= 0 || h <= 0) return false;
    // With TrackingRemoveTime at 0.3 the longest duration allowed is 0.165 s; the 0.08 s floor
    // takes over when that setting is very small.
    if (meteor.duration > std::max(0.55 * options.TrackingRemoveTime, 0.08)) return false;
    const double limit = options.PixelSpeedLimit;
    // Stricter than the ordinary speed rule: a limit of 20 asks for 30, and 40 asks for 60. Below
    // 20 the added 10 is the larger margin. A negative limit, which turns the ordinary rule off,
    // still asks for 30 here.
    const double minSpeed = limit >= 0 ? std::max(limit + 10, 1.5 * limit) : 30;
    if (meteor.speed < minSpeed) return false;
    // A regionWidthThresh of 5 gives a side of 50, while 3 would give 30 and is raised to 32. The
    // side is compared with the box, hence in frame pixels.
    const long side = 10L * options.regionWidthThresh >= 33 ? 10L * options.regionWidthThresh : 32;
    return std::max(w, h) <= side && w * h <= side * side;
}

// Runs the reject rules in order, and the first that fails sets the decision code. A null result
// means there was nothing to judge, the object was rejected, or the meteor is now held by the
// pending stage; only a non-null result is ready for the caller to use.
Detector::MeteorPtr Detector::EvaluateCandidate(const ObjectPtr& object, std::string_view stage) {
    if (!object || object->regions.empty()) return nullptr;
    Object& o = *object;
    const double t = scene.time;
    const size_t n = o.regions.size();

    // Tested before a meteor is built. One masked region is enough, and this exit bypasses the
    // reject helper, so it writes no diagnostics record and leaves no terminated fragment.
    if (HasBottomMaskedPoint(o)) {
        o.decisionCode = Object::BelowBottomBoundary;
        o.frames.clear();
        spdlog::trace("[{}] t={:.3f} Obj#{} REJECT_BOTTOM_MASK boundary_y={}", stage, t, o.id,
                      BottomMaskBoundaryY);
        return nullptr;
    }

    // The frames leave the object here whatever the verdict, so a rejected object no longer holds
    // them.
    MeteorPtr meteor = MakeMeteor(o, true);
    const tw::motion::TrackMeasures m =
        tw::motion::MeasureTrack(meteor->track, meteor->duration, options.MinLength);
    meteor->speed = m.speed;
    meteor->length = m.length;
    // Straight distance between the first and last box centres, compared with the measured length
    // in the compact-box test.
    const double centroid = std::hypot(static_cast<double>(meteor->endX - meteor->beginX),
                                       static_cast<double>(meteor->endY - meteor->beginY));

    double backtrack = 0;
    float speedCV = 0;
    // Backtracking and speed variation are judged only from four regions and a displacement of 10
    // upwards. Shorter tracks skip both rules and keep monotonic at its default of true.
    const bool shapeMeasured = m.displacement >= 10 && n >= 4 &&
                               (options.MonotonicMaxBacktrack > 0 || options.SpeedCVMax > 0);
    if (shapeMeasured) {
        std::vector<tw::TrajPoint> trajectory;
        trajectory.reserve(n);
        for (const auto& point : meteor->track)
            trajectory.push_back({static_cast<double>(point.centre.x),
                                  static_cast<double>(point.centre.y), point.time});
        backtrack = tw::motion::BacktrackRatio(trajectory);
        speedCV = tw::SpeedCV(trajectory);
        // With the backtrack rule switched off but the speed variation rule on, the flag is still
        // set against 0.25, yet it rejects nothing.
        const double allowed =
            options.MonotonicMaxBacktrack > 0 ? options.MonotonicMaxBacktrack : 0.25;
        meteor->monotonic = backtrack <= allowed;
    }

    // Shared exit of the rules below. Diagnostics are written first because recording the fragment
    // may feed the object into a chain and so change its chainId. Recording lets the chain
    // remember the rejected piece.
    auto reject = [&](Object::Decision code, std::string_view reason,
                      const MotionChainDecision* verdict) {
        o.decisionCode = code;
        if (DebugEnabled())
            DebugDecision(stage, o.id, "reject", reason, *meteor, m.displacement, m.bboxDiagonal,
                          m.deviation, n, o.chainId, verdict);
        RecordTerminatedFragment(object, false);
        return nullptr;
    };

    const double duration = meteor->duration;
    // A negative limit turns the rule off. Equality rejects: at a limit of 20, a speed of exactly
    // 20 is too slow.
    if (options.PixelSpeedLimit >= 0 && options.PixelSpeedLimit >= m.speed) {
        spdlog::trace(
            "[{}] t={:.3f} Obj#{} REJECT_SPEED speed={:.1f} < limit={:.1f} dur={:.3f}s traj={}",
            stage, t, o.id, m.speed, options.PixelSpeedLimit, duration, n);
        return reject(Object::TooSlow, "speed", nullptr);
    }
    // Here equality passes, so a length of exactly MinLength is kept; zero or less turns the rule
    // off.
    if (options.MinLength > 0 && m.length < options.MinLength) {
        spdlog::trace(
            "[{}] t={:.3f} Obj#{} REJECT_LENGTH len={:.1f} < limit={:.1f} dur={:.3f}s traj={}",
            stage, t, o.id, m.length, options.MinLength, duration, n);
        return reject(Object::TooShort, "length", nullptr);
    }
    if (options.MaxDeviationRatio > 0 && m.deviation > options.MaxDeviationRatio) {
        spdlog::trace(
            "[{}] t={:.3f} Obj#{} REJECT_DEVIATION dev={:.3f} > limit={:.3f} dur={:.3f}s traj={}",
            stage, t, o.id, m.deviation, options.MaxDeviationRatio, duration, n);
        return reject(Object::TooCrooked, "deviation", nullptr);
    }
    if (shapeMeasured && options.MonotonicMaxBacktrack > 0 &&
        backtrack > options.MonotonicMaxBacktrack) {
        spdlog::trace(
            "[{}] t={:.3f} Obj#{} REJECT_MONOTONIC backtrack={:.2f} > limit={:.2f} traj={}", stage,
            t, o.id, backtrack, options.MonotonicMaxBacktrack, n);
        return reject(Object::NotMonotonic, "monotonic", nullptr);
    }
    if (shapeMeasured && options.SpeedCVMax > 0 && speedCV > options.SpeedCVMax) {
        spdlog::trace("[{}] t={:.3f} Obj#{} REJECT_SPEED_CV cv={:.2f} > limit={:.2f} traj={}",
                      stage, t, o.id, speedCV, options.SpeedCVMax, n);
        return reject(Object::UnsteadySpeed, "speed_cv", nullptr);
    }

    std::string_view reason = "accepted";
    // With dominance 1.5 and ratio 0.25, a length of 40 over a centre movement of 8 is compact,
    // since 40 > 12 and 0.2 < 0.25; a movement of 12 gives 0.3 and is not. The first length test
    // also ensures a non-zero divisor in the second.
    const bool compactBox = options.BboxDominance > 0 && options.BboxMinRatio > 0 &&
                            m.length > options.BboxDominance * centroid &&
                            centroid / m.length < options.BboxMinRatio;
    if (compactBox) {
        if (!CanAcceptShortCompactBboxDominant(*meteor)) {
            spdlog::trace(
                "[{}] t={:.3f} Obj#{} REJECT_BBOX centroid={:.1f} len={:.1f} ratio={:.2f}", stage,
                t, o.id, centroid, m.length, centroid / m.length);
            return reject(Object::CompactBox, "bbox", nullptr);
        }
        meteor->bboxCompact = true;
        reason = "bbox_compact";
        spdlog::trace(
            "[{}] t={:.3f} Obj#{} ACCEPT_BBOX_COMPACT centroid={:.1f} len={:.1f} ratio={:.2f}",
            stage, t, o.id, centroid, m.length, centroid / m.length);
    }

    // A chain over its duration is left to the pending stage.
    const MotionChainDecision verdict = EvaluateMotionChain(o.chainId, options.MaxDeviationRatio);
    // The object's own track has passed by now; this refuses it for the shape of the whole chain
    // it belongs to.
    if (verdict.shapeEvaluated && verdict.reject && !verdict.durationExceeded) {
        spdlog::trace(
            "[{}] t={:.3f} Obj#{} REJECT_CHAIN_DEVIATION chain={} fragments={} points={} "
            "displacement={:.1f} dev={:.3f} lateral={:.1f}px turn={:.1f}deg limits(dev={:.3f}, "
            "lateral={:.1f}px, turn={:.1f}deg)",
            stage, t, o.id, o.chainId, verdict.fragmentCount, verdict.pointCount,
            verdict.displacement, verdict.deviation, verdict.lateral, verdict.turn,
            options.MaxDeviationRatio, 8 * MotionChainRejectScale(),
            tw::motion::MotionChainTurnLimit(options));
        return reject(Object::ChainRefused, "chain_deviation", &verdict);
    }

    spdlog::trace(
        "[{}] t={:.3f} Obj#{} → METEOR begin=({},{}) end=({},{}) dur={:.3f}s speed={:.1f}px/s "
        "len={:.1f}px "
        "dev={:.3f} traj={}",
        stage, t, o.id, meteor->beginX, meteor->beginY, meteor->endX, meteor->endY, duration,
        m.speed, m.length, m.deviation, meteor->track.size());
    PendingCandidate candidate;
    candidate.meteor = meteor;
    candidate.objectId = o.id;
    candidate.regionCount = n;
    candidate.displacement = m.displacement;
    candidate.bboxDiagonal = m.bboxDiagonal;
    candidate.deviation = m.deviation;
    // When the stage takes the candidate, it keeps the meteor and nothing is reported yet.
    // Otherwise the local pointer still holds the meteor, because the candidate only received a
    // copy of that pointer.
    if (StagePendingCandidate(o.chainId, std::move(candidate))) return nullptr;
    if (DebugEnabled())
        DebugDecision(stage, o.id, "accept", reason, *meteor, m.displacement, m.bboxDiagonal,
                      m.deviation, n, o.chainId, &verdict);
    return meteor;
}

// Remembers a finished object in its chain, at most once per object, and only if it was Moving or
// Confirmed.
void Detector::RecordTerminatedFragment(const ObjectPtr& object, bool confirmed) {
    if (!object || object->terminatedRecorded ||
        (object->state != Object::Moving && object->state != Object::Confirmed))
        return;
    // Feeds any regions the chain lacks and may create the chain, so the lookup must come
    // afterwards. If there is still no chain, the recorded flag stays unset and a later call can
    // try again.
    UpdateMotionChain(object);
    Tracking::MotionChain* chain = FindMotionChain(object->chainId);
    if (!chain || object->regions.empty()) return;
    chain->ended = true;
    Tracking::TerminatedRecord record = MakeTerminatedRecord(*object);
    record.confirmed = confirmed;
    tracking.terminatedRecords.push_back(record);
    object->terminatedRecorded = true;
}

// Detaches an object from its chain and then settles what becomes of the chain.
void Detector::ReleaseUnqualifiedMotionChain(const ObjectPtr& object) {
    if (!object || object->chainId < 0) return;
    const int32_t id = object->chainId;
    if (Tracking::MotionChain* chain = FindMotionChain(id)) {
        const bool fed = std::any_of(
            tracking.objects.begin(), tracking.objects.end(), [&](const ObjectPtr& other) {
                return other->chainId == id && tw::motion::FeedsMotionChain(*other);
            });
        // A chain that another object still feeds stays open, one without fragments is erased, and
        // one with fragments is kept but marked ended. The chain reference must not be used after
        // the erase.
        if (fed)
            chain->ended = false;
        else if (chain->fragments.empty())
            std::erase_if(tracking.motionChains,
                          [&](const Tracking::MotionChain& c) { return c.id == id; });
        else
            chain->ended = true;
    }
    object->chainId = -1;
    // Resetting the count makes the next chain this object feeds start from its first region.
    object->chainRegions = 0;
}

}  // namespace Simd::Motion
