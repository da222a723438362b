#include "frame_ahead.h"

#include <algorithm>
#include <utility>

namespace Simd::Motion {

FrameAheadDetector::FrameAheadDetector(Detector& detector, Layout layout, size_t depth)
    : detector_(detector), slots_(std::max<size_t>(depth, 2)) {
    try {
        switch (layout) {
            case Layout::DifferenceAhead:
                callerFirst_ = kSegmentation;
                helpers_.emplace_back([this] { Help(kDifference, kDifference); });
                break;
            case Layout::FrontAhead:
                helpers_.emplace_back([this] { Help(kDifference, kSegmentation); });
                break;
            case Layout::TwoHelpers:
                helpers_.emplace_back([this] { Help(kDifference, kDifference); });
                helpers_.emplace_back([this] { Help(kSegmentation, kSegmentation); });
                break;
        }
    } catch (...) {
        Stop();
        throw;
    }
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
    for (auto& helper : helpers_)
        if (helper.joinable()) helper.join();
}

bool FrameAheadDetector::StageReady(int stage, uint64_t n) const {
    return (stage == 0 ? submitted_ : done_[stage - 1]) > n;
}

void FrameAheadDetector::WaitForStage(std::unique_lock<std::mutex>& lock, int stage, uint64_t n) {
    changed_.wait(lock, [&] { return stop_ || StageReady(stage, n); });
}

void FrameAheadDetector::RunStage(int stage, uint64_t n) {
    Slot& slot = slots_[n % slots_.size()];
    if (slot.failure) return;
    try {
        if (stage == kDifference)
            detector_.EstimateDifference(slot.work, nullptr);
        else
            detector_.PerformSegmentation(slot.work);
    } catch (...) {
        slot.failure = std::current_exception();
    }
}

void FrameAheadDetector::Help(int first, int last) {
    for (uint64_t n = 0;; ++n) {
        for (int stage = first; stage <= last; ++stage) {
            {
                std::unique_lock lock(mutex_);
                WaitForStage(lock, stage, n);
                if (stop_) return;
            }
            RunStage(stage, n);
            {
                std::lock_guard lock(mutex_);
                done_[stage] = n + 1;
            }
            changed_.notify_all();
        }
    }
}

bool FrameAheadDetector::CompleteOldest(Meteors& out, bool wait) {
    const uint64_t n = completed_;
    {
        std::unique_lock lock(mutex_);
        if (n == submitted_) return false;
        if (!wait && !StageReady(callerFirst_, n)) return false;
        WaitForStage(lock, callerFirst_, n);
    }
    for (int stage = callerFirst_; stage < kStages; ++stage) {
        RunStage(stage, n);
        std::lock_guard lock(mutex_);
        done_[stage] = n + 1;
    }

    Slot& slot = slots_[n % slots_.size()];
    std::exception_ptr failure = std::exchange(slot.failure, nullptr);
    Meteors meteors;
    if (!failure) {
        try {
            meteors = detector_.CompleteFrame(slot.work, nullptr);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    slot.work.frame.reset();
    slot.work.regions.clear();
    {
        std::lock_guard lock(mutex_);
        completed_ = n + 1;
    }
    changed_.notify_all();
    if (failure) {
        // What earlier frames of this call found is not lost with the throw.
        for (auto& meteor : out) carried_.push_back(std::move(meteor));
        out.clear();
        std::rethrow_exception(failure);
    }
    for (auto& meteor : meteors) out.push_back(std::move(meteor));
    return true;
}

FrameAheadDetector::Meteors FrameAheadDetector::NextFrame(FramePtr frame, double time) {
    Meteors result = std::move(carried_);
    carried_.clear();
    if (detector_.NeedsCalibration(frame)) {
        // Calibration rebuilds what every stage uses: nothing may be in flight.
        while (CompleteOldest(result, true)) {
        }
        Meteors meteors = detector_.NextFrame(frame, time, nullptr, nullptr);
        for (auto& meteor : meteors) result.push_back(std::move(meteor));
        return result;
    }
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
    Meteors result = std::move(carried_);
    carried_.clear();
    while (CompleteOldest(result, true)) {
    }
    return result;
}

void FrameAheadDetector::Discard() {
    {
        std::unique_lock lock(mutex_);
        // The helpers may be inside a frame; they finish what was handed in.
        changed_.wait(lock, [&] { return done_[callerFirst_ - 1] == submitted_; });
        for (int stage = callerFirst_; stage < kStages; ++stage) done_[stage] = submitted_;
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

size_t FrameAheadDetector::InFlight() {
    return static_cast<size_t>(submitted_ - completed_);
}

}  // namespace Simd::Motion
