#include "kept_frame_budget.h"

#include <vector>

#include "cam.h"

bool KeptFrameBudget::Admit(const Simd::Motion::Meteor& meteor) {
    std::vector<const void*> fresh;
    std::uint64_t added = 0;
    const auto count = [&](const void* block, std::uint64_t size) {
        if (counted_.count(block) != 0) return;
        for (const void* seen : fresh) {
            if (seen == block) return;
        }
        fresh.push_back(block);
        added += size;
    };
    for (const auto& frame : meteor.frames) {
        if (!frame) continue;
        if (frame->bundle) {
            count(frame->bundle.get(), BundleBytes(*frame->bundle));
        } else {
            count(frame.get(), ImageBytes(frame->gray));
        }
        if (frame->color) count(frame->color.get(), ImageBytes(*frame->color));
    }
    if (bytes_ + added > max_bytes_) return false;
    bytes_ += added;
    counted_.insert(fresh.begin(), fresh.end());
    return true;
}

bool KeptFrameBudget::Holds(const Simd::Motion::twFrame& frame) const {
    const void* block = frame.bundle ? static_cast<const void*>(frame.bundle.get())
                                     : static_cast<const void*>(&frame);
    return counted_.count(block) != 0;
}
