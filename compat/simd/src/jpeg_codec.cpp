// JPEG through libjpeg(-turbo). As with PNG, the calls that may longjmp on
// an error run in small functions that own no C++ objects.
//
// Truncated data is an error: libjpeg would otherwise make up the missing
// rows. Its other warnings (stray bytes between markers and the like, common
// in camera MJPEG) leave a complete image and are accepted.

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// jpeglib.h uses size_t and FILE without declaring them, so it comes after
// the standard headers.
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include "codecs.h"
#include "pixel_memory.h"

namespace Simd::Detail {
namespace {

struct JpegErrors {
    jpeg_error_mgr manager;  // first, so libjpeg's pointer to it is a pointer to us
    std::jmp_buf jump;
};

[[noreturn]] void JpegErrorExit(j_common_ptr info) {
    std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1);
}

void JpegMessage(j_common_ptr info, int level) {
    if (level < 0 && info->err->msg_code == JWRN_JPEG_EOF) JpegErrorExit(info);
}

void JpegSilence(j_common_ptr) {}

void InitErrors(JpegErrors& errors) {
    jpeg_std_error(&errors.manager);
    errors.manager.error_exit = JpegErrorExit;
    errors.manager.emit_message = JpegMessage;
    errors.manager.output_message = JpegSilence;
}

// The libjpeg colour space of an interleaved pixel format; JCS_UNKNOWN for
// none.
J_COLOR_SPACE ColourSpace(SimdPixelFormatType format) {
    switch (format) {
        case SimdPixelFormatGray8:
            return JCS_GRAYSCALE;
        case SimdPixelFormatBgr24:
            return JCS_EXT_BGR;
        case SimdPixelFormatBgra32:
            return JCS_EXT_BGRA;
        case SimdPixelFormatRgb24:
            return JCS_EXT_RGB;
        case SimdPixelFormatRgba32:
            return JCS_EXT_RGBA;
        default:
            return JCS_UNKNOWN;
    }
}

bool Compress(jpeg_compress_struct* info, JpegErrors* errors, const uint8_t* src, size_t stride,
              size_t width, size_t height, SimdPixelFormatType format, int quality,
              unsigned char** out, unsigned long* outSize) {
    if (setjmp(errors->jump)) return false;
    jpeg_create_compress(info);
    jpeg_mem_dest(info, out, outSize);
    info->image_width = static_cast<JDIMENSION>(width);
    info->image_height = static_cast<JDIMENSION>(height);
    info->input_components = static_cast<int>(SimdPixelSize(format));
    info->in_color_space = ColourSpace(format);
    jpeg_set_defaults(info);
    jpeg_set_quality(info, quality, TRUE);
    jpeg_start_compress(info, TRUE);
    while (info->next_scanline < info->image_height) {
        JSAMPROW row = const_cast<uint8_t*>(src + info->next_scanline * stride);
        jpeg_write_scanlines(info, &row, 1);
    }
    jpeg_finish_compress(info);
    return true;
}

// On failure the caller frees whatever `image` holds.
bool Decompress(jpeg_decompress_struct* info, JpegErrors* errors, const uint8_t* data, size_t size,
                SimdPixelFormatType wanted, ImageBuffer* image) {
    if (setjmp(errors->jump)) return false;
    jpeg_create_decompress(info);
    // Beside the output, libjpeg builds buffers of its own from the declared
    // size: for a progressive or multi-scan file, coefficients of the whole
    // image at 2 bytes per sample of every component, several times the grey
    // output. Its memory manager refuses to build more than this, before any
    // of it is allocated.
    info->mem->max_memory_to_use = static_cast<long>(kMaxDecodedBytes);
    jpeg_mem_src(info, data, size);
    if (jpeg_read_header(info, TRUE) != JPEG_HEADER_OK) return false;
    const SimdPixelFormatType format = wanted != SimdPixelFormatNone ? wanted
                                       : info->jpeg_color_space == JCS_GRAYSCALE
                                           ? SimdPixelFormatGray8
                                           : SimdPixelFormatRgb24;
    info->out_color_space = ColourSpace(format);
    // A forged header of a few hundred bytes is refused before
    // jpeg_start_decompress builds anything for the declared size.
    if (!WithinDecodeLimit(info->image_width, info->image_height, format)) return false;
    jpeg_start_decompress(info);
    if (info->output_components != static_cast<int>(SimdPixelSize(format))) return false;
    if (!AllocateImage(info->output_width, info->output_height, format, *image)) return false;
    while (info->output_scanline < info->output_height) {
        JSAMPROW row = image->pixels + info->output_scanline * image->stride;
        jpeg_read_scanlines(info, &row, 1);
    }
    jpeg_finish_decompress(info);
    return true;
}

bool ReadHeader(jpeg_decompress_struct* info, JpegErrors* errors, const uint8_t* data,
                size_t size) {
    if (setjmp(errors->jump)) return false;
    jpeg_create_decompress(info);
    jpeg_mem_src(info, data, size);
    return jpeg_read_header(info, TRUE) == JPEG_HEADER_OK;
}

}  // namespace

uint8_t* EncodeJpeg(const uint8_t* src, size_t stride, size_t width, size_t height,
                    SimdPixelFormatType format, int quality, size_t* size) {
    // Larger images are beyond the format and would wrap in libjpeg's sizes.
    constexpr size_t kMaxSide = 65500;
    if (ColourSpace(format) == JCS_UNKNOWN || width > kMaxSide || height > kMaxSide) return nullptr;
    JpegErrors errors;
    jpeg_compress_struct info;
    std::memset(&info, 0, sizeof(info));
    InitErrors(errors);
    info.err = &errors.manager;
    unsigned char* encoded = nullptr;
    unsigned long encodedSize = 0;
    const bool ok = Compress(&info, &errors, src, stride, width, height, format,
                             std::clamp(quality, 1, 100), &encoded, &encodedSize);
    jpeg_destroy_compress(&info);
    uint8_t* out = ok ? static_cast<uint8_t*>(PixelMalloc(encodedSize)) : nullptr;
    if (out != nullptr) {
        std::memcpy(out, encoded, encodedSize);
        *size = encodedSize;
    }
    std::free(encoded);  // jpeg_mem_dest's buffer comes from malloc
    return out;
}

bool DecodeJpeg(const uint8_t* data, size_t size, SimdPixelFormatType wanted, ImageBuffer& image) {
    image = ImageBuffer{};
    if (ColourSpace(wanted) == JCS_UNKNOWN && wanted != SimdPixelFormatNone) return false;
    JpegErrors errors;
    jpeg_decompress_struct info;
    std::memset(&info, 0, sizeof(info));
    InitErrors(errors);
    info.err = &errors.manager;
    const bool ok = Decompress(&info, &errors, data, size, wanted, &image);
    jpeg_destroy_decompress(&info);
    if (!ok) {
        PixelFree(image.pixels);
        image = ImageBuffer{};
    }
    return ok;
}

bool ReadJpegSize(const uint8_t* data, size_t size, size_t& width, size_t& height) {
    JpegErrors errors;
    jpeg_decompress_struct info;
    std::memset(&info, 0, sizeof(info));
    InitErrors(errors);
    info.err = &errors.manager;
    const bool ok = ReadHeader(&info, &errors, data, size);
    if (ok) {
        width = info.image_width;
        height = info.image_height;
    }
    jpeg_destroy_decompress(&info);
    return ok;
}

}  // namespace Simd::Detail
