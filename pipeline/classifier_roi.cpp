// The crop around a meteor and the letterboxed network input, and the way
// back from network pixels to image pixels.
#include <algorithm>
#include <cmath>

#include "classifier.h"

namespace {

using View = Classifier::View;

// Start and length of a crop of side `side` centred on [low, high), shifted
// and shortened to stay inside [0, limit).
std::pair<int64_t, int64_t> CropSpan(int64_t low, int64_t high, int64_t side, int64_t limit) {
    // The length never exceeds the limit, so the upper bound of the clamp below cannot be
    // negative. With side 128 and limit 640, [100, 140) starts at 120 - 64 = 56, while [0, 20)
    // would start at -54 and is shifted to 0. Side 700 in limit 480 gives the whole span from 0.
    const int64_t length = std::min(side, limit);
    const int64_t start = std::clamp((low + high) / 2 - side / 2, int64_t{0}, limit - length);
    return {start, length};
}

// The crop as BGR24; empty for a format without a conversion.
View ToBgr(View crop) {
    // A crop that is already BGR24, or has no pixels, is handed back without a conversion.
    if (crop.format == View::Bgr24 || crop.data == nullptr) return crop;
    View bgr(crop.width, crop.height, View::Bgr24);
    if (bgr.data == nullptr) return View();
    switch (crop.format) {
        case View::Gray8:
            SimdGrayToBgr(crop.data, crop.width, crop.height, crop.stride, bgr.data, bgr.stride);
            break;
        case View::Bgra32:
            SimdBgraToBgr(crop.data, crop.width, crop.height, crop.stride, bgr.data, bgr.stride);
            break;
        case View::Rgb24:
            SimdRgbToBgr(crop.data, crop.width, crop.height, crop.stride, bgr.data, bgr.stride);
            break;
        case View::Rgba32:
            SimdRgbaToBgr(crop.data, crop.width, crop.height, crop.stride, bgr.data, bgr.stride);
            break;
        default:
            return View();
    }
    return bgr;
}

// Expects BGR24 input, as the resizer is set up for three byte channels; an empty view means
// failure.
View ResizeBilinear(const View& source, size_t width, size_t height) {
    View resized(width, height, View::Bgr24);
    void* resizer = SimdResizerInit(source.width, source.height, width, height, 3,
                                    SimdResizeChannelByte, SimdResizeMethodBilinear);
    if (resizer == nullptr || resized.data == nullptr) {
        // The resizer is a plain handle that nothing frees on its own, so it is released on this
        // path as well as after the run.
        if (resizer != nullptr) SimdRelease(resizer);
        return View();
    }
    SimdResizerRun(resizer, source.data, source.stride, resized.data, resized.stride);
    SimdRelease(resizer);
    return resized;
}

int32_t RoundHalfAway(double value) {
    return static_cast<int32_t>(std::lround(value));
}

// One corner coordinate from network to image pixels, in single precision.
long MapCoordinate(long value, int32_t pad, float scale, int64_t crop_low, int64_t crop_high,
                   int image_size) {
    // Undoes the preparation in reverse: take off the padding, divide by the scale, add the crop's
    // start. With pad 10, scale 0.5 and a crop starting at 100, network pixel 74 becomes 64 / 0.5
    // + 100 = 228.
    float mapped = (static_cast<float>(value) - static_cast<float>(pad)) / scale +
                   static_cast<float>(crop_low);
    // The crop's high edge is exclusive, so the last pixel allowed is one less. A box lying wholly
    // beyond one side has both edges moved to the same pixel and ends up empty, which the geometry
    // check then rejects.
    mapped = std::min(mapped, static_cast<float>(crop_high - 1));
    mapped = std::max(mapped, static_cast<float>(crop_low));
    mapped = std::min(mapped, static_cast<float>(image_size - 1));
    mapped = std::max(mapped, 0.0f);
    return static_cast<long>(mapped);
}

}  // namespace

Classifier::PreparedROI Classifier::PrepareROIForNetSize(const View& image, const Rect& box,
                                                         int32_t net_size, View& roi, View& net) {
    PreparedROI prepared;
    // Both views are emptied first, so every early return leaves them without pixels and the
    // returned edges at 0; callers detect failure by that.
    roi.Release();
    net.Release();
    if (image.data == nullptr || image.width == 0 || image.height == 0) return prepared;

    const int64_t n = net_size;
    // An empty or reversed box counts as one pixel wide or high.
    const int64_t box_width = std::max<int64_t>(1, box.right - box.left);
    const int64_t box_height = std::max<int64_t>(1, box.bottom - box.top);
    // The side is never below the network size, so a small meteor is not enlarged when the image
    // has room: a 40 by 30 box with size 128 gives a 128 by 128 crop at scale 1. A 300 by 100 box
    // gives side 300.
    const int64_t side = std::max({n, box_width, box_height});
    const auto [y0, h] = CropSpan(box.top, box.bottom, side, static_cast<int64_t>(image.height));
    const auto [x0, w] = CropSpan(box.left, box.right, side, static_cast<int64_t>(image.width));

    // The clone gives the crop its own pixels, independent of the caller's image.
    View crop = ToBgr(image.Region(x0, y0, x0 + w, y0 + h).Clone());
    if (crop.data == nullptr) return prepared;

    // The crop is not square where the image is shorter than the side, and the smaller ratio makes
    // both dimensions fit. For size 128 and a crop of 300 by 200 the scale is about 0.427, giving
    // 128 by 85.
    const float scale = std::min(static_cast<float>(n) / static_cast<float>(w),
                                 static_cast<float>(n) / static_cast<float>(h));
    const int64_t scaled_width = std::max<int64_t>(1, RoundHalfAway(static_cast<float>(w) * scale));
    const int64_t scaled_height =
        std::max<int64_t>(1, RoundHalfAway(static_cast<float>(h) * scale));
    // Taking off 0.1 makes an odd remainder round down instead of up: 128 - 85 = 43 gives 21.4, so
    // 21 rows go above and 22 below. A remainder of 0 gives -0.1, which rounds to 0.
    const int32_t pad_x = RoundHalfAway(static_cast<double>(n - scaled_width) * 0.5 - 0.1);
    const int32_t pad_y = RoundHalfAway(static_cast<double>(n - scaled_height) * 0.5 - 0.1);

    View resized;
    const bool same_size = scaled_width == w && scaled_height == h;
    if (!same_size) {
        resized = ResizeBilinear(crop, static_cast<size_t>(scaled_width),
                                 static_cast<size_t>(scaled_height));
        if (resized.data == nullptr) return prepared;
    }
    // A reference, not a copy: at equal size it is the crop itself, so the crop must stay in place
    // until the pixels are copied.
    const View& scaled = same_size ? crop : resized;

    net.Recreate(static_cast<size_t>(n), static_cast<size_t>(n), View::Bgr24);
    if (net.data == nullptr) {
        net.Release();
        return prepared;
    }
    // The whole input is filled first and the picture laid over it, which leaves the border in the
    // fill value.
    SimdFill(net.data, net.stride, net.width, net.height, 3, kLetterboxFill);
    // Start and size are held inside the input, so the copy cannot write past its edges whatever
    // the rounding gave.
    const int64_t left = std::clamp<int64_t>(pad_x, 0, n);
    const int64_t top = std::clamp<int64_t>(pad_y, 0, n);
    const int64_t copy_width = std::min<int64_t>(scaled_width, n - left);
    const int64_t copy_height = std::min<int64_t>(scaled_height, n - top);
    if (copy_width > 0 && copy_height > 0)
        SimdCopy(scaled.data, scaled.stride, copy_width, copy_height, 3,
                 net.data + top * net.stride + left * 3, net.stride);

    // Done last, when nothing can fail any more: the move takes the pixels that `scaled` may refer
    // to, and the edges are set only for a complete result.
    roi = std::move(crop);
    prepared.left = x0;
    prepared.top = y0;
    prepared.right = x0 + w;
    prepared.bottom = y0 + h;
    prepared.scale = scale;
    prepared.pad_x = pad_x;
    prepared.pad_y = pad_y;
    return prepared;
}

void Classifier::MapToOriginal(std::vector<Output>& outputs, const PreparedROI& prepared,
                               int image_width, int image_height) {
    // The test is written this way round so that a scale that is not a number is refused along
    // with zero and negative ones, before the division.
    if (outputs.empty() || !(prepared.scale > 0)) return;
    for (Output& output : outputs) {
        Rect& box = output.box;
        box.left = MapCoordinate(box.left, prepared.pad_x, prepared.scale, prepared.left,
                                 prepared.right, image_width);
        box.right = MapCoordinate(box.right, prepared.pad_x, prepared.scale, prepared.left,
                                  prepared.right, image_width);
        box.top = MapCoordinate(box.top, prepared.pad_y, prepared.scale, prepared.top,
                                prepared.bottom, image_height);
        box.bottom = MapCoordinate(box.bottom, prepared.pad_y, prepared.scale, prepared.top,
                                   prepared.bottom, image_height);
    }
}
