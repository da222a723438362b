// The pending stage: an accepted meteor waits in the group of its motion
// chain until the chain has been idle for the pending window, so that all
// fragments of one moving body leave together and a chain that later proves
// too long or too crooked can still take its meteors back. Memory caps bound
// what may wait; overflow releases or drops candidates, never fails.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "detector.h"
#include "pending_caps.h"

namespace Simd::Motion {

namespace {

using Chain = Detector::Tracking::MotionChain;

// Frames that alias one camera bundle count once.
const void* FrameKey(const twFrame& frame) {
    // The key is only an address and keeps nothing alive, so a candidate's references must be
    // taken off the count while it still holds its frames.
    return frame.bundle ? static_cast<const void*>(frame.bundle.get())
                        : static_cast<const void*>(&frame);
}

// Returns each key once, in sorted order. Three frames of which two share a bundle give two keys;
// a candidate without a meteor gives none and so adds nothing to the frame count.
std::vector<const void*> DistinctFrameKeys(const Detector::PendingCandidate& candidate) {
    std::vector<const void*> keys;
    if (!candidate.meteor) return keys;
    keys.reserve(candidate.meteor->frames.size());
    for (const auto& frame : candidate.meteor->frames) keys.push_back(FrameKey(*frame));
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

// A dropped meteor lets go of its frames at once, even if someone still holds it.
void Discard(Meteor& meteor) {
    meteor.frames.clear();
    meteor.track.clear();
    meteor.thumbnail.clear();
}

// A chain is strong when it is a real multi-fragment track with a valid span.
struct Strength {
    // `strong` outranks `span`: the span, in the unit of the point times, only decides between two
    // chains that are equally strong or equally weak.
    bool strong;
    double span;
};

// Takes the front point as the oldest. No points, a negative span or one that is not finite give a
// weak chain of span 0, so the comparisons below never meet a value that is not a number. Two
// fragments, a first point at 10.0 and a last time of 12.5 give a strong chain of span 2.5, unless
// it is ambiguous.
Strength StrengthOf(const Chain& chain) {
    if (!chain.points.empty()) {
        const double span = chain.lastTime - chain.points.front().time;
        if (std::isfinite(span) && span >= 0)
            return {!chain.ambiguous && chain.fragments.size() >= 2, span};
    }
    return {false, 0};
}

// Weaker by strength, then by span.
bool WeakerTrack(const Strength& a, const Strength& b) {
    // A strong chain of span 0.5 thus beats a weak one of span 9.
    return (!a.strong && b.strong) || (a.strong == b.strong && a.span < b.span);
}

// Orders waiting groups for release under pressure. Between equal tracks the smaller
// `pendingSince` counts as weaker, so the group that began waiting first leaves first.
bool WeakerGroup(const Chain& a, const Chain& b) {
    const Strength sa = StrengthOf(a);
    const Strength sb = StrengthOf(b);
    if (WeakerTrack(sa, sb)) return true;
    return sa.strong == sb.strong && sa.span == sb.span && a.pendingSince < b.pendingSince;
}

}  // namespace

// Reads the meteor, so it has to be called before the meteor is moved out or discarded. `verdict`
// may be null when the chain was not evaluated.
void Detector::DebugCandidate(std::string_view stage, std::string_view decision,
                              std::string_view reason, const PendingCandidate& candidate,
                              int32_t chainId, const MotionChainDecision* verdict) const {
    if (DebugEnabled() && candidate.meteor)
        DebugDecision(stage, candidate.objectId, decision, reason, *candidate.meteor,
                      candidate.displacement, candidate.bboxDiagonal, candidate.deviation,
                      candidate.regionCount, chainId, verdict);
}

// Looks in both lists because an object may already have been retired when its chain is judged. An
// id found in neither is ignored, which happens once a later DeleteOldObjects call has cleared the
// removed ones.
void Detector::SetDecisionCodeOf(int32_t objectId, Object::Decision code) {
    for (const auto* list : {&tracking.objects, &tracking.removedObjects})
        for (const auto& object : *list)
            if (object->id == objectId) object->decisionCode = code;
}

// Counts afresh on each call, so there is no separate counter to keep in step when groups fill or
// empty.
size_t Detector::PendingChainCount() const {
    return static_cast<size_t>(
        std::count_if(tracking.motionChains.begin(), tracking.motionChains.end(),
                      [](const Chain& chain) { return !chain.pending.empty(); }));
}

// Returns false only when the pending window is off, and the candidate is then untouched and still
// the caller's to handle. True means it was dealt with here: queued, released, rejected or
// dropped.
bool Detector::StagePendingCandidate(int32_t chainId, PendingCandidate&& candidate) {
    if (PendingTimeLimit(options) <= 0) return false;
    Tracking::MotionChain* chain = FindMotionChain(chainId);
    if (!chain || chain->ambiguous) {
        // Nothing to wait for: no chain to settle, or one that cannot be judged.
        if (candidate.meteor) {
            DebugCandidate("pending_stage", "accept",
                           chain ? "pending_ambiguous_release" : "pending_missing_chain_release",
                           candidate, chainId, nullptr);
            tracking.readyMeteors.push_back(std::move(candidate.meteor));
        }
        return true;
    }
    // A duration rejection passes on from the provisional predecessor, one link back. It is stored
    // on this chain, so later candidates are refused without consulting the link.
    if (const Tracking::MotionChain* predecessor = FindMotionChain(chain->provisionalPredecessor))
        if (predecessor->durationRejected) chain->durationRejected = true;
    if (chain->durationRejected) {
        SetDecisionCodeOf(candidate.objectId, Object::ChainOverDuration);
        if (candidate.meteor) {
            DebugCandidate("pending_stage", "reject", "chain_duration_pending", candidate, chainId,
                           nullptr);
            Discard(*candidate.meteor);
        }
        return true;
    }
    // Still true when there was no room, because EnsurePendingCapacity has by then released or
    // discarded the candidate itself.
    if (!EnsurePendingCapacity(*chain, candidate)) return true;
    // Set by the first member of a group only, and therefore before the push below makes `pending`
    // non-empty.
    if (chain->pending.empty())
        chain->pendingSince = candidate.meteor ? candidate.meteor->eventTime : scene.time;
    DebugCandidate("pending_stage", "pending", "pending", candidate, chainId, nullptr);
    // Has to precede the move: afterwards `candidate` no longer holds the meteor whose frames are
    // counted.
    AddPendingFrameRefs(candidate);
    chain->pending.push_back(std::move(candidate));
    ++chain->stagedCount;
    ++tracking.stagedTotal;
    // Goes down again when the group is released or rejected, unlike the two staged counts above,
    // which are running totals there.
    ++tracking.pendingMeteors;
    return true;
}

// Tests the caps as if the candidate had already been staged, without changing anything.
bool Detector::PendingCapsHold(const Tracking::MotionChain& chain,
                               const PendingCandidate& candidate) const {
    const tw::motion::PendingCaps caps = tw::motion::PendingCapsOf(options);
    // A chain without a group would add one. With a cap of 4 and 4 groups waiting, a new group
    // makes 5 and fails, while a candidate for one of the 4 passes this test.
    const size_t chains = PendingChainCount() + (chain.pending.empty() ? 1 : 0);
    // Only frames not yet referenced count as new: with 90 held, a candidate of 20 frames that
    // shares 15 of them brings the total to 95.
    return chains <= caps.chains && tracking.pendingMeteors + 1 <= caps.meteors &&
           tracking.pendingFrameRefs.size() + CandidateNewPendingFrameRefs(candidate) <=
               caps.frameRefs;
}

// Disposes of a candidate that cannot wait. The duration rule comes first, so overflow does not
// let through a meteor whose chain is already too long. Otherwise a candidate whose chain has no
// waiting group is released early, and one whose chain has a group is discarded while the group
// stays.
void Detector::RefuseCandidate(Tracking::MotionChain& chain, PendingCandidate& candidate) {
    if (RejectCandidateIfChainDurationOver(chain, candidate)) return;
    if (chain.pending.empty()) {
        DebugCandidate("pending_capacity", "accept", "pending_overflow_release", candidate,
                       chain.id, nullptr);
        if (candidate.meteor) tracking.readyMeteors.push_back(std::move(candidate.meteor));
        ++tracking.overflowReleasedTotal;
    } else {
        DebugCandidate("pending_capacity", "reject", "pending_overflow_dropped", candidate,
                       chain.id, nullptr);
        if (candidate.meteor) Discard(*candidate.meteor);
    }
}

// Returns true when the candidate may be staged and false when RefuseCandidate has already
// disposed of it. Groups of other chains may be emptied on the way, even if the result is false.
// No chain is erased, so the reference to `chain` stays valid.
bool Detector::EnsurePendingCapacity(Tracking::MotionChain& chain, PendingCandidate& candidate) {
    if (PendingCapsHold(chain, candidate)) return true;

    const tw::motion::PendingCaps caps = tw::motion::PendingCapsOf(options);
    const auto frameRefs = [&] { return tracking.pendingFrameRefs.size(); };
    // More distinct frames than the cap can never fit, whichever groups leave. Testing this first
    // spares the other groups from being released for nothing.
    if (CandidatePendingFrameRefs(candidate) > caps.frameRefs) {
        spdlog::warn(
            "Builtin pending incoming candidate exceeds frame cap chain={} existing_candidates={} "
            "frame_refs={}/{} estimated_bytes={}",
            chain.id, chain.pending.size(), frameRefs(), caps.frameRefs,
            EstimatePendingFrameBytes());
        RefuseCandidate(chain, candidate);
        return false;
    }
    // A chain's own group does not make way for its newcomer, and neither do the groups of other
    // chains; the newcomer is refused.
    if (!chain.pending.empty()) {
        spdlog::warn(
            "Builtin pending overflow dropping same-chain candidate chain={} "
            "existing_candidates={} "
            "chains={}/{} meteors={}/{} frame_refs={}/{} estimated_bytes={}",
            chain.id, chain.pending.size(), PendingChainCount(), caps.chains,
            tracking.pendingMeteors, caps.meteors, frameRefs(), caps.frameRefs,
            EstimatePendingFrameBytes());
        RefuseCandidate(chain, candidate);
        return false;
    }

    // Make room by letting the weakest waiting group go, unless the incoming
    // chain is weaker still.
    for (;;) {
        // The incoming chain has no group at this point, so it cannot pick itself. Each pass
        // empties one group, so the loop ends at the latest when none is left.
        Tracking::MotionChain* weakest = nullptr;
        for (auto& other : tracking.motionChains)
            if (!other.pending.empty() && (!weakest || WeakerGroup(other, *weakest)))
                weakest = &other;
        // Nothing is left to release and the caps still fail, as they would with a meteor cap of
        // 0.
        if (!weakest) {
            spdlog::warn(
                "Builtin pending candidate alone exceeds caps chain={} chains={}/{} meteors={}/{} "
                "frame_refs={}/{} estimated_bytes={}",
                chain.id, PendingChainCount(), caps.chains, tracking.pendingMeteors, caps.meteors,
                frameRefs(), caps.frameRefs, EstimatePendingFrameBytes());
            RefuseCandidate(chain, candidate);
            return false;
        }
        // The comparison is strict: on equal strength and span the incoming chain wins and the
        // waiting group leaves.
        if (WeakerTrack(StrengthOf(chain), StrengthOf(*weakest))) {
            spdlog::warn(
                "Builtin pending overflow releasing weaker incoming chain={} chains={}/{} "
                "meteors={}/{} "
                "frame_refs={}/{} estimated_bytes={}",
                chain.id, PendingChainCount(), caps.chains, tracking.pendingMeteors, caps.meteors,
                frameRefs(), caps.frameRefs, EstimatePendingFrameBytes());
            RefuseCandidate(chain, candidate);
            return false;
        }
        spdlog::warn(
            "Builtin pending overflow chain={} candidates={} chains={}/{} meteors={}/{} "
            "frame_refs={}/{} "
            "estimated_bytes={}",
            weakest->id, weakest->pending.size(), PendingChainCount(), caps.chains,
            tracking.pendingMeteors, caps.meteors, frameRefs(), caps.frameRefs,
            EstimatePendingFrameBytes());
        // A group that has to leave early is still judged on duration: a chain over the limit is
        // rejected, and the others are released before their idle time is up. Shape is not
        // considered here.
        const MotionChainDecision verdict =
            EvaluateMotionChain(weakest->id, options.MaxDeviationRatio);
        if (verdict.durationApplies && verdict.durationExceeded) {
            weakest->durationRejected = true;
            RejectPendingGroup(*weakest, "chain_duration_pending", true);
        } else {
            ReleasePendingGroup(*weakest, "pending_overflow_release", true);
        }
        // Checked after each group, since one may not free enough: frames it shared with another
        // group stay referenced.
        if (PendingCapsHold(chain, candidate)) return true;
    }
}

// Returns true when the candidate was rejected here, so the caller must not touch it further.
// Marking the chain makes StagePendingCandidate refuse its later candidates before any capacity
// test.
bool Detector::RejectCandidateIfChainDurationOver(Tracking::MotionChain& chain,
                                                  PendingCandidate& candidate) {
    const MotionChainDecision verdict = EvaluateMotionChain(chain.id, options.MaxDeviationRatio);
    if (!(verdict.durationApplies && verdict.durationExceeded)) return false;
    chain.durationRejected = true;
    SetDecisionCodeOf(candidate.objectId, Object::ChainOverDuration);
    if (candidate.meteor) {
        DebugCandidate("pending_capacity", "reject", "chain_duration_pending", candidate, chain.id,
                       &verdict);
        Discard(*candidate.meteor);
    }
    ++chain.rejectedCount;
    ++tracking.rejectedTotal;
    return true;
}

// Each entry counts the candidates that use a frame, not the uses within one candidate. Two
// candidates sharing a frame give it a count of 2.
void Detector::AddPendingFrameRefs(const PendingCandidate& candidate) {
    for (const void* key : DistinctFrameKeys(candidate)) ++tracking.pendingFrameRefs[key];
}

void Detector::RemovePendingFrameRefs(const PendingCandidate& candidate) {
    for (const void* key : DistinctFrameKeys(candidate)) {
        const auto found = tracking.pendingFrameRefs.find(key);
        // Entries are erased at zero because the caps are tested against the size of the map,
        // which has to equal the number of distinct frames still held.
        if (found != tracking.pendingFrameRefs.end() && --found->second == 0)
            tracking.pendingFrameRefs.erase(found);
    }
}

// Counts all distinct frames of the candidate, shared or not; this is the figure that decides
// whether it could fit at all.
uint64_t Detector::CandidatePendingFrameRefs(const PendingCandidate& candidate) const {
    return DistinctFrameKeys(candidate).size();
}

// Counts only the frames that staging would add to the map.
uint64_t Detector::CandidateNewPendingFrameRefs(const PendingCandidate& candidate) const {
    const auto keys = DistinctFrameKeys(candidate);
    return static_cast<uint64_t>(std::count_if(keys.begin(), keys.end(), [&](const void* key) {
        return !tracking.pendingFrameRefs.contains(key);
    }));
}

// Walks all waiting meteors, so it costs time on each call; here it only supplies a figure for the
// overflow warnings. Height times stride is added for the grey picture and, if present, the colour
// one: 1080 rows with a stride of 1920 give 2,073,600 bytes.
uint64_t Detector::EstimatePendingFrameBytes() const {
    std::unordered_set<const void*> seen;
    uint64_t bytes = 0;
    for (const auto& chain : tracking.motionChains)
        for (const auto& candidate : chain.pending) {
            if (!candidate.meteor) continue;
            for (const auto& frame : candidate.meteor->frames) {
                if (!seen.insert(FrameKey(*frame)).second) continue;
                bytes += static_cast<uint64_t>(frame->gray.height) *
                         static_cast<uint64_t>(frame->gray.stride);
                if (frame->color)
                    bytes += static_cast<uint64_t>(frame->color->height) *
                             static_cast<uint64_t>(frame->color->stride);
            }
        }
    return bytes;
}

// Moves the group's meteors to `readyMeteors` in the order they were staged and empties the group;
// the chain itself stays. `overflow` only selects which counters rise.
void Detector::ReleasePendingGroup(Tracking::MotionChain& chain, std::string_view reason,
                                   bool overflow) {
    // The verdict only fills the diagnostics rows.
    const MotionChainDecision verdict =
        DebugEnabled() ? EvaluateMotionChain(chain.id, options.MaxDeviationRatio)
                       : MotionChainDecision();
    for (auto& candidate : chain.pending) {
        if (!candidate.meteor) continue;
        DebugCandidate("pending_resolve", "accept", reason, candidate, chain.id, &verdict);
        // Must run before the move: without its meteor the candidate yields no keys, and its
        // frames would stay counted against the cap.
        RemovePendingFrameRefs(candidate);
        tracking.readyMeteors.push_back(std::move(candidate.meteor));
        if (overflow) {
            ++chain.overflowReleasedCount;
            ++tracking.overflowReleasedTotal;
        } else {
            ++chain.releasedCount;
            ++tracking.releasedTotal;
        }
        --tracking.pendingMeteors;
    }
    chain.pending.clear();
    chain.pendingSince = 0;
}

// Discards the whole group. `duration` selects the decision code but does not mark the chain;
// callers that reject for duration set `durationRejected` themselves. After a shape rejection the
// chain stays unmarked, so later candidates can still be staged.
void Detector::RejectPendingGroup(Tracking::MotionChain& chain, std::string_view reason,
                                  bool duration) {
    const MotionChainDecision verdict =
        DebugEnabled() ? EvaluateMotionChain(chain.id, options.MaxDeviationRatio)
                       : MotionChainDecision();
    for (auto& candidate : chain.pending) {
        if (!candidate.meteor) continue;
        SetDecisionCodeOf(candidate.objectId,
                          duration ? Object::ChainOverDuration : Object::ChainRefused);
        DebugCandidate("pending_resolve", "reject", reason, candidate, chain.id, &verdict);
        // Comes before Discard, which clears the frames the keys are made from.
        RemovePendingFrameRefs(candidate);
        Discard(*candidate.meteor);
        ++chain.rejectedCount;
        ++tracking.rejectedTotal;
        --tracking.pendingMeteors;
    }
    chain.pending.clear();
    chain.pendingSince = 0;
}

// Reassembly runs first, so the groups are judged on the chains as it leaves them. With the window
// off nothing is staged and only the statistics are written.
void Detector::ResolvePendingChains(double time, bool flush) {
    const double window = PendingTimeLimit(options);
    if (window > 0) {
        ReassemblePendingInsectChains(time, flush, window);
        for (auto& chain : tracking.motionChains) {
            if (!chain.pending.empty()) ResolvePendingGroup(chain, time, flush, window);
        }
    }
    DebugPendingStats("frame");
}

// The order of the tests decides the outcome. An ambiguous chain is released unjudged; then
// duration and shape can reject at once, without waiting for the chain to go idle; only a group
// that passes both can be flushed or wait for its time.
void Detector::ResolvePendingGroup(Tracking::MotionChain& chain, double time, bool flush,
                                   double window) {
    if (chain.ambiguous) {
        ReleasePendingGroup(chain, "pending_ambiguous_release", false);
        return;
    }
    const MotionChainDecision verdict = EvaluateMotionChain(chain.id, options.MaxDeviationRatio);
    if (verdict.durationApplies && verdict.durationExceeded) {
        chain.durationRejected = true;
        RejectPendingGroup(chain, "chain_duration_pending", true);
        return;
    }
    if (verdict.shapeEvaluated && verdict.reject) {
        RejectPendingGroup(chain, "chain_shape_pending", false);
        return;
    }
    // Comes after the rejections, so a flush does not let a refused chain through, but before the
    // link and idle tests, which would only hold the group back.
    if (flush) {
        ReleasePendingGroup(chain, "released_after_idle", false);
        return;
    }
    // A provisional link may still join this chain to another: wait for it.
    const auto& chains = tracking.motionChains;
    if (chain.provisionalPredecessor >= 0 ||
        std::any_of(chains.begin(), chains.end(),
                    [&](const Chain& other) { return other.provisionalPredecessor == chain.id; }))
        return;
    // Counted from the chain's last time, not from `pendingSince`, so a chain that is still being
    // extended keeps its group waiting. With a window of 5 and a last time of 100, the group waits
    // at 104 and leaves at 105; at 90 the difference is -10, so the clock has gone back and the
    // group leaves at once.
    const double idle = time - chain.lastTime;
    if (!std::isfinite(idle) || idle < 0)
        ReleasePendingGroup(chain, "pending_time_reset_release", false);
    else if (idle >= window)
        ReleasePendingGroup(chain, "released_after_idle", false);
}

}  // namespace Simd::Motion
