// The pages' owning image buffer and the helpers that make, load, save,
// convert, resize and paint it. A GuiImage has exactly the member layout of
// Simd::View<Simd::MiAllocator> (width, height, stride, format, data, owner),
// so it can be handed to the Simd functions as it is. Every helper works on
// Gray8, Bgr24 and Rgb24 only; buffers made here have rows of width × bytes
// per pixel rounded up to SimdAlignment() and are allocated with that
// alignment through mimalloc.
//
// Threading: an image has no lock; a shared instance is guarded by its
// owner's lock. Copies are deep, so a copy handed to another thread is
// independent. Failure: no helper throws for bad input. The forms with an
// error text write one of the fixed English messages below into it on
// failure (when the pointer is not null) and "" on success, and replace `out`
// only on success (LoadGuiImage empties it first); the forms without one
// return an empty image on failure. Textures are made from an Rgb24 image by
// UpdateTexture (app/widgets.h).
#pragma once

#include <Simd/Simd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using GuiImageFormat = Simd::View<Simd::MiAllocator>::Format;

struct GuiImage {
    size_t width = 0;
    size_t height = 0;
    ptrdiff_t stride = 0;  // bytes per row
    GuiImageFormat format = GuiImageFormat::None;
    uint8_t* data = nullptr;
    bool owner = false;  // the buffer is freed with the image

    GuiImage() = default;
    // Deep copy when the source is not empty and of a supported format;
    // otherwise (or when no memory can be had) the copy is empty.
    GuiImage(const GuiImage& other);
    GuiImage& operator=(const GuiImage& other);
    GuiImage(GuiImage&& other) noexcept { Swap(other); }
    // Swaps all six members; the source's destructor frees the old buffer.
    GuiImage& operator=(GuiImage&& other) noexcept {
        Swap(other);
        return *this;
    }
    ~GuiImage();

    // Null data, a width or height of 0, or the format None.
    bool Empty() const {
        return data == nullptr || width == 0 || height == 0 || format == GuiImageFormat::None;
    }
    GuiImageFormat Format() const { return format; }
    int Width() const { return static_cast<int>(width); }
    int Height() const { return static_cast<int>(height); }

  private:
    void Swap(GuiImage& other) noexcept;
};

// Gray8, Bgr24 or Rgb24.
bool IsSupportedGuiImageFormat(GuiImageFormat format);

// Same rules as the copy constructor.
GuiImage CloneGuiImage(const GuiImage& source);

// A new owning copy of raw rows. Empty for null data, a width, height or
// stride of 0 or less, a stride shorter than a row, or an unsupported format.
GuiImage WrapCopiedGuiImage(const uint8_t* data, int stride, int width, int height,
                            GuiImageFormat format);

// An image filled with one colour: Gray8 takes c0 for every byte; Bgr24 and
// Rgb24 take c0, c1, c2 in memory order (c0 is blue for Bgr24, red for
// Rgb24). Empty for an unsupported format or a size of 0 or less.
GuiImage MakeSolidGuiImage(int width, int height, GuiImageFormat format, uint8_t c0, uint8_t c1,
                           uint8_t c2);

// Decodes a PNG, JPEG, PGM or PPM file. `requested` None keeps the file's
// own format (a file with transparency then fails). Errors: "empty image
// path", "unsupported requested image format", "image load failed",
// "unsupported loaded image format", "invalid loaded image dimensions",
// "image copy failed".
bool LoadGuiImage(const std::string& path, GuiImageFormat requested, GuiImage& out,
                  std::string* error);
GuiImage LoadGuiImage(const std::string& path, GuiImageFormat requested);
// LoadGuiImage over a file's bytes already read, for a caller that looks at
// them first (SimdImageSizeFromMemory); the same errors but the path's.
bool LoadGuiImageFromMemory(const std::vector<uint8_t>& bytes, GuiImageFormat requested,
                            GuiImage& out, std::string* error);

// The pages' refusal of a picture whose header declares more than
// SimdImageMaxPixels, which every load above refuses before decoding:
// tr("Picture too large: %s is %d x %d pixels, at most 100 megapixels") with
// `path` and the declared size. Empty when the bytes declare no more, or no
// size at all.
std::string PictureTooLargeText(const std::string& path, const std::vector<uint8_t>& bytes);

// Encodes and writes the image, truncating the file. Type
// SimdImageFileUndefined takes the type from the extension (png; jpg or
// jpeg; pgm and ppm as binary; case-insensitive); `quality` as
// SimdImageSaveToMemory takes it. Errors: "empty image path", "empty image",
// "unsupported image format", "image save failed" (also for a name whose
// type cannot be told).
bool SaveGuiImage(const std::string& path, const GuiImage& image, SimdImageFileType type,
                  int quality, std::string* error);
bool SaveGuiImage(const GuiImage& image, const std::string& path, SimdImageFileType type,
                  int quality, std::string* error);

// Grey to colour puts the grey value into all three channels; colour to grey
// is BT.601 luma; Bgr24 and Rgb24 swap channels; the same format clones.
// Errors: "empty image", "unsupported image format conversion", "image
// conversion failed".
bool ConvertGuiImage(const GuiImage& source, GuiImageFormat target, GuiImage& out,
                     std::string* error);
GuiImage ConvertGuiImage(const GuiImage& source, GuiImageFormat target);

// Nearest-neighbour resampling in the source's format; the same size copies.
// Errors: "empty image", "invalid resize dimensions", "unsupported image
// format".
bool ResizeGuiImageNearest(const GuiImage& source, int width, int height, GuiImage& out,
                           std::string* error);
GuiImage ResizeGuiImageNearest(const GuiImage& source, int width, int height);

// Every pixel p of a non-empty Gray8 image becomes 255 - p; any other image
// is left as it is.
void InvertGrayGuiImage(GuiImage& image);

// The mask brush: sets every pixel of a Gray8 image within `radius` of
// (cx, cy) to `value`, clipped to the image (the centre may lie outside).
// False for an empty or non-Gray8 image or a negative radius.
bool DrawFilledCircleGray(GuiImage& image, int cx, int cy, int radius, uint8_t value);

// Blends the masked-out pixels (mask value 0) of an Rgb24 reference towards
// yellow (255, 255, 0) by `alpha`, clamped to 0..1; other pixels stay.
// Errors: "empty reference image", "empty mask image", "mask overlay expects
// Rgb24 reference and Gray8 mask", "mask size does not match reference
// size", "mask overlay output allocation failed".
bool BuildMaskOverlayRgb(const GuiImage& reference, const GuiImage& mask, float alpha,
                         GuiImage& out, std::string* error);
// The mask maker's form: the frame is converted to Rgb24 and the mask to
// Gray8 (resized to the frame when the sizes differ). A failed frame
// conversion gives the empty image; any later failure gives the Rgb24 frame
// without overlay.
GuiImage BuildMaskOverlayRgb(const GuiImage& frame, const GuiImage& mask, float alpha);
