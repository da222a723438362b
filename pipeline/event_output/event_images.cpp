/*
 * Turns an event's pixel views into PNG bytes or files and back, and picks the picture shown for
 * the event. HasPixels guards the encoder and the thumbnail choice, so a view without pixels
 * becomes an empty result instead of reaching the encoder or the resizer. Saving goes through
 * EncodeImage first and touches the disk only with complete bytes. No state is shared between
 * calls.
 */
#include "event_images.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string_view>

#include "common/read_binary_file.h"
#include "common/replace_file.h"

using View = Simd::View<Simd::MiAllocator>;

namespace {

// zlib level of every PNG of an event: most of level 9's size for far less
// time on full-size stacks.
constexpr int kPngCompression = 7;

// A copy of `image`, scaled down when its longer side exceeds the limit.
View ThumbnailCopy(const View& image) {
    const size_t longer = std::max(image.width, image.height);
    if (longer <= kThumbnailMaxSide) return image.Clone();
    // One factor for both sides keeps the proportions: 1920x1080 gives 256/1920, so 256x144. A
    // 4000x4 strip would round to a height of 0, hence the minimum of 1.
    const double factor = static_cast<double>(kThumbnailMaxSide) / static_cast<double>(longer);
    const auto side = [factor](size_t length) {
        return std::max<size_t>(1, static_cast<size_t>(std::lround(length * factor)));
    };
    View scaled(side(image.width), side(image.height), image.format);
    const std::unique_ptr<void, decltype(&SimdRelease)> resizer(
        SimdResizerInit(image.width, image.height, scaled.width, scaled.height, image.PixelSize(),
                        SimdResizeChannelByte, SimdResizeMethodArea),
        SimdRelease);
    // An empty view passes the failure on, and EncodeImage turns it into empty bytes.
    if (resizer == nullptr || scaled.data == nullptr) return {};
    SimdResizerRun(resizer.get(), image.data, image.stride, scaled.data, scaled.stride);
    return scaled;
}

}  // namespace

bool HasPixels(const View& image) {
    return image.data != nullptr && image.width > 0 && image.height > 0;
}

std::vector<std::uint8_t> EncodeImage(const View& image) {
    if (!HasPixels(image)) return {};
    size_t size = 0;
    const std::unique_ptr<uint8_t, decltype(&SimdFree)> encoded(
        SimdImageSaveToMemory(image.data, image.stride, image.width, image.height,
                              static_cast<SimdPixelFormatType>(image.format), SimdImageFilePng,
                              kPngCompression, &size),
        SimdFree);
    if (encoded == nullptr) return {};
    return {encoded.get(), encoded.get() + size};
}

bool SavePngImage(const std::string& path, const View& image, std::string* error,
                  int* error_number) {
    if (error_number != nullptr) *error_number = 0;
    const std::vector<std::uint8_t> bytes = EncodeImage(image);
    // Empty bytes have two causes, so the image is looked at again to name the right one.
    if (bytes.empty()) {
        if (error != nullptr) *error = HasPixels(image) ? "cannot encode PNG" : "no pixels";
        return false;
    }
    return tw::ReplaceFileContent(
        path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), error,
        error_number);
}

View LoadPngImage(const std::string& path) {
    const std::vector<std::uint8_t> bytes = tw::ReadBinaryFile(path);
    View image;
    // This first decode keeps the file's own format, which tells grey from colour; colour is then
    // decoded again from the same bytes.
    if (bytes.empty() || !image.Load(bytes.data(), bytes.size())) return {};
    // The decoder gives colour in the file's own order, RGB.
    if (image.format != View::Gray8 && !image.Load(bytes.data(), bytes.size(), View::Bgr24))
        return {};
    return image;
}

View MakeEventThumbnail(const View& stack, const Simd::Rectangle<long>& box,
                        const ClassifyResult& result, float det_conf) {
    if (det_conf < 0 && HasPixels(result.net)) return result.net.Clone();
    if (HasPixels(result.roi)) return ThumbnailCopy(result.roi);
    if (!HasPixels(stack)) return {};
    // Region clips the box to the stack and shares its memory, so ThumbnailCopy must give the
    // result pixels of its own.
    const View inside = stack.Region(box);
    return ThumbnailCopy(HasPixels(inside) ? inside : stack);
}
