// Stand-in for the pages' image buffer until the camera pages provide it:
// only what the video-reader adapter needs (the owning image with the image
// view's layout, and the copying constructor function).
#pragma once

#include <Simd/Simd.h>

#include <cstddef>
#include <cstdint>

using GuiImageFormat = Simd::View<Simd::MiAllocator>::Format;

struct GuiImage {
    // The members mirror Simd::View<Simd::MiAllocator> in order and type.
    size_t width = 0;
    size_t height = 0;
    ptrdiff_t stride = 0;
    GuiImageFormat format = GuiImageFormat::None;
    uint8_t* data = nullptr;
    bool owner = false;

    GuiImage() = default;
    GuiImage(GuiImage&& other) noexcept { Swap(other); }
    GuiImage& operator=(GuiImage&& other) noexcept {
        Swap(other);
        return *this;
    }
    GuiImage(const GuiImage&) = delete;
    GuiImage& operator=(const GuiImage&) = delete;
    ~GuiImage();

    bool Empty() const {
        return data == nullptr || width == 0 || height == 0 || format == GuiImageFormat::None;
    }
    int Width() const { return static_cast<int>(width); }
    int Height() const { return static_cast<int>(height); }
    GuiImageFormat Format() const { return format; }

  private:
    void Swap(GuiImage& other) noexcept;
};

// A new owning copy of the rows (Gray8, Bgr24 or Rgb24) whose stride is the
// row's bytes rounded up to the image alignment. Empty for a null pointer, a
// size or stride of 0 or less, a stride shorter than a row or another format.
GuiImage WrapCopiedGuiImage(const uint8_t* data, int stride, int width, int height,
                            GuiImageFormat format);
