// Image files that declare far more than they hold, for the tests of every
// road that decodes pictures from outside (the codec itself, camera masks,
// MJPEG frames, the pages' picture loads), and the process's peak memory to
// show what decoding them cost. Header only; the caller links the image layer
// (tw_simd).
#pragma once

#include <Simd/Simd.h>
#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace tw::test {

// Position of the first JPEG marker (0xFF, code); 0 when none.
inline std::size_t FindJpegMarker(const std::vector<std::uint8_t>& jpeg, std::uint8_t code) {
    for (std::size_t i = 2; i + 1 < jpeg.size(); ++i)
        if (jpeg[i] == 0xff && jpeg[i + 1] == code) return i;
    return 0;
}

// A colour baseline JPEG of 16 × 16 pixels whose frame header now declares
// `width` × `height` pixels: a decoder that trusts the header builds the
// whole declared picture and decodes grey into it. Empty on failure.
inline std::vector<std::uint8_t> ForgedBaselineJpeg(std::uint16_t width, std::uint16_t height) {
    std::vector<std::uint8_t> pixels(16 * 16 * 3);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7);
    std::size_t size = 0;
    std::uint8_t* encoded = SimdImageSaveToMemory(
        pixels.data(), 16 * 3, 16, 16, SimdPixelFormatRgb24, SimdImageFileJpeg, 90, &size);
    if (encoded == nullptr) return {};
    std::vector<std::uint8_t> jpeg(encoded, encoded + size);
    SimdFree(encoded);
    const std::size_t frame = FindJpegMarker(jpeg, 0xc0);
    if (frame == 0) return {};
    jpeg[frame + 5] = static_cast<std::uint8_t>(height >> 8);
    jpeg[frame + 6] = static_cast<std::uint8_t>(height);
    jpeg[frame + 7] = static_cast<std::uint8_t>(width >> 8);
    jpeg[frame + 8] = static_cast<std::uint8_t>(width);
    return jpeg;
}

// The same JPEG declaring progressive coding, its first scan a valid
// progressive DC scan: a decoder that trusts the header builds coefficient
// buffers for the whole declared image (3 bytes a pixel at the encoder's
// 2 × 2 chroma sampling) before it looks at the data, which is under a
// kilobyte. Empty on failure.
inline std::vector<std::uint8_t> ForgedProgressiveJpeg(std::uint16_t width, std::uint16_t height) {
    std::vector<std::uint8_t> jpeg = ForgedBaselineJpeg(width, height);
    const std::size_t frame = FindJpegMarker(jpeg, 0xc0);
    const std::size_t scan = FindJpegMarker(jpeg, 0xda);
    if (frame == 0 || scan == 0 || scan + 5 + 2 * jpeg[scan + 4] + 1 >= jpeg.size()) return {};
    jpeg[frame + 1] = 0xc2;
    jpeg[scan + 5 + 2 * jpeg[scan + 4] + 1] = 0;  // spectral end 0: DC only
    return jpeg;
}

// The CRC of a PNG chunk (its type and data).
inline std::uint32_t PngChunkCrc(const std::uint8_t* bytes, std::size_t size) {
    std::uint32_t crc = 0xffffffffu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xffffffffu;
}

// A grey PNG of 16 × 16 pixels whose header chunk now declares `width` ×
// `height` pixels, its checksum mended so that a decoder takes it: one that
// trusts the header builds the whole declared picture. Empty on failure.
inline std::vector<std::uint8_t> ForgedPng(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> pixels(16 * 16, 90);
    std::size_t size = 0;
    std::uint8_t* encoded = SimdImageSaveToMemory(pixels.data(), 16, 16, 16, SimdPixelFormatGray8,
                                                  SimdImageFilePng, 6, &size);
    if (encoded == nullptr) return {};
    std::vector<std::uint8_t> png(encoded, encoded + size);
    SimdFree(encoded);
    // The signature (8 bytes), then the header chunk: length, "IHDR", 13
    // bytes of data starting with width and height, CRC; all big-endian.
    if (png.size() < 33) return {};
    const auto put = [&png](std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) png[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
    };
    put(16, width);
    put(20, height);
    put(29, PngChunkCrc(png.data() + 12, 17));
    return png;
}

// Small files declaring more than SimdImageMaxPixels, for a table run through
// each road that decodes pictures from outside.
struct OversizedPicture {
    const char* name;
    SimdImageFileType type;  // Jpeg or Png
    std::vector<std::uint8_t> bytes;
    unsigned width, height;  // as declared
};
inline std::vector<OversizedPicture> OversizedPictures() {
    return {
        {"progressive JPEG of 16000 x 16000", SimdImageFileJpeg,
         ForgedProgressiveJpeg(16000, 16000), 16000, 16000},
        {"baseline JPEG of 16000 x 16000", SimdImageFileJpeg, ForgedBaselineJpeg(16000, 16000),
         16000, 16000},
        {"baseline JPEG one column over", SimdImageFileJpeg, ForgedBaselineJpeg(10001, 10000),
         10001, 10000},
        {"PNG of 16000 x 16000", SimdImageFilePng, ForgedPng(16000, 16000), 16000, 16000},
        {"PNG one row over", SimdImageFilePng, ForgedPng(10000, 10001), 10000, 10001},
    };
}

// Writes `bytes` to the file `path`; the path.
inline std::string WritePicture(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
}

// The process's peak resident memory so far, KiB.
inline long PeakResidentKib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace tw::test
