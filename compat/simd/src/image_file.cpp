// The codec entry points: format checks, file-type dispatch and the final
// pixel-format conversion of decoded images.

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "Simd/ImageFile.h"
#include "codecs.h"
#include "convert.h"
#include "pixel_memory.h"

namespace {

using Simd::Detail::ImageBuffer;

// The size is checked first, so short data is never read past its end. The length is passed in
// because the prefixes are raw bytes rather than text.
bool StartsWith(const uint8_t* data, size_t size, const char* prefix, size_t length) {
    return size >= length && std::memcmp(data, prefix, length) == 0;
}

enum class Codec { kNone, kPng, kJpeg, kPnm };

// The codec the leading bytes name.
Codec CodecOf(const uint8_t* data, size_t size) {
    if (StartsWith(data, size, "\x89PNG\r\n\x1a\n", 8)) return Codec::kPng;
    if (StartsWith(data, size, "\xff\xd8\xff", 3)) return Codec::kJpeg;
    // One byte is enough to choose this codec; what follows the P is not looked at here.
    if (StartsWith(data, size, "P", 1)) return Codec::kPnm;
    return Codec::kNone;
}

// Only the JPEG decoder is told the wanted format, since libjpeg can write it directly. The others
// deliver a format of their own choosing, and the caller converts it if needed.
bool Decode(const uint8_t* data, size_t size, SimdPixelFormatType wanted, ImageBuffer& image) {
    switch (CodecOf(data, size)) {
        case Codec::kPng:
            return Simd::Detail::DecodePng(data, size, image);
        case Codec::kJpeg:
            return Simd::Detail::DecodeJpeg(data, size, wanted, image);
        case Codec::kPnm:
            return Simd::Detail::DecodePnm(data, size, image);
        default:
            return false;
    }
}

// Converts `image` into `wanted` in a new buffer, freeing the old one.
bool ConvertDecoded(ImageBuffer& image, SimdPixelFormatType wanted) {
    ImageBuffer converted;
    // Both buffers are alive during the conversion, so memory for two images is needed for a
    // moment.
    const bool ok =
        Simd::Detail::AllocateImage(image.width, image.height, wanted, converted) &&
        Simd::Detail::ConvertPixels(image.pixels, image.stride, image.format, image.width,
                                    image.height, converted.pixels, converted.stride, wanted);
    // The old pixels are released on success and on failure alike, so after a failure `image` is
    // empty and the caller has nothing to free.
    Simd::Detail::PixelFree(image.pixels);
    image = ok ? converted : ImageBuffer{};
    if (!ok) Simd::Detail::PixelFree(converted.pixels);
    return ok;
}

}  // namespace

uint8_t* SimdImageSaveToMemory(const uint8_t* src, size_t stride, size_t width, size_t height,
                               SimdPixelFormatType format, SimdImageFileType file, int quality,
                               size_t* size) {
    // A pixel size of 0 marks a format outside the table.
    if (src == nullptr || size == nullptr || width == 0 || height == 0 ||
        SimdPixelSize(format) == 0)
        return nullptr;
    switch (file) {
        case SimdImageFilePgmTxt:
        case SimdImageFilePgmBin:
        case SimdImageFilePpmTxt:
        case SimdImageFilePpmBin:
            return Simd::Detail::EncodePnm(src, stride, width, height, format, file, size);
        case SimdImageFilePng:
            // `quality` has a different scale in each codec: here it is the compression level,
            // clamped to 0-9, while JPEG clamps it to 1-100.
            return Simd::Detail::EncodePng(src, stride, width, height, format, quality, size);
        case SimdImageFileJpeg:
            return Simd::Detail::EncodeJpeg(src, stride, width, height, format, quality, size);
        default:
            return nullptr;
    }
}

bool SimdImageSaveToFile(const uint8_t* src, size_t stride, size_t width, size_t height,
                         SimdPixelFormatType format, SimdImageFileType file, int quality,
                         const char* path) {
    if (path == nullptr) return false;
    // The extension decides only when the caller names no type. If it is unknown too, the encoding
    // below returns null and no file is opened.
    if (file == SimdImageFileUndefined) file = SimdImageFileTypeFromExtension(path);
    size_t size = 0;
    // Encoding is finished before the file is opened, so a failed encode does not truncate a file
    // already at this path.
    uint8_t* encoded =
        SimdImageSaveToMemory(src, stride, width, height, format, file, quality, &size);
    if (encoded == nullptr) return false;
    std::FILE* out = std::fopen(path, "wb");
    bool ok = out != nullptr && std::fwrite(encoded, 1, size, out) == size;
    // The close comes first in the expression so that it also happens after a short write. Its
    // result counts because buffered data may fail to reach the file only then.
    if (out != nullptr) ok = std::fclose(out) == 0 && ok;
    Simd::Detail::PixelFree(encoded);
    return ok;
}

// `format` is read as the wanted format and written with the actual one. The outputs are set only
// on success, and the returned pixels belong to the caller, to be freed with SimdFree.
uint8_t* SimdImageLoadFromMemory(const uint8_t* data, size_t size, size_t* stride, size_t* width,
                                 size_t* height, SimdPixelFormatType* format) {
    if (data == nullptr || stride == nullptr || width == nullptr || height == nullptr ||
        format == nullptr) {
        return nullptr;
    }
    const SimdPixelFormatType wanted = *format;
    // SimdPixelFormatNone accepts whatever the decoder delivers; any other format without a pixel
    // size is refused before decoding starts.
    if (wanted != SimdPixelFormatNone && SimdPixelSize(wanted) == 0) return nullptr;
    ImageBuffer image;
    if (!Decode(data, size, wanted, image)) return nullptr;
    // An RGB PNG wanted as BGR is converted here, while a JPEG already arrives in the wanted
    // format. A failed conversion has freed the pixels itself.
    if (wanted != SimdPixelFormatNone && image.format != wanted && !ConvertDecoded(image, wanted))
        return nullptr;
    *stride = image.stride;
    *width = image.width;
    *height = image.height;
    *format = image.format;
    return image.pixels;
}

// Asks the codec for the size alone, without decoding pixels, and leaves both outputs untouched on
// failure.
bool SimdImageSizeFromMemory(const uint8_t* data, size_t size, size_t* width, size_t* height) {
    if (data == nullptr || width == nullptr || height == nullptr) return false;
    size_t w = 0, h = 0;
    bool ok = false;
    switch (CodecOf(data, size)) {
        case Codec::kPng:
            ok = Simd::Detail::ReadPngSize(data, size, w, h);
            break;
        case Codec::kJpeg:
            ok = Simd::Detail::ReadJpegSize(data, size, w, h);
            break;
        case Codec::kPnm:
            ok = Simd::Detail::ReadPnmSize(data, size, w, h);
            break;
        default:
            break;
    }
    if (!ok) return false;
    *width = w;
    *height = h;
    return true;
}

SimdImageFileType SimdImageFileTypeFromExtension(const char* path) {
    // The last dot of the whole path is taken, so a dot in a directory name yields an extension
    // that matches nothing, as in "a.b/file". The path must not be null.
    const char* dot = std::strrchr(path, '.');
    if (dot == nullptr) return SimdImageFileUndefined;
    std::string extension(dot + 1);
    // The character goes through unsigned char because tolower is undefined for negative values
    // other than EOF.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension == "png") return SimdImageFilePng;
    if (extension == "jpg" || extension == "jpeg") return SimdImageFileJpeg;
    // An extension selects the binary variant; the text variants have to be asked for by type.
    if (extension == "pgm") return SimdImageFilePgmBin;
    if (extension == "ppm") return SimdImageFilePpmBin;
    return SimdImageFileUndefined;
}
