#pragma once
// Aligned image memory from mimalloc.

#include <cstddef>

#include "Simd/Types.h"

namespace Simd {

struct MiAllocator {
    // Null when the memory cannot be had.
    static void* Allocate(size_t size, size_t align);
    static void Free(void* ptr);
    static size_t Alignment() { return SimdAlignment(); }
    static size_t Align(size_t size, size_t align) { return SimdAlign(size, align); }
};

}  // namespace Simd
