#include "meteor_frame_stack.h"

#include <algorithm>

#include "pipeline/event_output/event_consumer.h"

GuiImage StackFinishedMeteorFrames(
    const Simd::Motion::Meteor& meteor,
    const std::vector<std::shared_ptr<Simd::Motion::Meteor>>& finished, std::mutex& finished_mtx) {
    // Only the list of frame handles is taken under the lock; the images
    // behind a published meteor's frames no longer change, so the stacking
    // itself does not hold the consumer up.
    Simd::Motion::Meteor kept;
    {
        std::lock_guard lock(finished_mtx);
        const bool published =
            std::any_of(finished.begin(), finished.end(),
                        [&meteor](const auto& entry) { return entry.get() == &meteor; });
        if (!published) return {};
        kept.frames = meteor.frames;
    }
    const Simd::View<Simd::MiAllocator> stack = StackMeteorFrames(kept);
    return WrapCopiedGuiImage(stack.data, static_cast<int>(stack.stride),
                              static_cast<int>(stack.width), static_cast<int>(stack.height),
                              stack.format);
}
