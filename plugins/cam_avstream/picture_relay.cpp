/*
 * Passes frames between two threads through a ring of slots under one mutex, with a single
 * condition variable that wakes whichever side waits for a free slot or for a frame.
 */
#include "picture_relay.h"

#include <algorithm>
#include <new>

extern "C" {
#include <libavutil/frame.h>
}

namespace tw::cam_avstream {

PictureRelay::PictureRelay(std::size_t slots) : slots_(std::max<std::size_t>(slots, 1)) {
    for (Slot& slot : slots_) {
        slot.frame.reset(av_frame_alloc());
        if (!slot.frame) throw std::bad_alloc();
    }
}

bool PictureRelay::Put(AVFrame& frame, bool counted) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return stopped_ || waiting_ < slots_.size(); });
    if (stopped_) return false;
    // First free slot behind the waiting ones: with 3 slots, oldest_ 2 and waiting_ 2 it is (2 +
    // 2) % 3 = 1.
    Slot& slot = slots_[(oldest_ + waiting_) % slots_.size()];
    av_frame_move_ref(slot.frame.get(), &frame);
    slot.counted = counted;
    ++waiting_;
    changed_.notify_all();
    return true;
}

void PictureRelay::Close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

bool PictureRelay::Take(AVFrame& frame, bool& counted) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return stopped_ || closed_ || waiting_ > 0; });
    // After Close the frames still waiting are handed out first and only an empty ring ends the
    // taking; Stop ends it with frames left.
    if (stopped_ || waiting_ == 0) return false;
    Slot& slot = slots_[oldest_];
    av_frame_move_ref(&frame, slot.frame.get());
    counted = slot.counted;
    oldest_ = (oldest_ + 1) % slots_.size();
    --waiting_;
    changed_.notify_all();
    return true;
}

void PictureRelay::Stop() {
    const std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
}

bool PictureRelay::Stopped() {
    const std::lock_guard lock(mutex_);
    return stopped_;
}

}  // namespace tw::cam_avstream
