#pragma once
// Synthetic images for the image-layer tests: random pixels in rows that may
// be longer than the pixels need, with the padding filled with a marker so a
// write past the row shows.

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace tw::test {

constexpr uint8_t kPaddingMarker = 0xA5;

struct TestImage {
    size_t width = 0;
    size_t height = 0;
    size_t channels = 0;
    size_t stride = 0;
    std::vector<uint8_t> bytes;

    uint8_t* Data() { return bytes.data(); }
    const uint8_t* Data() const { return bytes.data(); }
    uint8_t& At(size_t x, size_t y, size_t c = 0) { return bytes[y * stride + x * channels + c]; }
    uint8_t At(size_t x, size_t y, size_t c = 0) const {
        return bytes[y * stride + x * channels + c];
    }

    // True when no byte after the pixels of a row differs from the marker.
    bool PaddingIntact() const {
        for (size_t y = 0; y < height; ++y) {
            for (size_t i = width * channels; i < stride; ++i) {
                if (bytes[y * stride + i] != kPaddingMarker) return false;
            }
        }
        return true;
    }
};

inline TestImage MakeImage(size_t width, size_t height, size_t channels, size_t padding,
                           uint32_t seed) {
    TestImage image{width, height, channels, width * channels + padding, {}};
    image.bytes.assign(image.stride * height, kPaddingMarker);
    std::mt19937 random(seed);
    for (size_t y = 0; y < height; ++y) {
        for (size_t i = 0; i < width * channels; ++i)
            image.bytes[y * image.stride + i] = static_cast<uint8_t>(random());
    }
    return image;
}

// An image of the same shape with every pixel zero (padding marked).
inline TestImage BlankLike(const TestImage& like, size_t channels) {
    TestImage image =
        MakeImage(like.width, like.height, channels, like.stride - like.width * like.channels, 0);
    for (size_t y = 0; y < image.height; ++y) {
        for (size_t i = 0; i < image.width * channels; ++i) image.bytes[y * image.stride + i] = 0;
    }
    return image;
}

struct Shape {
    size_t width;
    size_t height;
    size_t padding;
};

// Sizes that reach every code path: single pixels, odd widths shorter and
// longer than a vector register, and rows with spare bytes at the end.
inline const std::vector<Shape>& Shapes() {
    static const std::vector<Shape> shapes = {
        {1, 1, 0},  {1, 1, 7},  {2, 1, 0},  {1, 5, 3},     {3, 2, 0},
        {7, 5, 13}, {33, 9, 0}, {64, 4, 5}, {129, 17, 64},
    };
    return shapes;
}

inline std::string Describe(const Shape& s) {
    return std::to_string(s.width) + "x" + std::to_string(s.height) + "+" +
           std::to_string(s.padding);
}

}  // namespace tw::test
