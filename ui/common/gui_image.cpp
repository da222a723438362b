/*
 * Loads, saves, converts, resizes and paints GUI images with one byte of grey or three bytes of
 * colour per pixel, using the Simd library for codecs and bulk pixel work. New pixel buffers come
 * from AllocateGuiImage, and functions with an `out` argument build their result in a local image
 * and move it out only once it is complete. Functions with an `error` argument fill it on failure
 * and clear it on success; the shorter forms that return an image drop the reason. Rows lie
 * `stride` bytes apart and can be wider than their pixels, so the code works row by row.
 */
#include "gui_image.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "common/read_binary_file.h"
#include "translations.h"

namespace {

using View = Simd::View<Simd::MiAllocator>;

// Sides and strides up to this value survive the casts to int that WrapCopiedGuiImage's parameters
// require.
constexpr size_t kMaxDimension = static_cast<size_t>(std::numeric_limits<int32_t>::max());

size_t BytesPerPixel(GuiImageFormat format) {
    return View::PixelSize(format);
}

void SetError(std::string* error, const char* text) {
    // Null means that the caller does not want the reason.
    if (error) *error = text;
}

// An owning image with uninitialised pixels and an aligned stride; empty when
// the format is unsupported, a size is 0 or the memory cannot be had.
GuiImage AllocateGuiImage(size_t width, size_t height, GuiImageFormat format) {
    GuiImage image;
    if (!IsSupportedGuiImageFormat(format) || width == 0 || height == 0) return image;
    const size_t pixel_size = BytesPerPixel(format);
    // Tested by division, because the product itself could wrap around and pass as a small number.
    if (width > std::numeric_limits<size_t>::max() / pixel_size) return image;
    // Each row is padded up to the alignment: with an alignment of 64, a row of 100 Rgb24 pixels
    // takes 300 bytes and gets a stride of 320.
    const size_t stride = SimdAlign(width * pixel_size, SimdAlignment());
    // The whole buffer size must fit size_t, and the stride must also fit the signed field that
    // stores it.
    if (stride > std::numeric_limits<size_t>::max() / height ||
        stride > static_cast<size_t>(std::numeric_limits<ptrdiff_t>::max()))
        return image;
    auto* pixels =
        static_cast<uint8_t*>(Simd::MiAllocator::Allocate(stride * height, SimdAlignment()));
    if (pixels == nullptr) return image;
    // The fields are filled only once the memory is held, so each earlier return hands back an
    // empty image. Setting `owner` makes the destructor release the buffer through the same
    // allocator.
    image.width = width;
    image.height = height;
    image.stride = static_cast<ptrdiff_t>(stride);
    image.format = format;
    image.data = pixels;
    image.owner = true;
    return image;
}

// Copies only the pixel bytes of each row, because the two strides may differ; the target's
// padding stays uninitialised. The source must hold at least the target's width and height in the
// target's format, which the callers establish beforehand.
void CopyRows(const uint8_t* source, size_t source_stride, GuiImage& target) {
    const size_t row_bytes = target.width * BytesPerPixel(target.format);
    for (size_t y = 0; y < target.height; ++y)
        std::memcpy(target.data + y * static_cast<size_t>(target.stride),
                    source + y * source_stride, row_bytes);
}

uint8_t BlendTowards(uint8_t value, float target, float alpha) {
    // Value 100 moved towards 255 at alpha 0.4 gives 60 + 102 = 162. Adding 0.5 after the clamp
    // rounds to the nearest integer, and the largest sum, 255.5, still truncates to 255.
    const float blended = static_cast<float>(value) * (1.0f - alpha) + target * alpha;
    return static_cast<uint8_t>(std::clamp(blended, 0.0f, 255.0f) + 0.5f);
}

}  // namespace

bool IsSupportedGuiImageFormat(GuiImageFormat format) {
    // The pixel loops and the resizer setup below treat every accepted format except Gray8 as
    // three bytes per pixel, so a four-byte format cannot be added here alone.
    return format == GuiImageFormat::Gray8 || format == GuiImageFormat::Bgr24 ||
           format == GuiImageFormat::Rgb24;
}

// Copies the pixels, so the new image owns its buffer even when `other` only refers to one.
// Failure is silent: without memory, or for an unsupported format, the new image is empty.
GuiImage::GuiImage(const GuiImage& other) {
    GuiImage copy = CloneGuiImage(other);
    Swap(copy);
}

GuiImage& GuiImage::operator=(const GuiImage& other) {
    if (this == &other) return *this;
    // The copy is complete before anything of this image changes; after the swap the local object
    // holds the old pixels and releases them on return.
    GuiImage copy = CloneGuiImage(other);
    Swap(copy);
    return *this;
}

GuiImage::~GuiImage() {
    if (owner && data != nullptr) Simd::MiAllocator::Free(data);
}

// The owner flag must travel with the pointer: otherwise a buffer could be freed twice or not at
// all.
void GuiImage::Swap(GuiImage& other) noexcept {
    std::swap(width, other.width);
    std::swap(height, other.height);
    std::swap(stride, other.stride);
    std::swap(format, other.format);
    std::swap(data, other.data);
    std::swap(owner, other.owner);
}

GuiImage CloneGuiImage(const GuiImage& source) {
    if (source.Empty() || !IsSupportedGuiImageFormat(source.format)) return GuiImage();
    GuiImage copy = AllocateGuiImage(source.width, source.height, source.format);
    if (copy.Empty()) return copy;
    // The clone has its own aligned stride, which can differ from that of the source, so the
    // buffer cannot be copied as one block.
    CopyRows(source.data, static_cast<size_t>(source.stride), copy);
    return copy;
}

GuiImage WrapCopiedGuiImage(const uint8_t* data, int stride, int width, int height,
                            GuiImageFormat format) {
    // Signs are checked while the values are still int; a negative stride cast to size_t would
    // turn into a huge number and pass the next test.
    if (data == nullptr || width <= 0 || height <= 0 || stride <= 0 ||
        !IsSupportedGuiImageFormat(format))
        return GuiImage();
    // A shorter stride would make the last row's copy read beyond the source buffer: 100 Rgb24
    // pixels need at least 300 bytes per row.
    if (static_cast<size_t>(stride) < static_cast<size_t>(width) * BytesPerPixel(format))
        return GuiImage();
    GuiImage image =
        AllocateGuiImage(static_cast<size_t>(width), static_cast<size_t>(height), format);
    if (image.Empty()) return image;
    CopyRows(data, static_cast<size_t>(stride), image);
    return image;
}

// The components are written in memory order, so 255, 0, 0 gives red in Rgb24 and blue in Bgr24.
// Gray8 uses `c0` alone, which makes the same call produce white.
GuiImage MakeSolidGuiImage(int width, int height, GuiImageFormat format, uint8_t c0, uint8_t c1,
                           uint8_t c2) {
    if (width <= 0 || height <= 0) return GuiImage();
    GuiImage image =
        AllocateGuiImage(static_cast<size_t>(width), static_cast<size_t>(height), format);
    if (image.Empty()) return image;
    for (size_t y = 0; y < image.height; ++y) {
        uint8_t* row = image.data + y * static_cast<size_t>(image.stride);
        if (format == GuiImageFormat::Gray8) {
            std::memset(row, c0, image.width);
            continue;
        }
        for (size_t x = 0; x < image.width; ++x) {
            row[3 * x] = c0;
            row[3 * x + 1] = c1;
            row[3 * x + 2] = c2;
        }
    }
    return image;
}

bool LoadGuiImage(const std::string& path, GuiImageFormat requested, GuiImage& out,
                  std::string* error) {
    // Emptied first, so that after a failed load the caller does not go on showing the previous
    // picture.
    out = GuiImage();
    if (path.empty()) {
        SetError(error, "empty image path");
        return false;
    }
    if (requested != GuiImageFormat::None && !IsSupportedGuiImageFormat(requested)) {
        SetError(error, "unsupported requested image format");
        return false;
    }
    // No test for an empty result is needed here, as the memory form reports empty bytes as a
    // failed load.
    const std::vector<uint8_t> bytes = tw::ReadBinaryFile(path);
    return LoadGuiImageFromMemory(bytes, requested, out, error);
}

bool LoadGuiImageFromMemory(const std::vector<uint8_t>& bytes, GuiImageFormat requested,
                            GuiImage& out, std::string* error) {
    out = GuiImage();
    if (requested != GuiImageFormat::None && !IsSupportedGuiImageFormat(requested)) {
        SetError(error, "unsupported requested image format");
        return false;
    }
    if (bytes.empty()) {
        SetError(error, "image load failed");
        return false;
    }
    size_t stride = 0;
    size_t width = 0;
    size_t height = 0;
    // The format goes in as the wanted layout and comes back as the layout of the decoded pixels.
    // With None the decoder chooses, which is why the result is checked for support again below.
    auto format = static_cast<SimdPixelFormatType>(requested);
    uint8_t* pixels =
        SimdImageLoadFromMemory(bytes.data(), bytes.size(), &stride, &width, &height, &format);
    if (pixels == nullptr) {
        SetError(error, "image load failed");
        return false;
    }
    // The decoder's buffer goes whatever happens below.
    const std::unique_ptr<uint8_t, void (*)(void*)> decoded(pixels, SimdFree);
    const auto loaded = static_cast<GuiImageFormat>(format);
    if (!IsSupportedGuiImageFormat(loaded)) {
        SetError(error, "unsupported loaded image format");
        return false;
    }
    const size_t pixel_size = BytesPerPixel(loaded);
    // The order matters: the division test stands before the product in the last term, so width *
    // pixel_size cannot wrap. The upper limits make the int casts of the copy below keep their
    // values.
    const bool valid = stride <= kMaxDimension && width <= kMaxDimension &&
                       height <= kMaxDimension && width > 0 && height > 0 &&
                       width <= std::numeric_limits<size_t>::max() / pixel_size &&
                       stride >= width * pixel_size;
    if (!valid) {
        SetError(error, "invalid loaded image dimensions");
        return false;
    }
    // The decoded buffer has to be released with SimdFree, while the destructor of GuiImage uses
    // its own allocator, so the pixels are copied instead of handed over.
    GuiImage copy = WrapCopiedGuiImage(pixels, static_cast<int>(stride), static_cast<int>(width),
                                       static_cast<int>(height), loaded);
    if (copy.Empty()) {
        SetError(error, "image copy failed");
        return false;
    }
    out = std::move(copy);
    SetError(error, "");
    return true;
}

std::string PictureTooLargeText(const std::string& path, const std::vector<uint8_t>& bytes) {
    size_t width = 0, height = 0;
    // An empty text covers two cases: the size is acceptable, or it could not be read from the
    // bytes. In the second case the caller goes on to decode, and the failure is reported there.
    if (!SimdImageSizeFromMemory(bytes.data(), bytes.size(), &width, &height) ||
        !SimdImageTooLarge(width, height))
        return "";
    // Every header the decoders read gives sides that fit an int.
    const char* format = tr("Picture too large: %s is %d x %d pixels, at most 100 megapixels");
    const int w = static_cast<int>(width), h = static_cast<int>(height);
    // The first call has no buffer and only measures the text. The second may write one byte more
    // than the string's size, because its terminator lands on the zero that std::string keeps
    // after its characters.
    std::string text(static_cast<size_t>(std::snprintf(nullptr, 0, format, path.c_str(), w, h)),
                     '\0');
    std::snprintf(text.data(), text.size() + 1, format, path.c_str(), w, h);
    return text;
}

GuiImage LoadGuiImage(const std::string& path, GuiImageFormat requested) {
    GuiImage image;
    LoadGuiImage(path, requested, image, nullptr);
    return image;
}

bool SaveGuiImage(const std::string& path, const GuiImage& image, SimdImageFileType type,
                  int quality, std::string* error) {
    if (path.empty()) {
        SetError(error, "empty image path");
        return false;
    }
    if (image.Empty()) {
        SetError(error, "empty image");
        return false;
    }
    if (!IsSupportedGuiImageFormat(image.format)) {
        SetError(error, "unsupported image format");
        return false;
    }
    // A caller that leaves the type undefined gets the one derived from the path; an explicit type
    // wins over whatever extension the path has.
    if (type == SimdImageFileUndefined) type = SimdImageFileTypeFromExtension(path.c_str());
    size_t size = 0;
    uint8_t* encoded = SimdImageSaveToMemory(
        image.data, static_cast<size_t>(image.stride), image.width, image.height,
        static_cast<SimdPixelFormatType>(image.format), type, quality, &size);
    // Ownership is taken before the result is checked, so the encoded bytes are released on each
    // of the returns that follow.
    const std::unique_ptr<uint8_t, void (*)(void*)> owned(encoded, SimdFree);
    if (encoded == nullptr || size == 0) {
        SetError(error, "image save failed");
        return false;
    }
    // The file is opened only after encoding has succeeded, because opening truncates it: a
    // picture that cannot be encoded leaves an existing file untouched.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (file)
        file.write(reinterpret_cast<const char*>(encoded), static_cast<std::streamsize>(size));
    if (!file) {
        SetError(error, "image save failed");
        return false;
    }
    SetError(error, "");
    return true;
}

bool SaveGuiImage(const GuiImage& image, const std::string& path, SimdImageFileType type,
                  int quality, std::string* error) {
    return SaveGuiImage(path, image, type, quality, error);
}

bool ConvertGuiImage(const GuiImage& source, GuiImageFormat target, GuiImage& out,
                     std::string* error) {
    if (source.Empty()) {
        SetError(error, "empty image");
        return false;
    }
    if (!IsSupportedGuiImageFormat(source.format) || !IsSupportedGuiImageFormat(target)) {
        SetError(error, "unsupported image format conversion");
        return false;
    }
    // Equal formats need only a copy. Otherwise the buffer starts uninitialised and is filled by
    // one of the converters below.
    GuiImage result = source.format == target
                          ? CloneGuiImage(source)
                          : AllocateGuiImage(source.width, source.height, target);
    if (result.Empty()) {
        SetError(error, "image conversion failed");
        return false;
    }
    const auto src_stride = static_cast<size_t>(source.stride);
    const auto dst_stride = static_cast<size_t>(result.stride);
    // Grey becomes three equal channels, so one routine serves both colour orders. The last branch
    // is left with Bgr24 to Rgb24 and the reverse, which are the same swap of the first and third
    // byte. With equal formats no branch runs, as the result is already a clone.
    if (source.format == GuiImageFormat::Gray8 && target != GuiImageFormat::Gray8)
        SimdGrayToBgr(source.data, source.width, source.height, src_stride, result.data,
                      dst_stride);
    else if (source.format == GuiImageFormat::Bgr24 && target == GuiImageFormat::Gray8)
        SimdBgrToGray(source.data, source.width, source.height, src_stride, result.data,
                      dst_stride);
    else if (source.format == GuiImageFormat::Rgb24 && target == GuiImageFormat::Gray8)
        SimdRgbToGray(source.data, source.width, source.height, src_stride, result.data,
                      dst_stride);
    else if (source.format != target)
        SimdBgrToRgb(source.data, source.width, source.height, src_stride, result.data, dst_stride);
    // `source` is no longer read from here on, so a caller may pass the same image as source and
    // `out`.
    out = std::move(result);
    SetError(error, "");
    return true;
}

GuiImage ConvertGuiImage(const GuiImage& source, GuiImageFormat target) {
    GuiImage image;
    ConvertGuiImage(source, target, image, nullptr);
    return image;
}

bool ResizeGuiImageNearest(const GuiImage& source, int width, int height, GuiImage& out,
                           std::string* error) {
    if (source.Empty()) {
        SetError(error, "empty image");
        return false;
    }
    if (width <= 0 || height <= 0) {
        SetError(error, "invalid resize dimensions");
        return false;
    }
    if (!IsSupportedGuiImageFormat(source.format)) {
        SetError(error, "unsupported image format");
        return false;
    }
    GuiImage result =
        AllocateGuiImage(static_cast<size_t>(width), static_cast<size_t>(height), source.format);
    if (result.Empty()) {
        SetError(error, "image conversion failed");
        return false;
    }
    // With equal sizes the rows are copied directly and no resampler is set up.
    if (result.width == source.width && result.height == source.height) {
        CopyRows(source.data, static_cast<size_t>(source.stride), result);
    } else {
        // The format check above leaves only the two colour layouts besides Gray8, and both have
        // three channels. Their order does not matter to the resampler.
        const size_t channels = source.format == GuiImageFormat::Gray8 ? 1 : 3;
        void* resizer = SimdResizerInit(source.width, source.height, result.width, result.height,
                                        channels, SimdResizeChannelByte, SimdResizeMethodNearest);
        if (resizer == nullptr) {
            // No resampler for these sizes: a black image of the asked size
            // rather than uninitialised memory.
            std::memset(result.data, 0, static_cast<size_t>(result.stride) * result.height);
        } else {
            SimdResizerRun(resizer, source.data, static_cast<size_t>(source.stride), result.data,
                           static_cast<size_t>(result.stride));
            SimdRelease(resizer);
        }
    }
    out = std::move(result);
    SetError(error, "");
    return true;
}

GuiImage ResizeGuiImageNearest(const GuiImage& source, int width, int height) {
    GuiImage image;
    ResizeGuiImageNearest(source, width, height, image, nullptr);
    return image;
}

void InvertGrayGuiImage(GuiImage& image) {
    // A colour or empty image is left unchanged, and the caller is not told.
    if (image.Empty() || image.format != GuiImageFormat::Gray8) return;
    for (size_t y = 0; y < image.height; ++y) {
        uint8_t* row = image.data + y * static_cast<size_t>(image.stride);
        // Values between the extremes are mirrored too, 100 becoming 155, so inverting twice
        // restores the mask exactly. The loop ends at the width and leaves the row padding alone.
        for (size_t x = 0; x < image.width; ++x) row[x] = static_cast<uint8_t>(255 - row[x]);
    }
}

bool DrawFilledCircleGray(GuiImage& image, int cx, int cy, int radius, uint8_t value) {
    if (image.Empty() || image.format != GuiImageFormat::Gray8 || radius < 0) return false;
    const int width = image.Width();
    const int height = image.Height();
    if (width <= 0 || height <= 0) return false;
    // The rows are clipped to the image, so the centre may lie outside it. A circle that misses
    // the image completely paints nothing, yet the function still returns true.
    const int first_row = std::max(cy - radius, 0);
    const int last_row = std::min(cy + radius, height - 1);
    for (int y = first_row; y <= last_row; ++y) {
        // The squares are taken in 64 bits, since a 32-bit product would overflow from a radius of
        // 46341 upwards.
        const int64_t dy = static_cast<int64_t>(y) - cy;
        const int64_t d = static_cast<int64_t>(radius) * radius - dy * dy;
        if (d < 0) continue;
        // Half the width of the circle in this row, by Pythagoras. With radius 5 and centre (10,
        // 10), row 13 has dy 3 and d 25 - 9 = 16, so h is 4 and columns 6 to 14 are filled.
        const auto h = static_cast<int64_t>(std::sqrt(static_cast<double>(d)));
        const int64_t first = std::max<int64_t>(cx - h, 0);
        const int64_t last = std::min<int64_t>(cx + h, width - 1);
        // In this row the circle lies wholly to the left or right of the image; going on would
        // turn a negative length into a huge size_t for memset.
        if (first > last) continue;
        std::memset(image.data + static_cast<size_t>(y) * static_cast<size_t>(image.stride) + first,
                    value, static_cast<size_t>(last - first + 1));
    }
    return true;
}

bool BuildMaskOverlayRgb(const GuiImage& reference, const GuiImage& mask, float alpha,
                         GuiImage& out, std::string* error) {
    if (reference.Empty()) {
        SetError(error, "empty reference image");
        return false;
    }
    if (mask.Empty()) {
        SetError(error, "empty mask image");
        return false;
    }
    if (reference.format != GuiImageFormat::Rgb24 || mask.format != GuiImageFormat::Gray8) {
        SetError(error, "mask overlay expects Rgb24 reference and Gray8 mask");
        return false;
    }
    // Both images are read below with the same x and y, so a smaller mask would be read beyond its
    // rows.
    if (reference.width != mask.width || reference.height != mask.height) {
        SetError(error, "mask size does not match reference size");
        return false;
    }
    // The tint goes into a clone, so the reference stays unblended and can be combined again after
    // the mask or alpha changes.
    GuiImage result = CloneGuiImage(reference);
    if (result.Empty()) {
        SetError(error, "mask overlay output allocation failed");
        return false;
    }
    // NaN compares false both ways; treat it as no overlay.
    const float a = std::isnan(alpha) ? 0.0f : std::clamp(alpha, 0.0f, 1.0f);
    for (size_t y = 0; y < result.height; ++y) {
        const uint8_t* mask_row = mask.data + y * static_cast<size_t>(mask.stride);
        uint8_t* row = result.data + y * static_cast<size_t>(result.stride);
        for (size_t x = 0; x < result.width; ++x) {
            // Only an exact 0 is tinted; a mask pixel of 1 already leaves the picture as it is.
            if (mask_row[x] != 0) continue;
            // Masked pixels move towards yellow, full red and green without blue. At alpha 0.4 a
            // grey of (64, 64, 64) becomes (140, 140, 38).
            row[3 * x] = BlendTowards(row[3 * x], 255.0f, a);
            row[3 * x + 1] = BlendTowards(row[3 * x + 1], 255.0f, a);
            row[3 * x + 2] = BlendTowards(row[3 * x + 2], 0.0f, a);
        }
    }
    out = std::move(result);
    SetError(error, "");
    return true;
}

// The lenient form: it converts both inputs and fits the mask to the frame where the strict form
// would refuse them. If the mask cannot be used, the frame comes back as plain Rgb24, so only an
// unusable frame yields an empty image.
GuiImage BuildMaskOverlayRgb(const GuiImage& frame, const GuiImage& mask, float alpha) {
    GuiImage rgb = ConvertGuiImage(frame, GuiImageFormat::Rgb24);
    if (rgb.Empty()) return rgb;
    GuiImage gray = ConvertGuiImage(mask, GuiImageFormat::Gray8);
    if (gray.Empty()) return rgb;
    if (gray.width != rgb.width || gray.height != rgb.height) {
        // The mask is fitted to the frame, so the result keeps the frame's size. Nearest neighbour
        // keeps masked pixels at exactly 0, which the blend tests for.
        gray = ResizeGuiImageNearest(gray, rgb.Width(), rgb.Height());
        if (gray.Empty()) return rgb;
    }
    GuiImage blended;
    if (!BuildMaskOverlayRgb(rgb, gray, alpha, blended, nullptr)) return rgb;
    return blended;
}
