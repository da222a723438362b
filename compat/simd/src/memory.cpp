/*
 * Sets the row alignment and pixel sizes that the layer's images are built on, and allocates and
 * releases its memory. Image allocation first passes the decode limit, then pads each row to the
 * alignment. Pixel buffers and context objects have separate release calls, which must not be
 * swapped.
 */
#include "Simd/Allocator.h"
#include "Simd/ImageFile.h"
#include "Simd/Types.h"
#include "context.h"
#include "image_buffer.h"
#include "pixel_memory.h"

size_t SimdAlignment() {
    return 64;
}

size_t SimdPixelSize(SimdPixelFormatType format) {
    switch (format) {
        case SimdPixelFormatGray8:
            return 1;
        case SimdPixelFormatBgr24:
        case SimdPixelFormatRgb24:
            return 3;
        case SimdPixelFormatBgra32:
        case SimdPixelFormatRgba32:
            return 4;
        default:
            return 0;
    }
}

void SimdFree(void* buffer) {
    Simd::Detail::PixelFree(buffer);
}

void SimdRelease(void* context) {
    // The pointer must have been a Context* when it became void*; the virtual destructor then
    // destroys the derived object.
    delete static_cast<Simd::Detail::Context*>(context);
}

namespace Simd {

void* MiAllocator::Allocate(size_t size, size_t align) {
    return Simd::Detail::PixelMallocAligned(size, align);
}

void MiAllocator::Free(void* ptr) {
    Simd::Detail::PixelFree(ptr);
}

namespace Detail {

bool WithinDecodeLimit(size_t width, size_t height, SimdPixelFormatType format) {
    const size_t pixelSize = SimdPixelSize(format);
    // Bounding the width by division first keeps `width * pixelSize` below from overflowing.
    if (width == 0 || height == 0 || pixelSize == 0 || width > kMaxDecodedBytes / pixelSize ||
        SimdImageTooLarge(width, height))
        return false;
    // For example, 100 RGB pixels take 300 bytes, aligned to 320, which allows 3355443 rows.
    return height <= kMaxDecodedBytes / SimdAlign(width * pixelSize, SimdAlignment());
}

bool AllocateImage(size_t width, size_t height, SimdPixelFormatType format, ImageBuffer& image) {
    image = ImageBuffer{};
    if (!WithinDecodeLimit(width, height, format)) return false;
    const size_t stride = SimdAlign(width * SimdPixelSize(format), SimdAlignment());
    auto* pixels = static_cast<uint8_t*>(PixelMallocAligned(stride * height, SimdAlignment()));
    if (pixels == nullptr) return false;
    image = ImageBuffer{pixels, stride, width, height, format};
    return true;
}

}  // namespace Detail
}  // namespace Simd
