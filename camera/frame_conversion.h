// Copies and size changes of camera frames on their way from a camera plug-in
// to the previews and the detector back-end.
#pragma once

#include <cstdint>
#include <memory>

#include "pipeline/frame_bundle.h"

using FrameView = Simd::View<Simd::MiAllocator>;

// A bundle holding a copy of a frame delivered by a camera plug-in (the
// buffer is only valid during the callback). BGR24 rows are copied into an
// aligned image; the other formats keep their bytes. Null for a frame that
// cannot describe itself: no pixels, a width or height of 0 or less, a stride
// shorter than a row (BGR24, UYVY, YUYV, GRAY8), an MJPEG byte count of 0 or
// less, or an unknown format code.
std::shared_ptr<FrameBundle> MakePreviewBundle(const uint8_t* data, int size_or_stride, int width,
                                               int height, int format);

// The BGR24 or GRAY8 frame in a plug-in's buffer as a view that borrows the
// pixels (no copy): valid only as long as the buffer, that is during the
// frame callback. Empty for a frame of another format or one that
// MakePreviewBundle would refuse.
FrameView BorrowFrame(const uint8_t* data, int stride, int width, int height, int format);

// A copy shrunk by `factor` with the area resizer (each side divided in
// single precision, rounded half away from zero, at least 1); a factor not
// above 1 or a size that rounds back gives a plain copy.
FrameView DownscaleView(const FrameView& view, float factor);

// A copy with aligned rows; an empty source gives an empty view.
FrameView CopyView(const FrameView& view);
