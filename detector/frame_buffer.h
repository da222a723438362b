// The detector's most recent frames, oldest first. A ring over a vector: once
// it has grown to its working size, adding and dropping a frame per step never
// touches the heap.
#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <vector>

#include "meteor.h"

namespace Simd::Motion {

// Element i, counted from the oldest, sits at slots[(head + i) % slots.size()]: with 8 slots and
// head 6, element 3 is in slot 1. Slots outside the live range hold null pointers.
class FrameBuffer {
  public:
    using FramePtr = std::shared_ptr<twFrame>;

    // Keeps a position rather than an address, so growth in push_back does not invalidate it,
    // while each pop_front makes it refer to the next newer frame.
    class const_iterator {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = FramePtr;
        using difference_type = std::ptrdiff_t;
        using pointer = const FramePtr*;
        using reference = const FramePtr&;

        const_iterator() = default;
        const_iterator(const FrameBuffer* owner, size_t index) : owner(owner), index(index) {}
        const FramePtr& operator*() const { return (*owner)[index]; }
        const_iterator& operator++() {
            ++index;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++index;
            return before;
        }
        // Compares positions without their owners, so the result means something only for
        // iterators of the same buffer.
        bool operator==(const const_iterator& other) const { return index == other.index; }

      private:
        const FrameBuffer* owner = nullptr;
        size_t index = 0;
    };

    size_t size() const { return count; }
    bool empty() const { return count == 0; }
    // i must be below count; before the first push_back there are no slots and the modulo would
    // divide by zero.
    const FramePtr& operator[](size_t i) const { return slots[(head + i) % slots.size()]; }
    const FramePtr& front() const { return (*this)[0]; }
    const FramePtr& back() const { return (*this)[count - 1]; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, count}; }

    void push_back(FramePtr frame);
    void pop_front();
    void clear();

  private:
    std::vector<FramePtr> slots;
    size_t head = 0;
    size_t count = 0;
};

}  // namespace Simd::Motion
