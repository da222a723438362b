#pragma once
// The file formats behind SimdImageSaveToMemory and SimdImageLoadFromMemory.
// Encoders take any of the five pixel formats and return a buffer for
// SimdFree (null on failure). Decoders fill an ImageBuffer (freed by the
// caller with SimdFree) and return false, with the buffer empty, on any
// fault in the data.

#include <cstddef>
#include <cstdint>

#include "Simd/Types.h"
#include "image_buffer.h"

namespace Simd::Detail {

// `type` is one of the four PGM and PPM types.
uint8_t* EncodePnm(const uint8_t* src, size_t stride, size_t width, size_t height,
                   SimdPixelFormatType format, SimdImageFileType type, size_t* size);
uint8_t* EncodePng(const uint8_t* src, size_t stride, size_t width, size_t height,
                   SimdPixelFormatType format, int quality, size_t* size);
uint8_t* EncodeJpeg(const uint8_t* src, size_t stride, size_t width, size_t height,
                    SimdPixelFormatType format, int quality, size_t* size);

// PGM gives Gray8, PPM Rgb24.
bool DecodePnm(const uint8_t* data, size_t size, ImageBuffer& image);
// Grey gives Gray8, colour Rgb24, anything with transparency Rgba32.
bool DecodePng(const uint8_t* data, size_t size, ImageBuffer& image);
// JPEG decodes straight into `wanted` (None: Gray8 for grey, else Rgb24), which
// spares a grey request the colour work.
bool DecodeJpeg(const uint8_t* data, size_t size, SimdPixelFormatType wanted, ImageBuffer& image);

// The size a header declares, its pixels not decoded; false when the bytes
// hold no such header (or, for JPEG, one libjpeg refuses).
bool ReadPnmSize(const uint8_t* data, size_t size, size_t& width, size_t& height);
bool ReadPngSize(const uint8_t* data, size_t size, size_t& width, size_t& height);
bool ReadJpegSize(const uint8_t* data, size_t size, size_t& width, size_t& height);

}  // namespace Simd::Detail
