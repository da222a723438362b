/*
 * Grows and turns the ring, releasing the buffer's hold on a dropped frame at once.
 */
#include "frame_buffer.h"

#include <utility>

namespace Simd::Motion {

void FrameBuffer::push_back(FramePtr frame) {
    if (count == slots.size()) {
        std::vector<FramePtr> grown(slots.empty() ? 8 : slots.size() * 2);
        // Unrolled so that the oldest lands at 0, because positions taken modulo the old size are
        // wrong for the new one.
        for (size_t i = 0; i < count; ++i) grown[i] = std::move(slots[(head + i) % slots.size()]);
        slots = std::move(grown);
        head = 0;
    }
    slots[(head + count) % slots.size()] = std::move(frame);
    ++count;
}

void FrameBuffer::pop_front() {
    if (count == 0) return;
    slots[head].reset();
    head = (head + 1) % slots.size();
    --count;
}

void FrameBuffer::clear() {
    while (count > 0) pop_front();
    head = 0;
}

}  // namespace Simd::Motion
