#pragma once
// An image: size, row stride, pixel format and pixels, owned or borrowed.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

#include "Simd/Allocator.h"
#include "Simd/ImageFile.h"
#include "Simd/Pixels.h"
#include "Simd/Rectangle.h"
#include "Simd/Types.h"

namespace Simd {

// Other image types mirror this layout member for member and are handed to
// the same functions, so the members are public and in a fixed order; the
// owner flag is public for that reason only.
template <class A>
struct View {
    enum Format : int {
        None = SimdPixelFormatNone,
        Gray8 = SimdPixelFormatGray8,
        Bgr24 = SimdPixelFormatBgr24,
        Bgra32 = SimdPixelFormatBgra32,
        Rgb24 = SimdPixelFormatRgb24,
        Rgba32 = SimdPixelFormatRgba32,
    };

    size_t width = 0;
    size_t height = 0;
    ptrdiff_t stride = 0;
    Format format = None;
    uint8_t* data = nullptr;
    bool _owner = false;

    View() = default;

    // Owns fresh, uninitialised pixels; see Recreate.
    View(size_t w, size_t h, Format f) { Recreate(w, h, f); }

    // Borrows memory that someone else keeps alive and frees.
    View(size_t w, size_t h, ptrdiff_t rowStride, Format f, void* pixels)
        : width(w), height(h), stride(rowStride), format(f), data(static_cast<uint8_t*>(pixels)) {}

    View(View&& other) noexcept { Swap(other); }
    View& operator=(View&& other) noexcept {
        if (this != &other) {
            Release();
            Swap(other);
        }
        return *this;
    }
    // Copies are explicit (Clone) so that no two views free the same pixels.
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    ~View() { Release(); }

    static size_t PixelSize(Format f) { return SimdPixelSize(static_cast<SimdPixelFormatType>(f)); }
    size_t PixelSize() const { return PixelSize(format); }
    size_t Area() const { return width * height; }

    // Frees owned pixels and becomes empty.
    void Release() {
        if (_owner && data != nullptr) A::Free(data);
        width = 0;
        height = 0;
        stride = 0;
        format = None;
        data = nullptr;
        _owner = false;
    }

    // Replaces the contents with owned, uninitialised pixels; the stride is
    // the row's bytes rounded up to the alignment. A format outside the table,
    // a zero size or memory that cannot be had leaves stride 0 and no pixels
    // (the size and format are kept).
    void Recreate(size_t w, size_t h, Format f) {
        Release();
        width = w;
        height = h;
        format = f;
        const size_t pixelSize = PixelSize(f);
        const size_t limit = std::numeric_limits<size_t>::max() / 2;
        if (pixelSize == 0 || w == 0 || h == 0 || w > limit / pixelSize) return;
        const size_t rowStride = A::Align(w * pixelSize, A::Alignment());
        if (rowStride > limit / h) return;
        data = static_cast<uint8_t*>(A::Allocate(rowStride * h, A::Alignment()));
        if (data == nullptr) return;
        stride = static_cast<ptrdiff_t>(rowStride);
        _owner = true;
    }

    // A deep copy with its own aligned rows; empty for a view without pixels.
    View Clone() const {
        View copy;
        if (data == nullptr || Area() == 0 || PixelSize() == 0) return copy;
        copy.Recreate(width, height, format);
        if (copy.data != nullptr)
            SimdCopy(data, stride, width, height, PixelSize(), copy.data, copy.stride);
        return copy;
    }

    // A borrowed view of the part inside the rectangle (clipped to the image);
    // empty when nothing is left.
    View Region(ptrdiff_t left, ptrdiff_t top, ptrdiff_t right, ptrdiff_t bottom) const {
        const auto clip = [](ptrdiff_t v, size_t hi) {
            return std::min<ptrdiff_t>(std::max<ptrdiff_t>(v, 0), static_cast<ptrdiff_t>(hi));
        };
        left = clip(left, width);
        right = clip(right, width);
        top = clip(top, height);
        bottom = clip(bottom, height);
        if (data == nullptr || right <= left || bottom <= top) return View();
        return View(right - left, bottom - top, stride, format,
                    data + top * stride + left * static_cast<ptrdiff_t>(PixelSize()));
    }
    template <class T>
    View Region(const Rectangle<T>& rect) const {
        return Region(rect.left, rect.top, rect.right, rect.bottom);
    }

    template <class T = uint8_t>
    T* Row(size_t y) {
        return reinterpret_cast<T*>(data + static_cast<ptrdiff_t>(y) * stride);
    }
    template <class T = uint8_t>
    const T* Row(size_t y) const {
        return reinterpret_cast<const T*>(data + static_cast<ptrdiff_t>(y) * stride);
    }
    template <class T>
    T& At(size_t x, size_t y) {
        return Row<T>(y)[x];
    }
    template <class T>
    const T& At(size_t x, size_t y) const {
        return Row<T>(y)[x];
    }

    void Swap(View& other) noexcept {
        std::swap(width, other.width);
        std::swap(height, other.height);
        std::swap(stride, other.stride);
        std::swap(format, other.format);
        std::swap(data, other.data);
        std::swap(_owner, other._owner);
    }

    // Decodes an encoded image (see SimdImageLoadFromMemory) into this view;
    // on failure the view is left as it was.
    bool Load(const uint8_t* encoded, size_t size, Format wanted = None) {
        static_assert(std::is_same_v<A, MiAllocator>, "decoded pixels come from mimalloc");
        size_t decodedStride = 0;
        size_t w = 0;
        size_t h = 0;
        auto f = static_cast<SimdPixelFormatType>(wanted);
        uint8_t* pixels = SimdImageLoadFromMemory(encoded, size, &decodedStride, &w, &h, &f);
        if (pixels == nullptr) return false;
        View decoded(w, h, static_cast<ptrdiff_t>(decodedStride), static_cast<Format>(f), pixels);
        decoded._owner = true;
        *this = std::move(decoded);
        return true;
    }

    // Encodes the view into a file (see SimdImageSaveToFile).
    bool Save(const std::string& path, SimdImageFileType type = SimdImageFileUndefined,
              int quality = 100) const {
        return SimdImageSaveToFile(data, stride, width, height,
                                   static_cast<SimdPixelFormatType>(format), type, quality,
                                   path.c_str());
    }
};

}  // namespace Simd
