// The frame driver: construction, settings, the per-frame step, calibration on
// a size change, the reset after a jump of the frame clock, the end-of-stream
// flush and Clear.
#include "detector.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "geometry.h"
#include "image_ops.h"
#include "motion_chain_rules.h"

namespace Simd::Motion {

namespace {

// Appends in order, then empties the source, which would otherwise keep null pointers and hand
// them out on the next call.
void MoveInto(Detector::Meteors& from, Detector::Meteors& to) {
    for (auto& meteor : from) to.push_back(std::move(meteor));
    from.clear();
}

}  // namespace

Detector::Detector()
    : roiModel(Simd::Point<double>(0.1, 0.1), std::vector<Simd::Point<double>>()) {}

Detector::~Detector() = default;

bool Detector::SetOptions(const Simd::Motion::Options& settings) {
    // Assigning through the base type leaves CalibrationScaleLevelCap alone. LinkAngleCos2 is
    // overwritten by this copy, so it has to be derived afterwards; 60 degrees gives 0.25.
    static_cast<Simd::Motion::Options&>(options) = settings;
    const double angle = tw::motion::DegreesToRadians(options.LinkAngleThreshold);
    options.LinkAngleCos2 = static_cast<float>(std::cos(angle) * std::cos(angle));

    // These branches only log. The stored DurationLimit stays as given, and FinishInternal
    // compares against that raw value.
    const double limit = options.DurationLimit;
    if (!std::isfinite(limit))
        spdlog::warn("Builtin pending disabled because timeLimit is non-finite");
    else if (limit > 0 && limit < 1)
        spdlog::warn("Builtin pending timeLimit {:.3f}s clamped to 1s", limit);
    else if (limit > 60)
        spdlog::warn("Builtin pending timeLimit {:.3f}s clamped to 60s", limit);
    return true;
}

Detector::Meteors Detector::NextFrame(FramePtr& frame, double time, Metadata* metadata,
                                      View* /*output*/) {
    // Calibration comes first because a size change rebuilds the scene that the following stages
    // work in.
    Calibrate(Point(static_cast<long>(frame->gray.width), static_cast<long>(frame->gray.height)));
    FrameWork& work = serialWork;
    work.frame = frame;
    work.time = time;
    // The scene's difference image is the one this frame's is made in.
    std::swap(work.diff, scene.diff);
    EstimateDifference(work, metadata);
    PerformSegmentation(work);
    return CompleteFrame(work, metadata);
}

// Makes the same comparison as Calibrate without changing anything; the two have to stay in step.
bool Detector::NeedsCalibration(const FramePtr& frame) const {
    return static_cast<long>(frame->gray.width) != scene.model.frameSize.x ||
           static_cast<long>(frame->gray.height) != scene.model.frameSize.y;
}

Detector::Meteors Detector::CompleteFrame(FrameWork& work, Metadata* metadata) {
    Meteors result;
    const double time = work.time;
    // Must run before SetFrame, while scene.time still holds the previous frame's time.
    HandlePendingTimeDiscontinuity(time, work.follows, result);

    scene.metadata = metadata;
    if (metadata) metadata->events.clear();
    SetFrame(work.frame, time, nullptr);
    std::swap(scene.diff, work.diff);
    // Swapping and then clearing keeps the old vector's capacity for the next frame, and the reset
    // stops the reused work record from holding the frame alive.
    scene.regions.swap(work.regions);
    work.regions.clear();
    work.frame.reset();

    Meteors completed = TrackObjects();
    MoveInto(completed, result);
    ClassifyObjects();

    // Chains take in this frame's regions before any pending group is judged, and provisional
    // links are settled before the groups that depend on them. readyMeteors is drained last so
    // that releases from this frame are returned with it.
    for (const auto& object : tracking.objects) UpdateMotionChain(object);
    ResolveProvisionalAssociations(time, false);
    ResolvePendingChains(time, false);
    MoveInto(tracking.readyMeteors, result);

    const double t = scene.time;
    const double last = tracking.lastChainPruneTime;
    // Prunes at most once per remove time, and no more often than every 0.1 s. With a remove time
    // of 0.5 and a last prune at 10.0, the next is due at 10.5; the 1e-9 absorbs rounding. A last
    // time of 0 means no prune has happened yet.
    if (t != last && (last <= 0 || last + std::max(options.TrackingRemoveTime, 0.1) <= t + 1e-9)) {
        PruneMotionChains(t);
        tracking.lastChainPruneTime = t;
    }

    if (metadata) {
        metadata->objects.clear();
        AddToMetadata(tracking.removedObjects);
    }
    // The caller's record is only borrowed for this step.
    scene.metadata = nullptr;
    return result;
}

bool Detector::Calibrate(const Point& frameSize) {
    Model& model = scene.model;
    if (frameSize.x == model.frameSize.x && frameSize.y == model.frameSize.y) return true;

    model.frameSize = frameSize;
    // A negative maximum would shift by a negative amount: the detector never
    // works above the frame size either.
    model.scaleLevel = std::max<int64_t>(
        0, std::min<int64_t>(options.CalibrationScaleLevelMax, options.CalibrationScaleLevelCap));
    // With the default cap of 0 the level is 0, so there is one level, the scale is 1 and the
    // halving loop does not run.
    model.levelCount = 1 - model.scaleLevel;
    model.scale = int64_t(1) << model.scaleLevel;
    model.size = frameSize;
    for (int64_t level = 0; level < model.scaleLevel; ++level)
        model.size = Point((model.size.x + 1) >> 1, (model.size.y + 1) >> 1);

    // scene.Create is handed only the options, so the model inside the scene is completed before
    // it runs.
    SetScreenRoi(model);
    GenerateSearchRegion(model);
    GenerateSearchRegionScanlines(model);
    scene.Create(options);
    return true;
}

void Detector::RememberLastFrame(const FramePtr& frame) {
    // Frames' pixels are never written once the detector has them, so the
    // next frame can be compared with this one's own pixels instead of a copy.
    const View& gray = frame->gray;
    scene.lastFrame = View(gray.width, gray.height, gray.stride, gray.format, gray.data);
    // The view is repointed before this assignment, which may release the previous frame and its
    // pixels.
    scene.lastFrameSource = frame;
    scene.lastFrameValid = true;
}

void Detector::HandlePendingTimeDiscontinuity(double time, bool follows, Meteors& out) {
    if (!follows) return;
    const double previous = scene.time;
    // An equal time is not a jump; only a step back or a non-finite time resets regardless of the
    // gap.
    bool reset = !std::isfinite(time) || !std::isfinite(previous) || time < previous;
    if (!reset) {
        // With a remove time of 0.5 and a pending limit of 10, the gap is 4 * max(2.5, 0, 10) = 40
        // s. A gap of 0 switches the forward test off.
        const double gap =
            4 * std::max({5 * options.TrackingRemoveTime, 0.0, PendingTimeLimit(options)});
        reset = gap > 0 && time - previous > gap;
    }
    if (!reset) return;

    // Pending candidates live inside their chains, so they are released before the chains are
    // cleared; otherwise their meteors would be lost.
    for (auto& chain : tracking.motionChains)
        if (!chain.pending.empty()) ReleasePendingGroup(chain, "pending_time_reset_release", false);
    MoveInto(tracking.readyMeteors, out);
    DebugPendingStats("time_reset");

    tracking.terminatedRecords.clear();
    tracking.motionChains.clear();
    // Live objects survive the reset but their chains do not. Dropping the chain id and the count
    // of regions already fed lets each object enter a new chain from its first region.
    for (const auto& object : tracking.objects) {
        object->chainId = -1;
        object->chainRegions = 0;
        object->terminatedRecorded = false;
    }
}

Detector::Meteors Detector::FinishInternal(Metadata* metadata) {
    Meteors result;
    // Brings the chains up to date before the objects are judged; the second pass below does so
    // again before the final flush.
    for (const auto& object : tracking.objects) UpdateMotionChain(object);
    tracking.removedObjects.clear();

    for (size_t i = 0; i < tracking.objects.size(); ++i) {
        // A copy of the pointer keeps the object alive through the calls below.
        const ObjectPtr object = tracking.objects[i];
        const size_t n = object->regions.size();
        const bool moving = object->state == Object::Moving;
        const bool confirmed = object->state == Object::Confirmed;
        if (moving && n == 1) {
            if (!TryRescueTooShortObject(object, "FIN", result)) {
                object->decisionCode = Object::SingleRegion;
                spdlog::trace("[FIN] Obj#{} Moving→REJECT_TOOSHORT traj={}", object->id, n);
            }
            RecordTerminatedFragment(object, false);
            tracking.removedObjects.push_back(object);
        } else if ((moving || confirmed) && n >= 2) {
            // startTime may be inherited from an earlier fragment, so this can exceed the span of
            // the object's own regions. A start at 3.0 and a last region at 12.0 count as 9 s; a
            // duration equal to the limit passes.
            const double duration = object->regions.back()->time - object->startTime;
            if (duration > options.DurationLimit) {
                object->decisionCode = Object::OverDuration;
                RecordTerminatedFragment(object, false);
                spdlog::trace("[FIN] Obj#{} REJECT_DURATION dur={:.3f}s traj={}", object->id,
                              duration, n);
            } else {
                RecordTerminatedFragment(object, false);
                if (MeteorPtr meteor = EvaluateCandidate(object, "finish"))
                    result.push_back(std::move(meteor));
            }
            tracking.removedObjects.push_back(object);
        } else if (object->state == Object::Deleted) {
            spdlog::trace("[FIN] t={:.3f} Obj#{} already Deleted traj={}", object->lastTime,
                          object->id, n);
            // Objects that match no branch, such as static ones, are dropped below without being
            // reported.
            tracking.removedObjects.push_back(object);
        }
    }

    for (const auto& object : tracking.objects) UpdateMotionChain(object);
    // The flush settles links and groups that would otherwise wait for later frames, since none
    // will come.
    ResolveProvisionalAssociations(scene.time, true);
    ResolvePendingChains(scene.time, true);
    MoveInto(tracking.readyMeteors, result);

    // The report needs the removed objects, so it precedes the clearing. Chains and counters stay
    // until Clear.
    if (metadata) ReportFinishedObjects(*metadata);
    tracking.removedObjects.clear();
    tracking.objects.clear();
    return result;
}

double Detector::EarliestEventTimeToCome(double time) const {
    double earliest = time;
    for (const auto& object : tracking.objects)
        if (!object->regions.empty()) earliest = std::min(earliest, object->startTime);
    // A held meteor can be released many frames later with its original event time, so it keeps
    // the bound back.
    for (const auto& chain : tracking.motionChains)
        for (const PendingCandidate& candidate : chain.pending)
            if (candidate.meteor) earliest = std::min(earliest, candidate.meteor->eventTime);
    for (const auto& meteor : tracking.readyMeteors)
        if (meteor) earliest = std::min(earliest, meteor->eventTime);
    // A new object of a later frame takes its start from a confirmed
    // fragment that ended at most the short association window before it.
    const double window = tw::motion::ShortAssociationWindow(options);
    // With time 20.0 and a window of 0.5, a confirmed fragment that ended at 19.6 counts with its
    // own start, while one that ended at 19.4 does not.
    for (const auto& record : tracking.terminatedRecords)
        if (record.confirmed && record.endTime >= time - window)
            earliest = std::min(earliest, record.startTime);
    return earliest;
}

void Detector::RemoveAllObjects() {
    tracking.removedObjects.clear();
    for (const auto& object : tracking.objects) {
        // Only moving objects give an ObjectOut event, and only while a metadata record is
        // attached.
        if (object->state == Object::Moving && scene.metadata)
            scene.metadata->events.push_back({Event::ObjectOut, "ObjectOut", object->publicId});
        tracking.removedObjects.push_back(object);
    }
    tracking.objects.clear();
}

void Detector::Clear() {
    // Pending and ready meteors are thrown away here, not returned; a caller that wants them has
    // to call FinishInternal first.
    if (tracking.pendingMeteors != 0 || !tracking.readyMeteors.empty()) {
        const auto chains =
            std::count_if(tracking.motionChains.begin(), tracking.motionChains.end(),
                          [](const auto& chain) { return !chain.pending.empty(); });
        spdlog::warn(
            "Builtin Clear discarding pending state chains={} meteors={} frame_refs={} "
            "ready_meteors={}",
            chains, tracking.pendingMeteors, tracking.pendingFrameRefs.size(),
            tracking.readyMeteors.size());
    }
    DebugPendingStats("clear");

    tracking.objects.clear();
    tracking.removedObjects.clear();
    tracking.terminatedRecords.clear();
    tracking.motionChains.clear();
    // The frame counts and pendingMeteors describe candidates held by the chains, so they are
    // reset together with them.
    tracking.pendingFrameRefs.clear();
    tracking.pendingMeteors = 0;
    tracking.readyMeteors.clear();

    // Numbering can restart at 0 because no object, chain or record that carries an old id is
    // left.
    tracking.nextObjectId = 0;
    tracking.nextMotionChainId = 0;
    tracking.lastChainPruneTime = 0;
    tracking.movingCounter = 0;
    tracking.stagedTotal = 0;
    tracking.releasedTotal = 0;
    tracking.rejectedTotal = 0;
    tracking.overflowReleasedTotal = 0;

    scene.regions.clear();
    scene.lastFrame = View();
    scene.lastFrameSource.reset();
    // The next frame then has no predecessor to be compared with.
    scene.lastFrameValid = false;
    scene.accumCount = 0;
    frameBuffer.clear();
    scene.time = 0;
    scene.frameInterval = 0.04;
    // Before the first calibration the image has no pixels to fill. hitRows is zeroed with it
    // because a row flag of 0 promises that all its counts are 0.
    if (scene.hitAccum.data) tw::motion::Fill(scene.hitAccum, 0);
    scene.hitRows.assign(scene.hitRows.size(), 0);
    scene.hitDecayCount = 0;
    RemoveAllObjects();
}

}  // namespace Simd::Motion
