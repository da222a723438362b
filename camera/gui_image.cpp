/*
 * Copies caller-owned pixel rows into an aligned buffer that the resulting image owns and its
 * destructor frees. Ownership moves by swapping all fields, so a buffer has one owner at a time.
 */
#include "gui_image.h"

#include <cstring>
#include <limits>
#include <utility>

GuiImage::~GuiImage() {
    if (owner && data != nullptr) Simd::MiAllocator::Free(data);
}

// After a move assignment the source holds the target's former buffer and frees it when it is
// destroyed itself.
void GuiImage::Swap(GuiImage& other) noexcept {
    std::swap(width, other.width);
    std::swap(height, other.height);
    std::swap(stride, other.stride);
    std::swap(format, other.format);
    std::swap(data, other.data);
    std::swap(owner, other.owner);
}

GuiImage WrapCopiedGuiImage(const uint8_t* data, int stride, int width, int height,
                            GuiImageFormat format) {
    GuiImage image;
    if (format != GuiImageFormat::Gray8 && format != GuiImageFormat::Bgr24 &&
        format != GuiImageFormat::Rgb24)
        return image;
    if (data == nullptr || width <= 0 || height <= 0 || stride <= 0) return image;
    const size_t pixel_size = Simd::View<Simd::MiAllocator>::PixelSize(format);
    const size_t row_bytes = static_cast<size_t>(width) * pixel_size;
    if (static_cast<size_t>(stride) < row_bytes) return image;
    // With an alignment of 32, a Bgr24 row of 101 pixels has 303 bytes and gets a stride of 320.
    const size_t aligned_stride = SimdAlign(row_bytes, SimdAlignment());
    // Dividing keeps the test itself from overflowing; height is above 0 here.
    if (aligned_stride > std::numeric_limits<size_t>::max() / static_cast<size_t>(height))
        return image;
    auto* pixels = static_cast<uint8_t*>(
        Simd::MiAllocator::Allocate(aligned_stride * static_cast<size_t>(height), SimdAlignment()));
    if (pixels == nullptr) return image;
    // The two strides can differ, so rows are copied singly, without their padding.
    for (size_t y = 0; y < static_cast<size_t>(height); ++y)
        std::memcpy(pixels + y * aligned_stride, data + y * static_cast<size_t>(stride), row_bytes);
    image.width = static_cast<size_t>(width);
    image.height = static_cast<size_t>(height);
    image.stride = static_cast<ptrdiff_t>(aligned_stride);
    image.format = format;
    image.data = pixels;
    image.owner = true;
    return image;
}
