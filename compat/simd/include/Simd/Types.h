#pragma once
// Enumerations and memory helpers shared by every image call.

#include <cstddef>
#include <cstdint>

// Pixel layouts; the numbers are stored in files and passed across the
// plug-in boundary, so they never change.
enum SimdPixelFormatType {
    SimdPixelFormatNone = 0,
    SimdPixelFormatGray8 = 1,
    SimdPixelFormatBgr24 = 3,
    SimdPixelFormatBgra32 = 4,
    SimdPixelFormatRgb24 = 16,
    SimdPixelFormatRgba32 = 17,
};

enum SimdImageFileType {
    SimdImageFileUndefined = 0,
    SimdImageFilePgmTxt = 1,
    SimdImageFilePgmBin = 2,
    SimdImageFilePpmTxt = 3,
    SimdImageFilePpmBin = 4,
    SimdImageFilePng = 5,
    SimdImageFileJpeg = 6,
};

// Comparison of a pixel (left) against a value (right).
enum SimdCompareType {
    SimdCompareEqual,
    SimdCompareNotEqual,
    SimdCompareGreater,
    SimdCompareGreaterOrEqual,
    SimdCompareLesser,
    SimdCompareLesserOrEqual,
};

enum SimdOperationBinary8uType {
    SimdOperationBinary8uAnd,
    SimdOperationBinary8uMaximum,
    SimdOperationBinary8uSaturatedSubtraction,
    SimdOperationBinary8uSaturatedAddition,
};

// Video-range BT.601, the matrix of standard-definition and webcam video.
enum SimdYuvType {
    SimdYuvBt601,
};

enum SimdResizeChannelType {
    SimdResizeChannelByte,
};

enum SimdResizeMethodType {
    SimdResizeMethodNearest,
    SimdResizeMethodBilinear,
    SimdResizeMethodArea,
};

// The one alignment of image rows and buffers in the whole program (bytes).
size_t SimdAlignment();

// `size` rounded up to a multiple of `align` (a power of two).
inline size_t SimdAlign(size_t size, size_t align) {
    return (size + align - 1) & ~(align - 1);
}

// Bytes per pixel of a format; 0 for a format outside the table.
size_t SimdPixelSize(SimdPixelFormatType format);

// Frees a buffer returned by an image encoder or decoder.
void SimdFree(void* buffer);

// Destroys a context returned by an *Init call (for instance a resizer).
void SimdRelease(void* context);
