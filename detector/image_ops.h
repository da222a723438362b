// Whole-view image operations of the detector, over the image layer's raw
// calls. Every image here is grey 8-bit.
#pragma once

#include <Simd/Simd.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace tw::motion {

using View = Simd::View<Simd::MiAllocator>;
using Pyramid = std::vector<View>;
using Rect = Simd::Rectangle<long>;
using Point = Simd::Point<long>;

// (Re)allocates `view` as a grey image of the given size unless it already is one.
void Reallocate(View& view, size_t width, size_t height);
// Keeps a non-empty pyramid whose level 0 already has this size; otherwise
// makes `levels` levels, each halved with (n + 1) >> 1. Pixels are not set.
void ReallocatePyramid(Pyramid& pyramid, size_t levels, const Point& size);

void Fill(View& view, uint8_t value);
// Fills the outermost rows and columns.
void FillFrame(View& view, uint8_t value);
void Copy(const View& src, View& dst);
// Sum and sum of squares of the pixels in `rect`.
void ValueSquareSum(const View& view, const Rect& rect, uint64_t& sum, uint64_t& squareSum);
// An owned copy of `rect` of `view`, clipped to the image.
std::shared_ptr<View> CopyOfRect(const View& view, const Rect& rect);
// Bilinear resize of a grey image into `dst`; `dst` keeps its size.
void ResizeBilinear(const View& src, View& dst);
void ReduceGray4x4(const View& src, View& dst);

inline uint8_t At(const View& view, long x, long y) {
    return view.data[y * view.stride + x];
}

}  // namespace tw::motion
