/*
 * Checks frames described by a pointer, dimensions and a format code, and turns them into preview
 * bundles or views. MakePreviewBundle and BorrowFrame both rely on IsDescribedFrame before
 * touching the data; the first copies BGR24 rows into a view of its own, the second wraps the
 * caller's memory. DownscaleView shrinks a view, or falls back to CopyView when there is nothing
 * to shrink. Failure comes back as a null bundle or an empty view.
 */
#include "frame_conversion.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "plugin_host/plugin_api/plugin_abi.h"

namespace {

// Bytes per pixel of a raw frame format; 0 for MJPEG and unknown codes.
std::size_t RawPixelBytes(int format) {
    switch (format) {
        case FRAME_PIXEL_FORMAT_BGR24:
            return 3;
        case FRAME_PIXEL_FORMAT_UYVY:
        case FRAME_PIXEL_FORMAT_YUYV:
            return 2;
        case FRAME_PIXEL_FORMAT_GRAY8:
            return 1;
        default:
            return 0;
    }
}

// For raw formats size_or_stride is the row stride and must hold a full row: 640 YUYV pixels need
// at least 1280 bytes. An MJPEG frame has no rows to measure, so any positive size passes. The
// caller answers for the data really holding `height` rows.
bool IsDescribedFrame(const uint8_t* data, int size_or_stride, int width, int height, int format) {
    if (data == nullptr || width <= 0 || height <= 0 || size_or_stride <= 0) return false;
    if (format == FRAME_PIXEL_FORMAT_MJPEG) return true;
    const std::size_t pixel_bytes = RawPixelBytes(format);
    if (pixel_bytes == 0) return false;
    return static_cast<std::size_t>(size_or_stride) >=
           static_cast<std::size_t>(width) * pixel_bytes;
}

// Rounds to the nearest pixel but never to 0: 1080 / 2.5 gives 432, while 1 / 4 rounds to 0 and
// becomes 1.
std::size_t ShrunkSide(std::size_t side, float factor) {
    const long rounded = std::lround(static_cast<float>(side) / factor);
    return static_cast<std::size_t>(std::max(rounded, 1L));
}

}  // namespace

std::shared_ptr<FrameBundle> MakePreviewBundle(const uint8_t* data, int size_or_stride, int width,
                                               int height, int format) {
    if (!IsDescribedFrame(data, size_or_stride, width, height, format)) return nullptr;
    // Other formats go to the bundle as they came, with their size or stride and format code.
    if (format != FRAME_PIXEL_FORMAT_BGR24)
        return std::make_shared<FrameBundle>(data, size_or_stride, width, height, format);

    FrameView bgr(static_cast<std::size_t>(width), static_cast<std::size_t>(height),
                  FrameView::Bgr24);
    if (bgr.data == nullptr) return nullptr;
    const std::size_t row_bytes = static_cast<std::size_t>(width) * 3;
    const std::size_t source_stride = static_cast<std::size_t>(size_or_stride);
    // Either side may pad its rows, so each row is copied to its own start and the padding is left
    // out.
    for (std::size_t y = 0; y < bgr.height; ++y)
        std::memcpy(bgr.Row(y), data + y * source_stride, row_bytes);
    return std::make_shared<FrameBundle>(std::move(bgr));
}

FrameView BorrowFrame(const uint8_t* data, int stride, int width, int height, int format) {
    if ((format != FRAME_PIXEL_FORMAT_BGR24 && format != FRAME_PIXEL_FORMAT_GRAY8) ||
        !IsDescribedFrame(data, stride, width, height, format))
        return FrameView();
    // The view points into the caller's memory, which must outlive it. The cast only satisfies the
    // constructor's pointer type; the pixels came in as const and should be treated as read-only.
    return FrameView(static_cast<std::size_t>(width), static_cast<std::size_t>(height), stride,
                     format == FRAME_PIXEL_FORMAT_BGR24 ? FrameView::Bgr24 : FrameView::Gray8,
                     const_cast<uint8_t*>(data));
}

FrameView DownscaleView(const FrameView& view, float factor) {
    // Written as a negation so that a NaN factor also ends in a plain copy, like a factor of 1 or
    // less.
    if (!(factor > 1.0f) || view.data == nullptr) return CopyView(view);
    const std::size_t width = ShrunkSide(view.width, factor);
    const std::size_t height = ShrunkSide(view.height, factor);
    // A factor just above 1 can round back to the same size: 100 / 1.001 is about 99.9, which
    // gives 100 again.
    if (width == view.width && height == view.height) return CopyView(view);

    FrameView shrunk(width, height, view.format);
    if (shrunk.data == nullptr) return FrameView();
    // Channels are one byte each, so the pixel size in bytes doubles as the channel count.
    void* resizer = SimdResizerInit(view.width, view.height, width, height, view.PixelSize(),
                                    SimdResizeChannelByte, SimdResizeMethodArea);
    if (resizer == nullptr) return FrameView();
    SimdResizerRun(resizer, view.data, static_cast<std::size_t>(view.stride), shrunk.data,
                   static_cast<std::size_t>(shrunk.stride));
    // The resizer is a raw handle with no destructor to free it, so it is released by hand once it
    // has run.
    SimdRelease(resizer);
    return shrunk;
}

FrameView CopyView(const FrameView& view) {
    return view.Clone();
}
