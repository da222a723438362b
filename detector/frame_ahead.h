// One detector driven on more than one core, with exactly the results of
// the detector driven alone. The stages that depend only on a frame and the
// frame before it (difference, segmentation) run a few frames ahead, on
// helper threads of this object, of the stages that carry state from frame
// to frame (tracking, chains, the meteor decision), which run on the
// caller's thread. Every stage still sees the frames one after the other
// and in order, so each gives what it gives in Detector::NextFrame.
//
// Threading: one caller thread drives the object and, while frames are in
// flight, nothing else touches the detector; between calls the helpers may
// still be working on frames handed in. Drain before reading or changing
// the detector from the caller; Discard before Clear.
// A meteor comes out a few calls later than NextFrame would return it, in
// the same order. Frames of a new size are taken one at a time (the
// detector recalibrates with nothing in flight).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "detector.h"

namespace Simd::Motion {

class FrameAheadDetector {
  public:
    using Meteors = Detector::Meteors;
    using FramePtr = Detector::FramePtr;

    // Which thread makes what: the difference on a helper and segmentation
    // with the rest on the caller's; both on one helper; or each on a
    // helper of its own.
    enum class Layout { DifferenceAhead, FrontAhead, TwoHelpers };

    // `detector` must outlive this object; `depth` (at least 2) frames may
    // be in flight at once. Starts the helper threads; throws
    // std::system_error when a thread cannot be started.
    FrameAheadDetector(Detector& detector, Layout layout, size_t depth);
    // Waits for the helpers' current work; frames not completed are dropped
    // (Drain first to keep them).
    ~FrameAheadDetector();
    FrameAheadDetector(const FrameAheadDetector&) = delete;
    FrameAheadDetector& operator=(const FrameAheadDetector&) = delete;

    // Hands in the next frame with its time (Detector::NextFrame's
    // arguments, without metadata). Returns the meteors of the frames
    // completed by this call, in the order the detector returns them. A
    // stage's exception comes out of the call that completes its frame,
    // with that frame dropped as NextFrame would leave it; meteors of
    // earlier frames of the same call come with the next call.
    Meteors NextFrame(FramePtr frame, double time);
    // Completes every frame handed in; their meteors, with any not yet
    // returned, in order. Throws as NextFrame.
    Meteors Drain();
    // Drops the frames handed in and not completed, once the helpers are
    // done with them, and the meteors kept; for Detector::Clear.
    void Discard();
    // Frames handed in and not completed.
    size_t InFlight();

  private:
    static constexpr int kDifference = 0;
    static constexpr int kSegmentation = 1;
    static constexpr int kStages = 2;

    struct Slot {
        Detector::FrameWork work;
        // The stage that threw, with its exception; the frame's later
        // stages are skipped.
        std::exception_ptr failure;
    };

    // A helper's loop: stages first..last of every frame in turn.
    void Help(int first, int last);
    // Stage `stage` of frame `n`, unless an earlier stage failed.
    void RunStage(int stage, uint64_t n);
    // Runs the caller's stages of the oldest frame in flight and completes
    // it into `out`; without `wait`, only when its helper stages are done.
    // False when nothing was completed.
    bool CompleteOldest(Meteors& out, bool wait);
    // Waits (holding `lock`) until stage `stage` may take frame `n`.
    void WaitForStage(std::unique_lock<std::mutex>& lock, int stage, uint64_t n);
    bool StageReady(int stage, uint64_t n) const;
    void Stop();

    Detector& detector_;
    std::vector<Slot> slots_;
    // Stages [0, callerFirst_) run on helpers, the rest on the caller.
    int callerFirst_ = kStages;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Frames handed in, through each stage, completed; all under mutex_.
    uint64_t submitted_ = 0;
    uint64_t done_[kStages] = {0, 0};
    uint64_t completed_ = 0;
    bool stop_ = false;
    Meteors carried_;
    std::vector<std::thread> helpers_;
};

}  // namespace Simd::Motion
