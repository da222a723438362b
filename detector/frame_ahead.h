// One detector driven on two cores, with exactly the results of the
// detector driven alone. The difference, which depends only on a frame and
// the frame before it (and on its own counts, which no later stage reads),
// is made a few frames ahead on a helper thread of this object, while the
// caller's thread segments and tracks the frames whose difference is made
// (segmentation, tracking, chains, the meteor decision). Every stage still
// sees the frames one after the other and in order, so each gives what it
// gives in Detector::NextFrame.
//
// Threading: one caller thread drives the object and, while frames are in
// flight, nothing else touches the detector; between calls the helper may
// still be making the difference of frames handed in. Drain before reading
// or changing the detector from the caller; Discard before Clear. A meteor
// comes out a few calls later than NextFrame would return it, in the same
// order; a caller whose own state moves on with each frame's time takes
// every frame's meteors with that time through a Completed callback. Frames
// of a new size are taken one at a time (the detector recalibrates with
// nothing in flight).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "detector.h"

namespace Simd::Motion {

class FrameAheadDetector {
  public:
    using Meteors = Detector::Meteors;
    using FramePtr = Detector::FramePtr;
    // One frame completed: its time and the meteors the detector returned
    // for it (often none).
    using Completed = std::function<void(double time, Meteors meteors)>;

    // `detector` must outlive this object; `depth` (at least 2) frames may
    // be in flight at once. With `completed`, every frame completed goes to
    // it, in order, on the caller's thread inside NextFrame and Drain, which
    // then return no meteors; what it throws comes out of that call, the
    // frame counted as completed. Starts the helper thread; throws
    // std::system_error when it cannot be started.
    FrameAheadDetector(Detector& detector, size_t depth, Completed completed = {});
    // Waits for the helper's current frame; frames not completed are
    // dropped (Drain first to keep them).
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
    // Drops the frames handed in and not completed, once the helper is done
    // with them, and the meteors not yet returned; for Detector::Clear.
    void Discard();
    // Frames handed in and not completed.
    size_t InFlight() const;

  private:
    struct Slot {
        Detector::FrameWork work;
        // The difference's exception; the frame is not completed.
        std::exception_ptr failure;
    };

    // The helper's loop: the difference of every frame handed in, in turn.
    void Help();
    // Segments and completes the oldest frame in flight into `out`; without
    // `wait`, only when its difference is made. False when nothing was
    // completed.
    bool CompleteOldest(Meteors& out, bool wait);
    void Stop();

    // Hands a completed frame's meteors to completed_, or else into `out`.
    void Deliver(double time, Meteors meteors, Meteors& out);

    Detector& detector_;
    Completed completed_callback_;
    std::vector<Slot> slots_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Frames handed in and frames whose difference is made, under mutex_;
    // frames completed, the caller's alone.
    uint64_t submitted_ = 0;
    uint64_t differenced_ = 0;
    uint64_t completed_ = 0;
    bool stop_ = false;
    Meteors carried_;
    std::thread helper_;
};

}  // namespace Simd::Motion
