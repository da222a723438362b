/*
 * Keeps a table of counted images by address, each with its size and a weak pointer that shows
 * when it is gone. Admit and Force share Count, which sweeps out the dead entries, gathers the
 * meteor's new images and enters them only once the limit is passed or overridden.
 */
#include "kept_frame_budget.h"

#include <utility>
#include <vector>

#include "cam.h"

bool KeptFrameBudget::Admit(const Simd::Motion::Meteor& meteor) {
    return Count(meteor, false);
}

void KeptFrameBudget::Force(const Simd::Motion::Meteor& meteor) {
    Count(meteor, true);
}

bool KeptFrameBudget::Count(const Simd::Motion::Meteor& meteor, bool force) {
    // Must come first: a new image can reuse a freed one's address and would pass for counted.
    Sweep();
    std::vector<std::pair<const void*, Counted>> fresh;
    std::uint64_t added = 0;
    const auto count = [&](const void* block, std::shared_ptr<const void> holder,
                           std::uint64_t size) {
        if (counted_.count(block) != 0) return;
        for (const auto& seen : fresh) {
            // Two frames from one bundle add its bytes once.
            if (seen.first == block) return;
        }
        fresh.push_back({block, Counted{std::move(holder), size}});
        added += size;
    };
    for (const auto& frame : meteor.frames) {
        if (!frame || frame->spilled) continue;
        if (frame->bundle) {
            count(frame->bundle.get(), frame->bundle, BundleBytes(*frame->bundle));
        } else {
            count(frame.get(), frame, ImageBytes(frame->gray));
        }
        if (frame->color) count(frame->color.get(), frame->color, ImageBytes(*frame->color));
    }
    // With 250 of 256 MiB held, 6 new ones still fit and 7 are refused, leaving the table
    // unchanged.
    if (!force && bytes_ + added > max_bytes_) return false;
    bytes_ += added;
    for (auto& [block, counted] : fresh) counted_.emplace(block, std::move(counted));
    return true;
}

bool KeptFrameBudget::Holds(const Simd::Motion::twFrame& frame) const {
    const void* block = frame.bundle ? static_cast<const void*>(frame.bundle.get())
                                     : static_cast<const void*>(&frame);
    const auto it = counted_.find(block);
    // Sweeping happens only in Count, so an entry found here may have expired since.
    return it != counted_.end() && !it->second.holder.expired();
}

void KeptFrameBudget::Sweep() {
    for (auto it = counted_.begin(); it != counted_.end();) {
        if (it->second.holder.expired()) {
            // The stored size is used because the image can no longer be measured.
            bytes_ -= it->second.bytes;
            it = counted_.erase(it);
        } else {
            ++it;
        }
    }
}
