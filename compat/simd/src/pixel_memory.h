// Where the image layer's pixel and encoded buffers come from: mimalloc,
// except in a sanitized build (TW_SANITIZED), whose checks see the C
// library's allocator only. A buffer mimalloc frees on one thread and hands
// out again on another looks to ThreadSanitizer like memory two threads
// share without synchronising, and AddressSanitizer cannot see a write past
// the end of a mimalloc buffer. Every buffer of the layer is freed through
// PixelFree, whichever allocator made it.
#pragma once

#include <mimalloc.h>

#include <cstddef>
#include <cstdlib>

namespace Simd::Detail {

inline void* PixelMalloc(std::size_t size) {
#ifdef TW_SANITIZED
    return std::malloc(size);
#else
    return mi_malloc(size);
#endif
}

// Null when the memory cannot be had; `align` is a power of two.
inline void* PixelMallocAligned(std::size_t size, std::size_t align) {
#ifdef TW_SANITIZED
    void* memory = nullptr;
    return posix_memalign(&memory, align, size) == 0 ? memory : nullptr;
#else
    return mi_malloc_aligned(size, align);
#endif
}

inline void* PixelRealloc(void* memory, std::size_t size) {
#ifdef TW_SANITIZED
    return std::realloc(memory, size);
#else
    return mi_realloc(memory, size);
#endif
}

inline void PixelFree(void* memory) {
#ifdef TW_SANITIZED
    std::free(memory);
#else
    mi_free(memory);
#endif
}

}  // namespace Simd::Detail
