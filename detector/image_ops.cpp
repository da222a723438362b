/*
 * Wraps the Simd library's raw pointer calls for whole grey views, passing one byte per pixel and
 * each view's own stride. The two reallocating functions leave images of a matching size alone, so
 * working images can be kept from one frame to the next.
 */
#include "image_ops.h"

#include <algorithm>

namespace tw::motion {

namespace {

size_t Stride(const View& view) {
    return static_cast<size_t>(view.stride);
}

}  // namespace

void Reallocate(View& view, size_t width, size_t height) {
    if (view.data && view.width == width && view.height == height && view.format == View::Gray8)
        return;
    view.Recreate(width, height, View::Gray8);
}

void ReallocatePyramid(Pyramid& pyramid, size_t levels, const Point& size) {
    const auto w = static_cast<size_t>(size.x);
    const auto h = static_cast<size_t>(size.y);
    // Only level 0 is compared, so a different `levels` at the same size leaves the pyramid as it
    // is.
    if (!pyramid.empty() && pyramid[0].width == w && pyramid[0].height == h) return;
    pyramid.resize(levels);
    size_t lw = w;
    size_t lh = h;
    for (auto& level : pyramid) {
        level.Recreate(lw, lh, View::Gray8);
        // Rounding up keeps the odd last column: a width of 5 gives 3, 2, 1, and 1 stays 1.
        lw = (lw + 1) >> 1;
        lh = (lh + 1) >> 1;
    }
}

void Fill(View& view, uint8_t value) {
    if (view.data) SimdFill(view.data, Stride(view), view.width, view.height, 1, value);
}

void FillFrame(View& view, uint8_t value) {
    if (view.data)
        SimdFillFrame(view.data, Stride(view), view.width, view.height, 1, 1, 1, view.width - 1,
                      view.height - 1, value);
}

void Copy(const View& src, View& dst) {
    // When the sizes differ, the common top-left part is copied and the rest of dst keeps its
    // pixels.
    SimdCopy(src.data, Stride(src), std::min(src.width, dst.width),
             std::min(src.height, dst.height), 1, dst.data, Stride(dst));
}

void ValueSquareSum(const View& view, const Rect& rect, uint64_t& sum, uint64_t& squareSum) {
    sum = 0;
    squareSum = 0;
    // Region clips the rectangle to the image; when it yields no pixels both sums stay 0.
    const View part = view.Region(rect);
    if (part.data)
        SimdValueSquareSum(part.data, Stride(part), part.width, part.height, &sum, &squareSum);
}

std::shared_ptr<View> CopyOfRect(const View& view, const Rect& rect) {
    return std::make_shared<View>(view.Region(rect).Clone());
}

void ResizeBilinear(const View& src, View& dst) {
    void* resizer = SimdResizerInit(src.width, src.height, dst.width, dst.height, 1,
                                    SimdResizeChannelByte, SimdResizeMethodBilinear);
    // Without a resizer the output turns black rather than keeping old pixels.
    if (!resizer) {
        Fill(dst, 0);
        return;
    }
    SimdResizerRun(resizer, src.data, Stride(src), dst.data, Stride(dst));
    SimdRelease(resizer);
}

void ReduceGray4x4(const View& src, View& dst) {
    SimdReduceGray4x4(src.data, src.width, src.height, Stride(src), dst.data, dst.width, dst.height,
                      Stride(dst));
}

}  // namespace tw::motion
