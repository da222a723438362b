// PNG through libpng. libpng reports errors by longjmp, so every libpng call
// that can fail runs inside a small function that owns no C++ objects: the
// jump then skips no destructor.

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>

#include "Simd/ImageFile.h"
#include "codecs.h"
#include "pixel_memory.h"

namespace Simd::Detail {
namespace {

[[noreturn]] void PngError(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}
void PngWarning(png_structp, png_const_charp) {}

// Growing output buffer, already in SimdFree's memory.
struct PngOutput {
    uint8_t* data = nullptr;
    size_t size = 0;
    size_t capacity = 0;
};

void WriteToOutput(png_structp png, png_bytep bytes, png_size_t count) {
    auto* out = static_cast<PngOutput*>(png_get_io_ptr(png));
    if (count > out->capacity - out->size) {
        const size_t capacity = std::max({out->capacity * 2, out->size + count, size_t{1} << 16});
        auto* grown = static_cast<uint8_t*>(PixelRealloc(out->data, capacity));
        if (grown == nullptr) png_error(png, "out of memory");
        out->data = grown;
        out->capacity = capacity;
    }
    std::memcpy(out->data + out->size, bytes, count);
    out->size += count;
}

void FlushOutput(png_structp) {}

struct PngInput {
    const uint8_t* data;
    size_t size;
    size_t position;
};

void ReadFromInput(png_structp png, png_bytep bytes, png_size_t count) {
    auto* in = static_cast<PngInput*>(png_get_io_ptr(png));
    if (count > in->size - in->position) png_error(png, "truncated data");
    std::memcpy(bytes, in->data + in->position, count);
    in->position += count;
}

bool WriteRows(png_structp png, png_infop info, const uint8_t* src, size_t stride, size_t width,
               size_t height, int colourType, bool bgrOrder, int level) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 colourType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, level);
    // Camera pictures are sensor noise over smooth gradients: after PNG's row
    // filters, run-length matching compresses them better than the default
    // search and about ten times faster (a stacked 1920 x 1080 night sky:
    // 380 ms and 720 kB with the default, 32 ms and 634 kB this way). Level 0
    // still stores the rows as they are.
    png_set_compression_strategy(png, Z_RLE);
    png_write_info(png, info);
    if (bgrOrder) png_set_bgr(png);
    for (size_t y = 0; y < height; ++y) png_write_row(png, src + y * stride);
    png_write_end(png, info);
    return true;
}

// Reads the whole image in the file's own layout into `image`; on failure
// the caller frees whatever `image` holds.
bool ReadImage(png_structp png, png_infop info, ImageBuffer* image) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_info(png, info);
    // Refused from the header, before libpng sets up its row buffers.
    if (SimdImageTooLarge(png_get_image_width(png, info), png_get_image_height(png, info)))
        return false;
    const int colourType = png_get_color_type(png, info);
    const bool grey = (colourType & PNG_COLOR_MASK_COLOR) == 0;
    const bool alpha =
        (colourType & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    png_set_expand(png);
    png_set_scale_16(png);
    if (grey && alpha) png_set_gray_to_rgb(png);
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);

    const SimdPixelFormatType format = alpha  ? SimdPixelFormatRgba32
                                       : grey ? SimdPixelFormatGray8
                                              : SimdPixelFormatRgb24;
    const size_t width = png_get_image_width(png, info);
    const size_t height = png_get_image_height(png, info);
    if (png_get_rowbytes(png, info) != width * SimdPixelSize(format)) return false;
    if (!AllocateImage(width, height, format, *image)) return false;
    for (int pass = 0; pass < passes; ++pass) {
        for (size_t y = 0; y < height; ++y)
            png_read_row(png, image->pixels + y * image->stride, nullptr);
    }
    png_read_end(png, nullptr);
    return true;
}

}  // namespace

uint8_t* EncodePng(const uint8_t* src, size_t stride, size_t width, size_t height,
                   SimdPixelFormatType format, int quality, size_t* size) {
    int colourType = PNG_COLOR_TYPE_GRAY;
    bool bgrOrder = false;
    switch (format) {
        case SimdPixelFormatGray8:
            break;
        case SimdPixelFormatBgr24:
            bgrOrder = true;
            colourType = PNG_COLOR_TYPE_RGB;
            break;
        case SimdPixelFormatRgb24:
            colourType = PNG_COLOR_TYPE_RGB;
            break;
        case SimdPixelFormatBgra32:
            bgrOrder = true;
            colourType = PNG_COLOR_TYPE_RGBA;
            break;
        case SimdPixelFormatRgba32:
            colourType = PNG_COLOR_TYPE_RGBA;
            break;
        default:
            return nullptr;
    }
    if (width > PNG_UINT_31_MAX || height > PNG_UINT_31_MAX) return nullptr;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning);
    if (png == nullptr) return nullptr;
    png_infop info = png_create_info_struct(png);
    PngOutput out;
    png_set_write_fn(png, &out, WriteToOutput, FlushOutput);
    const bool ok = info != nullptr && WriteRows(png, info, src, stride, width, height, colourType,
                                                 bgrOrder, std::clamp(quality, 0, 9));
    png_destroy_write_struct(&png, &info);
    if (!ok) {
        PixelFree(out.data);
        return nullptr;
    }
    *size = out.size;
    return out.data;
}

bool ReadPngSize(const uint8_t* data, size_t size, size_t& width, size_t& height) {
    // The signature, then the IHDR chunk, which the format puts first: its
    // length (13) and type, then width and height, big-endian.
    constexpr uint8_t kStart[16] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n',
                                    0,    0,   0,   13,  'I',  'H',  'D',  'R'};
    if (size < 24 || std::memcmp(data, kStart, sizeof kStart) != 0) return false;
    const auto bigEndian = [data](size_t at) {
        return uint32_t{data[at]} << 24 | uint32_t{data[at + 1]} << 16 |
               uint32_t{data[at + 2]} << 8 | data[at + 3];
    };
    const uint32_t w = bigEndian(16);
    const uint32_t h = bigEndian(20);
    if (w == 0 || h == 0 || w > PNG_UINT_31_MAX || h > PNG_UINT_31_MAX) return false;
    width = w;
    height = h;
    return true;
}

bool DecodePng(const uint8_t* data, size_t size, ImageBuffer& image) {
    image = ImageBuffer{};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning);
    if (png == nullptr) return false;
    png_infop info = png_create_info_struct(png);
    PngInput in{data, size, 0};
    png_set_read_fn(png, &in, ReadFromInput);
    const bool ok = info != nullptr && ReadImage(png, info, &image);
    png_destroy_read_struct(&png, &info, nullptr);
    if (!ok) {
        PixelFree(image.pixels);
        image = ImageBuffer{};
    }
    return ok;
}

}  // namespace Simd::Detail
