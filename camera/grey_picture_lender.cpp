/*
 * Every lent image sits as an owning view in one mutex-guarded list, which keeps its pixels
 * allocated until their address comes back. GiveBack and Claim both remove it through Take, so
 * only one of them can get a given image: GiveBack lets it go, Claim hands it to the caller.
 */
#include "grey_picture_lender.h"

#include <utility>

#include "detector/frame_recycling.h"

GreyPictureLender::GreyPictureLender()
    : record_{this, &GreyPictureLender::Lend, &GreyPictureLender::GiveBack} {}

std::uint8_t* GreyPictureLender::Lend(void* user, std::int32_t width, std::int32_t height,
                                      std::int32_t* out_stride) {
    if (width <= 0 || height <= 0 || out_stride == nullptr) return nullptr;
    auto& lender = *static_cast<GreyPictureLender*>(user);
    FrameView image =
        tw::motion::RecycledGray(static_cast<std::size_t>(width), static_cast<std::size_t>(height));
    if (image.data == nullptr) return nullptr;
    // Read before the move below, after which the local view may no longer hold the pointer.
    std::uint8_t* pixels = image.data;
    *out_stride = static_cast<std::int32_t>(image.stride);
    const std::lock_guard lock(lender.mutex_);
    lender.lent_.push_back(std::move(image));
    return pixels;
}

void GreyPictureLender::GiveBack(void* user, std::uint8_t* data) {
    // Freed here, outside the lock.
    const FrameView image = static_cast<GreyPictureLender*>(user)->Take(data);
}

FrameView GreyPictureLender::Take(const std::uint8_t* data) {
    const std::lock_guard lock(mutex_);
    for (auto it = lent_.begin(); it != lent_.end(); ++it) {
        // Only the address of the first pixel matches; a pointer further into an image finds
        // nothing.
        if (it->data != data) continue;
        FrameView image = std::move(*it);
        lent_.erase(it);
        return image;
    }
    return {};
}

FrameView GreyPictureLender::Claim(const std::uint8_t* data) {
    return data != nullptr ? Take(data) : FrameView();
}

std::size_t GreyPictureLender::Outstanding() {
    const std::lock_guard lock(mutex_);
    return lent_.size();
}
