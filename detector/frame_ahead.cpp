/*
 * Runs frames through a ring of slots, with three running counts deciding who may touch which
 * slot. Frame n lives in slot n % slots_.size(), and completed_ <= differenced_ <= submitted_ <=
 * completed_ + slots_.size() holds between steps. The caller fills a slot and raises submitted_,
 * the helper makes the difference and raises differenced_, and the caller then segments, completes
 * and empties the slot and raises completed_. Raising the first two counts under mutex_ hands the
 * slot over, so its contents need no lock of their own.
 */
#include "frame_ahead.h"

#include <algorithm>
#include <utility>

namespace Simd::Motion {

// The helper starts inside the initialiser list and uses the slots, mutex and counts at once, so
// helper_ has to stay the last member declared.
FrameAheadDetector::FrameAheadDetector(Detector& detector, size_t depth, Completed completed)
    : detector_(detector),
      completed_callback_(std::move(completed)),
      slots_(std::max<size_t>(depth, 2)),
      helper_([this] { Help(); }) {}

void FrameAheadDetector::Deliver(double time, Meteors meteors, Meteors& out) {
    if (completed_callback_) {
        completed_callback_(time, std::move(meteors));
        return;
    }
    for (auto& meteor : meteors) out.push_back(std::move(meteor));
}

FrameAheadDetector::~FrameAheadDetector() {
    Stop();
}

void FrameAheadDetector::Stop() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    if (helper_.joinable()) helper_.join();
}

void FrameAheadDetector::Help() {
    for (uint64_t n = 0;; ++n) {
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stop_ || submitted_ > n; });
            if (stop_) return;
        }
        Slot& slot = slots_[n % slots_.size()];
        try {
            detector_.EstimateDifference(slot.work, nullptr);
        } catch (...) {
            // The frame still counts as differenced below, so the caller does not wait for it
            // forever and finds the failure in the slot.
            slot.failure = std::current_exception();
        }
        {
            std::lock_guard lock(mutex_);
            differenced_ = n + 1;
        }
        changed_.notify_all();
    }
}

bool FrameAheadDetector::CompleteOldest(Meteors& out, bool wait) {
    const uint64_t n = completed_;
    {
        std::unique_lock lock(mutex_);
        // With nothing in flight a wait would not end, as no count would move.
        if (n == submitted_ || (!wait && differenced_ <= n)) return false;
        changed_.wait(lock, [&] { return differenced_ > n; });
    }
    Slot& slot = slots_[n % slots_.size()];
    std::exception_ptr failure = std::exchange(slot.failure, nullptr);
    const double time = slot.work.time;
    Meteors meteors;
    if (!failure) {
        try {
            detector_.PerformSegmentation(slot.work);
            meteors = detector_.CompleteFrame(slot.work, nullptr);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    slot.work.frame.reset();
    slot.work.regions.clear();
    // Counted before the rethrow and before Deliver, whose callback may throw, so that a failed
    // frame is not completed a second time.
    completed_ = n + 1;
    if (failure) {
        // What earlier frames of this call found is not lost with the throw.
        for (auto& meteor : out) carried_.push_back(std::move(meteor));
        out.clear();
        std::rethrow_exception(failure);
    }
    Deliver(time, std::move(meteors), out);
    return true;
}

FrameAheadDetector::Meteors FrameAheadDetector::NextFrame(FramePtr frame, double time) {
    Meteors result = std::exchange(carried_, {});
    if (detector_.NeedsCalibration(frame)) {
        // Calibration rebuilds what every stage uses: nothing may be in flight.
        while (CompleteOldest(result, true)) {
        }
        Deliver(time, detector_.NextFrame(frame, time, nullptr, nullptr), result);
        return result;
    }
    // With 3 slots, 5 frames handed in and 2 completed, the ring is full: frame 2 is completed
    // first, and frame 5 then takes its slot, 5 % 3 = 2.
    if (submitted_ - completed_ == slots_.size()) CompleteOldest(result, true);
    Slot& slot = slots_[submitted_ % slots_.size()];
    slot.work.frame = std::move(frame);
    slot.work.time = time;
    {
        std::lock_guard lock(mutex_);
        ++submitted_;
    }
    changed_.notify_all();
    while (CompleteOldest(result, false)) {
    }
    return result;
}

FrameAheadDetector::Meteors FrameAheadDetector::Drain() {
    Meteors result = std::exchange(carried_, {});
    while (CompleteOldest(result, true)) {
    }
    return result;
}

void FrameAheadDetector::Discard() {
    {
        // The helper may be inside a frame; it finishes what was handed in.
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return differenced_ == submitted_; });
    }
    for (uint64_t n = completed_; n < submitted_; ++n) {
        Slot& slot = slots_[n % slots_.size()];
        slot.work.frame.reset();
        slot.work.regions.clear();
        slot.failure = nullptr;
    }
    completed_ = submitted_;
    carried_.clear();
}

size_t FrameAheadDetector::InFlight() const {
    return static_cast<size_t>(submitted_ - completed_);
}

}  // namespace Simd::Motion
