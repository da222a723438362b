#include "picture_relay.h"

#include <algorithm>

namespace tw::cam_avstream {

PictureRelay::PictureRelay(std::size_t slots) : slots_(std::max<std::size_t>(slots, 1)) {}

bool PictureRelay::Put(DecodeBuffers& buffers, bool counted) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return stopped_ || waiting_ < slots_.size(); });
    if (stopped_) return false;
    Slot& slot = slots_[(oldest_ + waiting_) % slots_.size()];
    buffers.SwapOutput(slot.image);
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

bool PictureRelay::Take(DecodedPicture& picture, bool& counted) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return stopped_ || closed_ || waiting_ > 0; });
    if (stopped_ || waiting_ == 0) return false;
    const Slot& slot = slots_[oldest_];
    picture = slot.image.Picture();
    counted = slot.counted;
    return true;
}

void PictureRelay::Release() {
    const std::lock_guard lock(mutex_);
    if (waiting_ == 0) return;
    slots_[oldest_].image.HandedOver();
    oldest_ = (oldest_ + 1) % slots_.size();
    --waiting_;
    changed_.notify_all();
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
