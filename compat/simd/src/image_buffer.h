#pragma once
// Pixel buffers that the codecs hand out: mimalloc memory at the image
// alignment, freed with SimdFree.

#include <cstddef>
#include <cstdint>

#include "Simd/Types.h"

namespace Simd::Detail {

struct ImageBuffer {
    uint8_t* pixels = nullptr;
    size_t stride = 0;
    size_t width = 0;
    size_t height = 0;
    SimdPixelFormatType format = SimdPixelFormatNone;
};

// Largest decoded image accepted from outside data, so that a forged header
// cannot make the decoder reserve memory out of all proportion; a codec's own
// working buffers are held to the same figure.
constexpr size_t kMaxDecodedBytes = size_t{1} << 30;

// True when an image of this size and known format has at least one pixel,
// at most SimdImageMaxPixels, and, rows aligned, fits kMaxDecodedBytes.
// Decoders ask it as soon as a header declares the size, before their own
// buffers are built.
bool WithinDecodeLimit(size_t width, size_t height, SimdPixelFormatType format);

// Allocates an aligned image of a known format; false (and an empty buffer)
// for a zero size, an unknown format, more than kMaxDecodedBytes or no memory.
bool AllocateImage(size_t width, size_t height, SimdPixelFormatType format, ImageBuffer& image);

}  // namespace Simd::Detail
