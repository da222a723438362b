/*
 * Holds the pixels of one frame and derives grey and BGR24 views from them on demand. A
 * constructor either copies delivered bytes into raw or takes over finished images, and marks as
 * ready the views that need no conversion. Other requests go through EnsureGray8 or EnsureBGR24,
 * which run the matching Make method once and then publish the result through an atomic flag. A
 * view may only point into raw or a source image, so those buffers must stay in place as long as
 * the view is used.
 */
#include "frame_bundle.h"

#include <utility>

#include "plugin_host/plugin_api/det_plugin_api.h"

namespace {

using View = FrameBundle::View;

// Smallest row of a raw frame in bytes; 0 for a format of unknown layout.
size_t MinimumRowBytes(int format, int width) {
    const auto w = static_cast<size_t>(width);
    switch (format) {
        case FRAME_PIXEL_FORMAT_BGR24:
            return 3 * w;
        case FRAME_PIXEL_FORMAT_UYVY:
        case FRAME_PIXEL_FORMAT_YUYV:
            // Two pixels share four bytes, so an odd width still needs its last pair: width 5
            // gives (5 + 1) / 2 * 4 = 12 bytes, width 4 gives 8.
            return (w + 1) / 2 * 4;  // whole pixel pairs
        case FRAME_PIXEL_FORMAT_GRAY8:
            return w;
        default:
            // With a minimum of 0 an unknown format passes the stride test; its bytes are kept,
            // but no view is made from them.
            return 0;
    }
}

bool RawFrameIsUsable(const uint8_t* data, int stride_or_bytes, int width, int height, int format) {
    if (data == nullptr || width <= 0 || height <= 0 || stride_or_bytes <= 0) return false;
    // Compressed data has no rows; here the argument is a byte count, already known to be
    // positive.
    if (format == FRAME_PIXEL_FORMAT_MJPEG) return true;
    return static_cast<size_t>(stride_or_bytes) >= MinimumRowBytes(format, width);
}

// Built on an existing pointer, the result does not own its pixels: it frees nothing and is valid
// only while the buffer of `image` lives.
View Alias(const View& image) {
    return View(image.width, image.height, image.stride, image.format, image.data);
}

// The grey view of a grey source image.
View GrayAlias(const View& image) {
    return View(image.width, image.height, image.stride, View::Gray8, image.data);
}

// Only converted pixels count as cache: a view onto a source image or onto the
// raw bytes adds no memory of its own.
uint64_t CacheBytes(const View& view, bool ready) {
    return ready && view._owner ? ImageBytes(view) : 0;
}

}  // namespace

FrameBundle::FrameBundle(const uint8_t* data, int stride_or_bytes, int width_, int height_,
                         int format_)
    : format(format_) {
    // Returning here leaves the size 0 and raw empty, which the Make methods take as nothing to
    // convert.
    if (!RawFrameIsUsable(data, stride_or_bytes, width_, height_, format_)) return;
    width = width_;
    height = height_;
    raw_stride = stride_or_bytes;
    // Widened before multiplying so that large frames do not overflow int; a stride of 5760 over
    // 1080 rows copies 6220800 bytes, row padding included.
    const size_t bytes = format_ == FRAME_PIXEL_FORMAT_MJPEG
                             ? static_cast<size_t>(stride_or_bytes)
                             : static_cast<size_t>(stride_or_bytes) * static_cast<size_t>(height_);
    raw.assign(data, data + bytes);
    if (format_ == FRAME_PIXEL_FORMAT_GRAY8) {
        // Points straight into raw, which must therefore not be resized or reassigned from here
        // on.
        gray8 = View(width, height, raw_stride, View::Gray8, raw.data());
        gray_ready = true;
    }
}

FrameBundle::FrameBundle(View&& bgr) : source_bgr(std::move(bgr)) {
    width = static_cast<int32_t>(source_bgr.width);
    height = static_cast<int32_t>(source_bgr.height);
    raw_stride = static_cast<int32_t>(source_bgr.stride);
    format = FRAME_PIXEL_FORMAT_BGR24;
    // Taken from the member after the move, so the view points at pixels this bundle now owns.
    bgr24 = Alias(source_bgr);
    bgr_ready = true;
}

FrameBundle::FrameBundle(View&& image, int format_) : source_gray(std::move(image)) {
    width = static_cast<int32_t>(source_gray.width);
    height = static_cast<int32_t>(source_gray.height);
    raw_stride = static_cast<int32_t>(source_gray.stride);
    format = format_;
    gray8 = GrayAlias(source_gray);
    gray_ready = true;
}

FrameBundle::FrameBundle(View&& gray, View&& bgr, int format_)
    : source_gray(std::move(gray)), source_bgr(std::move(bgr)) {
    width = static_cast<int32_t>(source_gray.width);
    height = static_cast<int32_t>(source_gray.height);
    // The stride follows the image that the format names: the colour image for BGR24, otherwise
    // the grey one.
    raw_stride = static_cast<int32_t>(format_ != FRAME_PIXEL_FORMAT_BGR24 ? source_gray.stride
                                                                          : source_bgr.stride);
    format = format_;
    gray8 = GrayAlias(source_gray);
    bgr24 = Alias(source_bgr);
    gray_ready = true;
    bgr_ready = true;
}

const uint8_t* FrameBundle::RawData() const {
    // Grey frames are read through the view because their pixels may lie in raw or in source_gray.
    if (format == FRAME_PIXEL_FORMAT_GRAY8) return gray8.data;
    if (source_bgr.data != nullptr) return source_bgr.data;
    return raw.empty() ? nullptr : raw.data();
}

FrameBundleMemoryStats FrameBundle::GetMemoryStats() const {
    FrameBundleMemoryStats stats;
    stats.raw_bytes = raw.size();
    stats.gray_owned_bytes = ImageBytes(source_gray);
    stats.bgr_owned_bytes = ImageBytes(source_bgr);
    // A ready flag read with acquire order publishes the finished view.
    const bool gray = gray_ready.load(std::memory_order_acquire);
    const bool bgr = bgr_ready.load(std::memory_order_acquire);
    stats.gray_cache_bytes = CacheBytes(gray8, gray);
    stats.bgr_cache_bytes = CacheBytes(bgr24, bgr);
    // The flag alone is not enough: it is also set after a conversion that failed and left the
    // view empty.
    stats.gray_ready = gray && gray8.data != nullptr;
    stats.bgr_ready = bgr && bgr24.data != nullptr;
    return stats;
}

bool FrameBundle::TakeSourceGray(View& out) {
    // Another owner's pixels cannot be given away, and raw bytes or a colour source would mean the
    // grey image is not all the bundle holds.
    if (!source_gray._owner || source_gray.data == nullptr || !raw.empty() ||
        source_bgr.data != nullptr)
        return false;
    // Dropped before the move, since the alias would otherwise point at pixels that belong to
    // `out`. gray_ready stays set, so a later Gray8() returns this empty view and does not try to
    // rebuild it.
    gray8 = View();
    out = std::move(source_gray);
    return true;
}

FrameBundle::View& FrameBundle::Gray8() {
    EnsureGray8();
    return gray8;
}

FrameBundle::View& FrameBundle::BGR24() {
    EnsureBGR24();
    return bgr24;
}

void FrameBundle::EnsureGray8() {
    // The usual path once a view exists: the acquire load pairs with the release store below, so a
    // reader that sees true also sees the finished view.
    if (gray_ready.load(std::memory_order_acquire)) return;
    std::call_once(gray_once_, [this] {
        MakeGray8();
        // Set only after the view is written; the other order would let a second thread skip the
        // once-flag and read a half-made view. It is set for an empty result too, which is why a
        // failed conversion is not repeated.
        gray_ready.store(true, std::memory_order_release);
    });
}

void FrameBundle::EnsureBGR24() {
    if (bgr_ready.load(std::memory_order_acquire)) return;
    std::call_once(bgr_once_, [this] {
        MakeBGR24();
        bgr_ready.store(true, std::memory_order_release);
    });
}

void FrameBundle::EnsureFormat(int preferred) {
    if (preferred == DET_PREFERRED_FORMAT_GRAY8) EnsureGray8();
    if (preferred == DET_PREFERRED_FORMAT_BGR24) EnsureBGR24();
}

void FrameBundle::MakeGray8() {
    const auto w = static_cast<size_t>(width);
    const auto h = static_cast<size_t>(height);
    switch (format) {
        case FRAME_PIXEL_FORMAT_BGR24: {
            const uint8_t* bgr = RawData();
            if (bgr == nullptr) return;
            // The stride has to belong to the buffer RawData() chose, which prefers source_bgr to
            // raw.
            const auto stride =
                static_cast<size_t>(source_bgr.data != nullptr ? source_bgr.stride : raw_stride);
            gray8.Recreate(w, h, View::Gray8);
            // The view's own stride is passed because its rows may be padded beyond the width.
            if (gray8.data != nullptr) SimdBgrToGray(bgr, w, h, stride, gray8.data, gray8.stride);
            return;
        }
        case FRAME_PIXEL_FORMAT_UYVY:
        case FRAME_PIXEL_FORMAT_YUYV: {
            if (raw.empty()) return;
            gray8.Recreate(w, h, View::Gray8);
            if (gray8.data == nullptr) return;
            const auto extract = format == FRAME_PIXEL_FORMAT_UYVY ? UyvyToGray8 : YuyvToGray8;
            extract(raw.data(), raw_stride, w, h, gray8.data, gray8.stride);
            return;
        }
        case FRAME_PIXEL_FORMAT_MJPEG: {
            View decoded;
            // Grey is only the requested format. The decoded image states what it really holds, so
            // both grey and BGR24 results are handled below, and any other leaves the view empty.
            if (raw.empty() || !decoded.Load(raw.data(), raw.size(), View::Gray8)) return;
            if (decoded.format == View::Gray8) {
                gray8 = std::move(decoded);
            } else if (decoded.format == View::Bgr24) {
                // Sized from the decoded picture, not from the width and height given with the
                // frame.
                gray8.Recreate(decoded.width, decoded.height, View::Gray8);
                if (gray8.data != nullptr)
                    SimdBgrToGray(decoded.data, decoded.width, decoded.height, decoded.stride,
                                  gray8.data, gray8.stride);
            }
            return;
        }
        default:
            return;  // GRAY8 made its view at construction; other codes have none
    }
}

void FrameBundle::MakeBGR24() {
    const auto w = static_cast<size_t>(width);
    const auto h = static_cast<size_t>(height);
    switch (format) {
        case FRAME_PIXEL_FORMAT_BGR24: {
            const uint8_t* bgr = RawData();
            if (bgr == nullptr) return;
            const auto stride = source_bgr.data != nullptr ? source_bgr.stride : raw_stride;
            // No conversion is needed, so the view shares the delivered bytes. The cast is there
            // because a View holds a writable pointer; writing through this view changes raw as
            // well, and any grey view made from it later.
            bgr24 = View(w, h, stride, View::Bgr24, const_cast<uint8_t*>(bgr));
            return;
        }
        case FRAME_PIXEL_FORMAT_UYVY:
        case FRAME_PIXEL_FORMAT_YUYV: {
            if (raw.empty()) return;
            bgr24.Recreate(w, h, View::Bgr24);
            if (bgr24.data == nullptr) return;
            // The two converters take the same arguments and differ only in the byte order they
            // expect, so one call with BT.601 coefficients serves both.
            const auto convert =
                format == FRAME_PIXEL_FORMAT_UYVY ? SimdUyvy422ToBgr : SimdYuyv422ToBgr;
            convert(raw.data(), raw_stride, w, h, bgr24.data, bgr24.stride, SimdYuvBt601);
            return;
        }
        case FRAME_PIXEL_FORMAT_MJPEG: {
            View decoded;
            if (raw.empty() || !decoded.Load(raw.data(), raw.size(), View::Bgr24)) return;
            if (decoded.format == View::Bgr24) {
                bgr24 = std::move(decoded);
            } else if (decoded.format == View::Gray8) {
                bgr24.Recreate(decoded.width, decoded.height, View::Bgr24);
                if (bgr24.data != nullptr)
                    SimdGrayToBgr(decoded.data, decoded.width, decoded.height, decoded.stride,
                                  bgr24.data, bgr24.stride);
            }
            return;
        }
        case FRAME_PIXEL_FORMAT_GRAY8: {
            // Reads the grey view without calling EnsureGray8, because a grey bundle gets that
            // view at construction. It is null for an unusable frame or after TakeSourceGray, and
            // the colour view then stays empty.
            if (gray8.data == nullptr) return;
            bgr24.Recreate(gray8.width, gray8.height, View::Bgr24);
            if (bgr24.data != nullptr)
                SimdGrayToBgr(gray8.data, gray8.width, gray8.height, gray8.stride, bgr24.data,
                              bgr24.stride);
            return;
        }
        default:
            return;
    }
}

// The expansion stretches video range to full range: Y 16 becomes 0, and Y 235 becomes (219 * 298
// + 128) >> 8 = 255.
void UyvyToGray8(const uint8_t* src, size_t src_stride, size_t width, size_t height, uint8_t* dst,
                 size_t dst_stride) {
    SimdUyvy422ToGray(src, src_stride, width, height, dst, dst_stride);
}

void YuyvToGray8(const uint8_t* src, size_t src_stride, size_t width, size_t height, uint8_t* dst,
                 size_t dst_stride) {
    SimdYuyv422ToGray(src, src_stride, width, height, dst, dst_stride);
}

uint64_t ImageBytes(const View& image) {
    if (image.data == nullptr) return 0;
    // Counts row padding too: 10 rows of a 100-pixel grey image with a stride of 128 take 1280
    // bytes, not 1000.
    return static_cast<uint64_t>(image.height) * static_cast<uint64_t>(image.stride);
}
