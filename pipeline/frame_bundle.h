// One camera frame as it travels from the camera runtime to the detector
// back-ends, the frames that meteors keep and the live previews. It holds the
// pixels as delivered (raw bytes, or images the camera runtime already made)
// and two derived views, grey and BGR24, each made on first request and then
// kept. Always handled through std::shared_ptr<FrameBundle>.
#pragma once

#include <Simd/Simd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "plugin_host/plugin_api/plugin_abi.h"

// Byte counts of one bundle for the memory reports.
struct FrameBundleMemoryStats {
    uint64_t raw_bytes = 0;
    uint64_t gray_owned_bytes = 0;  // source_gray
    uint64_t bgr_owned_bytes = 0;   // source_bgr
    uint64_t gray_cache_bytes = 0;  // a converted grey view
    uint64_t bgr_cache_bytes = 0;   // a converted colour view
    bool gray_ready = false;        // the view is made and has pixels
    bool bgr_ready = false;
};

// Two threads may ask for the same view of one bundle for the first time
// together (a detector and a preview page share the preview bundle): each view
// is made under its own once-flag, and later requests only read.
struct FrameBundle {
    using View = Simd::View<Simd::MiAllocator>;

    // Copies delivered bytes: `stride_or_bytes` bytes for MJPEG, else
    // stride × height. Bytes that cannot describe the frame (no data, no size,
    // a stride shorter than a row, an MJPEG count of 0 or less) give an empty
    // bundle without pixels. GRAY8 bytes become the grey view as they are.
    FrameBundle(const uint8_t* data, int stride_or_bytes, int width, int height, int format);
    // A BGR24 image: its own colour view; format FRAME_PIXEL_FORMAT_BGR24.
    explicit FrameBundle(View&& bgr);
    // A grey image (FRAME_PIXEL_FORMAT_GRAY8 in practice): its own grey view.
    FrameBundle(View&& image, int format);
    // A grey and a colour image of the same frame: both views at once.
    FrameBundle(View&& gray, View&& bgr, int format);

    FrameBundle(const FrameBundle&) = delete;
    FrameBundle& operator=(const FrameBundle&) = delete;

    // The grey pixels for FRAME_PIXEL_FORMAT_GRAY8, else the colour source, else the raw
    // bytes; null for a bundle without any.
    const uint8_t* RawData() const;
    int RawStride() const { return raw_stride; }
    FrameBundleMemoryStats GetMemoryStats() const;

    // The view, made first when needed; empty (no pixels) when it cannot be
    // made, and then never tried again.
    View& Gray8();
    View& BGR24();
    void EnsureGray8();
    void EnsureBGR24();
    // A detector back-end's preferred layout (a DetPreferredFormat): makes
    // the grey or the colour view; any other value makes nothing.
    void EnsureFormat(int preferred);
    // Moves the grey source image into `out` when it is the bundle's own and
    // its only pixels (no raw bytes, no colour source); the bundle has no
    // grey view afterwards. False, changing nothing, otherwise. Only for the
    // sole owner of a bundle that no other thread can reach.
    bool TakeSourceGray(View& out);

    int32_t width = 0;
    int32_t height = 0;
    int32_t raw_stride = 0;  // for MJPEG the byte count
    int32_t format = FRAME_PIXEL_FORMAT_BGR24;
    std::vector<uint8_t> raw;
    View source_gray;
    View source_bgr;
    View gray8;  // aliases source_gray or raw, or owns a conversion
    View bgr24;  // aliases source_bgr or raw, or owns a conversion
    std::atomic<bool> gray_ready{false};
    std::atomic<bool> bgr_ready{false};

  private:
    void MakeGray8();
    void MakeBGR24();

    std::once_flag gray_once_;
    std::once_flag bgr_once_;
};

// Height × stride of an image with pixels, else 0: the bytes its pixels take,
// as every memory report counts them.
uint64_t ImageBytes(const FrameBundle::View& image);

// Luma of packed 4:2:2 frames (UYVY: Y at odd bytes, YUYV: Y at even bytes),
// expanded from video range: grey = ((clamp(Y, 16, 235) - 16) * 298 + 128) >> 8.
// Vectorised; a zero width or height writes nothing.
void UyvyToGray8(const uint8_t* src, size_t src_stride, size_t width, size_t height, uint8_t* dst,
                 size_t dst_stride);
void YuyvToGray8(const uint8_t* src, size_t src_stride, size_t width, size_t height, uint8_t* dst,
                 size_t dst_stride);
