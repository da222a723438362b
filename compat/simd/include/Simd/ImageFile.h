#pragma once
// Encoding and decoding of PNG, JPEG and the text and binary PGM and PPM
// formats. Returned buffers are freed with SimdFree.

#include <cstddef>
#include <cstdint>

#include "Simd/Types.h"

// Encodes an image of any of the five pixel formats. PGM gets grey (colour is
// converted), PPM gets RGB (grey is expanded, alpha dropped), PNG keeps grey,
// RGB or RGBA, JPEG keeps grey or colour without alpha. `quality` is 1..100
// for JPEG and the zlib level 0..9 for PNG (larger values mean 9; every level
// above 0 compresses by run-length matching after the row filters); PGM and PPM
// ignore it. Returns null on failure (empty image, unknown format or type).
uint8_t* SimdImageSaveToMemory(const uint8_t* src, size_t stride, size_t width, size_t height,
                               SimdPixelFormatType format, SimdImageFileType file, int quality,
                               size_t* size);

// The type a file name's extension names, in any case: png; jpg or jpeg;
// pgm and ppm as binary. Undefined for any other name or none.
SimdImageFileType SimdImageFileTypeFromExtension(const char* path);

// SimdImageSaveToMemory into a file; an undefined type is taken from the
// extension (SimdImageFileTypeFromExtension). False on any failure.
bool SimdImageSaveToFile(const uint8_t* src, size_t stride, size_t width, size_t height,
                         SimdPixelFormatType format, SimdImageFileType file, int quality,
                         const char* path);

// The most pixels a picture may declare and still be decoded: more than any
// camera takes. A few hundred bytes can declare 16000 x 16000 pixels, which
// would take gigabytes and seconds to decode.
inline constexpr uint64_t SimdImageMaxPixels = 100000000;

// Whether a picture of this size is beyond SimdImageMaxPixels.
inline bool SimdImageTooLarge(size_t width, size_t height) {
    return height != 0 && width > SimdImageMaxPixels / height;
}

// Decodes PNG, JPEG, PGM or PPM bytes. `*format` is the wanted pixel format
// on entry (any of the five converts; None keeps the file's own: grey gives
// Gray8, colour Rgb24, colour or grey with transparency Rgba32) and the
// delivered one on return. The pixels are aligned to SimdAlignment() with a
// stride rounded up to it. Null on any failure, with the outputs untouched:
// unknown, corrupt or truncated data never yields an image, and a picture
// whose header declares more than SimdImageMaxPixels is refused before
// anything is built for it (SimdImageSizeFromMemory tells why).
uint8_t* SimdImageLoadFromMemory(const uint8_t* data, size_t size, size_t* stride, size_t* width,
                                 size_t* height, SimdPixelFormatType* format);

// The width and height that PNG, JPEG, PGM or PPM bytes declare in their
// header, read without decoding a pixel, so that a caller can refuse a
// picture too large for its use before anything is built for it. False, with
// the outputs untouched, when the bytes start with no header these decoders
// read; true does not promise that the pixels decode.
bool SimdImageSizeFromMemory(const uint8_t* data, size_t size, size_t* width, size_t* height);
