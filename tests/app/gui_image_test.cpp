/*
 * Pins down the GUI's image functions on small pictures in Gray8, Rgb24 and Bgr24: copying,
 * wrapping, saving, loading, converting, resizing, painting and mask overlays. A typical test
 * builds a solid image or wraps a few bytes, runs one function and reads single pixels back
 * through the stride. Tables of cases carry a name that SCOPED_TRACE adds to a failure. Error
 * texts are compared word for word, so a reworded message has to be changed here as well.
 */
#include "ui/common/gui_image.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "common/read_binary_file.h"
#include "tests/support/image_bombs.h"
#include "tests/support/temp_folder.h"

namespace {

using Format = GuiImageFormat;

// Rows may be padded, so the row offset comes from the stride and not from width * 3. The bytes
// come back in memory order, which for Bgr24 means blue first. The image must have three bytes per
// pixel, and x and y are not checked.
std::array<uint8_t, 3> PixelAt(const GuiImage& image, int x, int y) {
    const uint8_t* p = image.data + y * image.stride + x * 3;
    return {p[0], p[1], p[2]};
}

// For Gray8 only, as x counts whole bytes; the stride again skips the padding of a row.
uint8_t GrayAt(const GuiImage& image, int x, int y) {
    return image.data[y * image.stride + x];
}

// Writes an RGBA PNG through the image layer's own encoder.
void WriteRgbaPng(const std::string& path) {
    // 4 x 2 pixels of 4 bytes make 32 bytes in rows of 16. Every byte is 200, so the load test can
    // expect 200 first in whichever order the colours are stored.
    const std::vector<uint8_t> rgba(4 * 4 * 2, 200);
    ASSERT_TRUE(SimdImageSaveToFile(rgba.data(), 16, 4, 2, SimdPixelFormatRgba32, SimdImageFilePng,
                                    6, path.c_str()));
}

TEST(GuiImage, CopiesAreDeepAndAligned) {
    // Five Bgr24 pixels take 15 bytes, an odd length, so the stride below is a multiple of the
    // alignment only if the row is padded.
    GuiImage original = MakeSolidGuiImage(5, 3, Format::Bgr24, 1, 2, 3);
    ASSERT_FALSE(original.Empty());
    EXPECT_EQ(original.stride % static_cast<ptrdiff_t>(SimdAlignment()), 0);

    GuiImage copy = original;
    ASSERT_FALSE(copy.Empty());
    EXPECT_NE(copy.data, original.data);
    // The copy has to own its pixels, or they would be lost or shared once the original goes.
    EXPECT_TRUE(copy.owner);
    copy.data[0] = 99;
    EXPECT_EQ(original.data[0], 1);

    // An assignment that freed its old pixels before reading the source would lose the 99 written
    // above.
    copy = copy;  // self-assignment keeps the pixels
    EXPECT_EQ(copy.data[0], 99);
}

TEST(GuiImage, CopiesOfEmptyOrUnsupportedImagesAreEmpty) {
    const GuiImage empty;
    EXPECT_TRUE(GuiImage(empty).Empty());

    std::vector<uint8_t> bgra(4 * 2 * 2, 7);
    GuiImage borrowed;  // a Bgra32 view that does not own its pixels
    borrowed.width = 2;
    borrowed.height = 2;
    borrowed.stride = 8;
    borrowed.format = Format::Bgra32;
    borrowed.data = bgra.data();
    // The view has a size, a stride and pixels, so the empty clone is due to its format alone.
    EXPECT_TRUE(CloneGuiImage(borrowed).Empty());
    borrowed.data = nullptr;  // the vector frees the pixels
}

TEST(GuiImage, WrapCopiedGuiImageChecksItsInput) {
    // 64 bytes are more than the largest case needs (16 x 2 = 32), so a refusal comes from the
    // arguments and not from a short buffer.
    const std::vector<uint8_t> pixels(64, 9);
    struct Case {
        const char* name;
        const uint8_t* data;
        int stride, width, height;
        Format format;
        bool expect_image;
    };
    // Four Bgr24 pixels fill 12 bytes, so a stride of 12 is the smallest that passes and 11 is
    // refused. Each refused row spoils one argument.
    const Case cases[] = {
        {"bgr rows", pixels.data(), 12, 4, 2, Format::Bgr24, true},
        {"stride one byte short of a row", pixels.data(), 11, 4, 2, Format::Bgr24, false},
        {"null data", nullptr, 12, 4, 2, Format::Bgr24, false},
        {"zero width", pixels.data(), 12, 0, 2, Format::Bgr24, false},
        {"zero height", pixels.data(), 12, 4, 0, Format::Bgr24, false},
        {"zero stride", pixels.data(), 0, 4, 2, Format::Gray8, false},
        {"bgra is not supported", pixels.data(), 16, 4, 2, Format::Bgra32, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GuiImage image = WrapCopiedGuiImage(c.data, c.stride, c.width, c.height, c.format);
        EXPECT_EQ(!image.Empty(), c.expect_image);
    }
}

TEST(GuiImage, SolidColourFollowsMemoryOrder) {
    // The last three arguments are bytes in memory order, not red, green and blue: the same 255,
    // 0, 0 is used for both formats.
    const GuiImage rgb = MakeSolidGuiImage(4, 2, Format::Rgb24, 255, 0, 0);
    const GuiImage bgr = MakeSolidGuiImage(4, 2, Format::Bgr24, 255, 0, 0);
    ASSERT_FALSE(rgb.Empty());
    ASSERT_FALSE(bgr.Empty());
    // The same bytes are red in RGB and blue in BGR: converted to RGB, the
    // BGR image shows its blue.
    EXPECT_EQ(PixelAt(rgb, 3, 1), (std::array<uint8_t, 3>{255, 0, 0}));
    const GuiImage bgr_as_rgb = ConvertGuiImage(bgr, Format::Rgb24);
    EXPECT_EQ(PixelAt(bgr_as_rgb, 3, 1), (std::array<uint8_t, 3>{0, 0, 255}));

    // A zero side and a four-channel format both give an empty image, which is the only sign of
    // failure this function has.
    EXPECT_TRUE(MakeSolidGuiImage(0, 2, Format::Gray8, 1, 1, 1).Empty());
    EXPECT_TRUE(MakeSolidGuiImage(2, 2, Format::Rgba32, 1, 1, 1).Empty());
}

TEST(GuiImage, SaveTakesTheTypeFromTheExtension) {
    tw::test::TempFolder folder;
    const GuiImage image = MakeSolidGuiImage(8, 8, Format::Rgb24, 10, 20, 30);
    struct Case {
        const char* name;
        const char* file;
        bool ok;
        // The first bytes expected in the written file. They prove which encoder ran, which the
        // file's name alone would not.
        std::vector<uint8_t> magic;
    };
    // The source is Rgb24 throughout, yet .pgm has to give P5, the binary grey format, and .ppm
    // P6, the colour one.
    const Case cases[] = {
        {"upper-case jpeg", "event.JPEG", true, {0xFF, 0xD8}},
        {"jpg", "event.jpg", true, {0xFF, 0xD8}},
        {"png", "event.png", true, {0x89, 'P', 'N', 'G'}},
        {"ppm", "event.ppm", true, {'P', '6'}},
        {"pgm", "event.pgm", true, {'P', '5'}},
        {"no extension", "event", false, {}},
        {"unknown extension", "event.bmp", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts filled so that a successful save is seen to clear it.
        std::string error = "stale";
        const std::string path = folder.File(c.file);
        // SimdImageFileUndefined leaves the type to the extension; the other tests name the type
        // themselves.
        EXPECT_EQ(SaveGuiImage(path, image, SimdImageFileUndefined, 90, &error), c.ok);
        if (!c.ok) {
            EXPECT_EQ(error, "image save failed");
            continue;
        }
        EXPECT_EQ(error, "");
        const std::vector<uint8_t> bytes = tw::ReadBinaryFile(path);
        // Must come before std::equal, which would read past the end of a file shorter than the
        // expected bytes.
        ASSERT_GE(bytes.size(), c.magic.size());
        EXPECT_TRUE(std::equal(c.magic.begin(), c.magic.end(), bytes.begin()));
    }
}

TEST(GuiImage, SaveRejectsMissingInput) {
    const GuiImage image = MakeSolidGuiImage(2, 2, Format::Gray8, 1, 0, 0);
    std::string error;
    // One argument is missing at a time, so each message belongs to a single check.
    EXPECT_FALSE(SaveGuiImage("", image, SimdImageFilePng, 6, &error));
    EXPECT_EQ(error, "empty image path");
    EXPECT_FALSE(SaveGuiImage("x.png", GuiImage(), SimdImageFilePng, 6, &error));
    EXPECT_EQ(error, "empty image");
}

TEST(GuiImage, LoadRoundTripsAndReportsEachFailure) {
    tw::test::TempFolder folder;
    const std::string png = folder.File("grey.png");
    const GuiImage grey = MakeSolidGuiImage(6, 4, Format::Gray8, 77, 0, 0);
    // This overload takes the image first and the path second, the reverse of the calls above. A
    // null error pointer is allowed when the reason is not wanted.
    ASSERT_TRUE(SaveGuiImage(grey, png, SimdImageFilePng, 6, nullptr));
    const std::string rgba = folder.File("alpha.png");
    WriteRgbaPng(rgba);
    const std::string garbage = folder.File("garbage.png");
    std::ofstream(garbage) << "not an image";

    struct Case {
        const char* name;
        std::string path;
        Format requested;
        const char* error;  // "" for success
        Format loaded;
        int width, height;
        uint8_t first_byte;
    };
    // Format::None keeps the format the file holds. Grey therefore stays Gray8, while the RGBA
    // file is refused until a three-channel format is asked for, which drops its alpha.
    const Case cases[] = {
        {"file's own format", png, Format::None, "", Format::Gray8, 6, 4, 77},
        {"grey as rgb", png, Format::Rgb24, "", Format::Rgb24, 6, 4, 77},
        {"alpha kept is unsupported", rgba, Format::None, "unsupported loaded image format",
         Format::None, 0, 0, 0},
        {"alpha dropped on request", rgba, Format::Rgb24, "", Format::Rgb24, 4, 2, 200},
        {"empty path", "", Format::None, "empty image path", Format::None, 0, 0, 0},
        {"bgra request", png, Format::Bgra32, "unsupported requested image format", Format::None, 0,
         0, 0},
        {"missing file", folder.File("missing.png"), Format::None, "image load failed",
         Format::None, 0, 0, 0},
        {"not an image", garbage, Format::None, "image load failed", Format::None, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as a real 1 x 1 image, so an empty `out` after a failure shows that the load
        // cleared it.
        GuiImage out = MakeSolidGuiImage(1, 1, Format::Gray8, 0, 0, 0);
        std::string error = "stale";
        const bool ok = LoadGuiImage(c.path, c.requested, out, &error);
        EXPECT_EQ(error, c.error);
        // An empty expected text stands for success, so the return value and the message have to
        // agree in each case.
        EXPECT_EQ(ok, std::string(c.error).empty());
        if (!ok) {
            EXPECT_TRUE(out.Empty());  // emptied first, whatever failed
            continue;
        }
        EXPECT_EQ(out.format, c.loaded);
        EXPECT_EQ(out.Width(), c.width);
        EXPECT_EQ(out.Height(), c.height);
        EXPECT_EQ(out.data[0], c.first_byte);
    }
}

// The pages' loads (previews, re-classification, masks, calibration) refuse
// a picture declaring more than 100 megapixels without building it, and the
// pages that show a reason have the same one for it.
TEST(GuiImage, PicturesBeyondOneHundredMegapixelsAreRefusedWithTheReason) {
    tw::test::TempFolder folder;
    for (const auto& picture : tw::test::OversizedPictures()) {
        SCOPED_TRACE(picture.name);
        const std::string path =
            tw::test::WritePicture(folder.File(std::string(picture.name) + ".img"), picture.bytes);
        // Read after the picture is written, so its encoded bytes already count. The peak never
        // falls, so a short-lived buffer inside a load would still show in the difference below.
        const long before = tw::test::PeakResidentKib();
        // Each requested format is refused by both routes, from the file and from memory, so the
        // limit cannot be passed by asking for fewer channels.
        for (Format requested : {Format::None, Format::Gray8, Format::Bgr24, Format::Rgb24}) {
            GuiImage out;
            std::string error;
            EXPECT_FALSE(LoadGuiImage(path, requested, out, &error));
            EXPECT_EQ(error, "image load failed");
            EXPECT_FALSE(LoadGuiImageFromMemory(picture.bytes, requested, out, nullptr));
        }
        // The bound is 16 MiB. More than 100 megapixels would fill over 95 MiB even at one byte
        // per pixel, so a decoded picture could not stay below it.
        EXPECT_LT(tw::test::PeakResidentKib() - before, 16 * 1024);
        // The load itself reports just the general failure. The size and the limit come from this
        // separate function, which is given the picture's bytes, with the path to name it in the
        // text.
        EXPECT_EQ(PictureTooLargeText(path, picture.bytes),
                  "Picture too large: " + path + " is " + std::to_string(picture.width) + " x " +
                      std::to_string(picture.height) + " pixels, at most 100 megapixels");
    }
    // A picture within the limit, or bytes without a header, have no such reason.
    EXPECT_EQ(PictureTooLargeText("x", std::vector<uint8_t>(64, 0x42)), "");
    EXPECT_TRUE(SaveGuiImage(folder.File("ok.png"), MakeSolidGuiImage(8, 8, Format::Gray8, 1, 0, 0),
                             SimdImageFilePng, 6, nullptr));
    // The path need not lead to a file here: "ok.png" lacks its folder, and the bytes are passed
    // along.
    EXPECT_EQ(PictureTooLargeText("ok.png", tw::ReadBinaryFile(folder.File("ok.png"))), "");
}

TEST(GuiImage, ConvertsBetweenTheThreeFormats) {
    // In Bgr24 these bytes are blue 10, green 20 and red 30, so as Rgb24 the pixel reads 30, 20,
    // 10.
    GuiImage bgr = MakeSolidGuiImage(3, 2, Format::Bgr24, 10, 20, 30);
    const GuiImage rgb = ConvertGuiImage(bgr, Format::Rgb24);
    EXPECT_EQ(PixelAt(rgb, 2, 1), (std::array<uint8_t, 3>{30, 20, 10}));
    const GuiImage grey =
        ConvertGuiImage(MakeSolidGuiImage(3, 2, Format::Gray8, 50, 0, 0), Format::Bgr24);
    EXPECT_EQ(PixelAt(grey, 0, 0), (std::array<uint8_t, 3>{50, 50, 50}));
    // Pure red and pure blue differ in luma: the channel order is honoured.
    const GuiImage red_rgb = MakeSolidGuiImage(1, 1, Format::Rgb24, 255, 0, 0);
    // Both images are the same red, so their greys are compared with each other and the exact luma
    // value is left open.
    const GuiImage red_bgr = MakeSolidGuiImage(1, 1, Format::Bgr24, 0, 0, 255);
    EXPECT_EQ(GrayAt(ConvertGuiImage(red_rgb, Format::Gray8), 0, 0),
              GrayAt(ConvertGuiImage(red_bgr, Format::Gray8), 0, 0));

    GuiImage out;
    std::string error;
    // This overload returns success and fills `out` and `error`, where the shorter one above
    // returns the image itself.
    EXPECT_FALSE(ConvertGuiImage(GuiImage(), Format::Rgb24, out, &error));
    EXPECT_EQ(error, "empty image");
    EXPECT_FALSE(ConvertGuiImage(bgr, Format::Bgra32, out, &error));
    EXPECT_EQ(error, "unsupported image format conversion");
    EXPECT_TRUE(out.Empty());
}

TEST(GuiImage, NearestResizeRepeatsPixels) {
    const uint8_t pixels[] = {10, 20, 30, 40};
    const GuiImage source = WrapCopiedGuiImage(pixels, 2, 2, 2, Format::Gray8);
    // Doubling both sides turns each source pixel into a 2 x 2 block: x 0 and 1 read column 0, x 2
    // and 3 read column 1, and rows go the same way. So (3, 0) shows 20 and (0, 3) shows 30.
    const GuiImage big = ResizeGuiImageNearest(source, 4, 4);
    ASSERT_EQ(big.Width(), 4);
    EXPECT_EQ(GrayAt(big, 0, 0), 10);
    EXPECT_EQ(GrayAt(big, 1, 1), 10);
    EXPECT_EQ(GrayAt(big, 3, 0), 20);
    EXPECT_EQ(GrayAt(big, 0, 3), 30);
    EXPECT_EQ(GrayAt(big, 3, 3), 40);

    GuiImage out;
    std::string error;
    // A target side of 0 is refused although the source is good; the next call has good sides and
    // an empty source.
    EXPECT_FALSE(ResizeGuiImageNearest(source, 0, 4, out, &error));
    EXPECT_EQ(error, "invalid resize dimensions");
    EXPECT_FALSE(ResizeGuiImageNearest(GuiImage(), 4, 4, out, &error));
    EXPECT_EQ(error, "empty image");
}

TEST(GuiImage, InvertTouchesGreyImagesOnly) {
    GuiImage grey = MakeSolidGuiImage(2, 2, Format::Gray8, 55, 0, 0);
    InvertGrayGuiImage(grey);
    // 255 - 55 = 200.
    EXPECT_EQ(GrayAt(grey, 1, 1), 200);
    GuiImage rgb = MakeSolidGuiImage(2, 2, Format::Rgb24, 55, 0, 0);
    // A colour image is left as it is, without any report, since the function returns nothing that
    // is checked here.
    InvertGrayGuiImage(rgb);
    EXPECT_EQ(rgb.data[0], 55);
}

TEST(GuiImage, BrushPaintsOnlyInsideTheImage) {
    struct Case {
        const char* name;
        int cx, cy, radius;
        int painted;  // pixels set to 255 in a 10x10 image
    };
    // A pixel is painted when dx * dx + dy * dy is at most radius * radius. With the centre at
    // (-2, 4) and radius 3, column 0 has dx = 2 and takes dy from -2 to 2, five pixels; column 1
    // has dx = 3 and takes only dy = 0. That makes 6.
    const Case cases[] = {
        {"radius 0 paints the centre", 4, 4, 0, 1},          {"radius 1 paints a plus", 4, 4, 1, 5},
        {"centre outside, radius reaching in", -2, 4, 3, 6}, {"centre far outside", -20, -20, 3, 0},
        {"radius covering the whole image", 5, 5, 100, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GuiImage image = MakeSolidGuiImage(10, 10, Format::Gray8, 0, 0, 0);
        // A circle that misses the image altogether still succeeds, with nothing painted. The
        // failures are the two below: an image that is not grey and a negative radius.
        EXPECT_TRUE(DrawFilledCircleGray(image, c.cx, c.cy, c.radius, 255));
        int painted = 0;
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 10; ++x) painted += GrayAt(image, x, y) == 255;
        EXPECT_EQ(painted, c.painted);
    }
    GuiImage rgb = MakeSolidGuiImage(4, 4, Format::Rgb24, 0, 0, 0);
    EXPECT_FALSE(DrawFilledCircleGray(rgb, 1, 1, 1, 255));
    GuiImage grey = MakeSolidGuiImage(4, 4, Format::Gray8, 0, 0, 0);
    EXPECT_FALSE(DrawFilledCircleGray(grey, 1, 1, -1, 255));
}

TEST(GuiImage, MaskOverlayBlendsMaskedPixelsTowardsYellow) {
    const GuiImage frame = MakeSolidGuiImage(2, 1, Format::Rgb24, 100, 100, 100);
    // Mask value 0 marks a pixel for the overlay and 255 leaves it alone, so only the left pixel
    // may change.
    const uint8_t mask_pixels[] = {0, 255};
    const GuiImage mask = WrapCopiedGuiImage(mask_pixels, 2, 2, 1, Format::Gray8);
    struct Case {
        const char* name;
        float alpha;
        std::array<uint8_t, 3> masked;
    };
    // Alpha is held to the range 0 to 1, so 2.0 acts as 1 and -1.0 as 0. At 0.5, red and green go
    // from 100 halfway to 255, which is 177.5 and rounds to 178; blue goes halfway to 0, which is
    // 50.
    const Case cases[] = {
        {"alpha above 1 is pure yellow", 2.0f, {255, 255, 0}},
        {"negative alpha leaves the image", -1.0f, {100, 100, 100}},
        {"half way rounds to nearest", 0.5f, {178, 178, 50}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GuiImage out;
        std::string error;
        ASSERT_TRUE(BuildMaskOverlayRgb(frame, mask, c.alpha, out, &error));
        EXPECT_EQ(PixelAt(out, 0, 0), c.masked);
        EXPECT_EQ(PixelAt(out, 1, 0), (std::array<uint8_t, 3>{100, 100, 100}));
    }
}

TEST(GuiImage, MaskOverlayReportsEachMismatch) {
    const GuiImage rgb = MakeSolidGuiImage(2, 2, Format::Rgb24, 1, 1, 1);
    const GuiImage bgr = MakeSolidGuiImage(2, 2, Format::Bgr24, 1, 1, 1);
    const GuiImage mask = MakeSolidGuiImage(2, 2, Format::Gray8, 0, 0, 0);
    const GuiImage small_mask = MakeSolidGuiImage(1, 1, Format::Gray8, 0, 0, 0);
    struct Case {
        const char* name;
        // References avoid a deep copy per case, so the images have to be declared before the
        // table and outlive it.
        const GuiImage& reference;
        const GuiImage& mask;
        const char* error;
    };
    const GuiImage empty;
    // This overload converts and resizes nothing: it wants an Rgb24 reference and a Gray8 mask of
    // the same size, and names the first thing that does not fit.
    const Case cases[] = {
        {"empty reference", empty, mask, "empty reference image"},
        {"empty mask", rgb, empty, "empty mask image"},
        {"bgr reference", bgr, mask, "mask overlay expects Rgb24 reference and Gray8 mask"},
        {"size mismatch", rgb, small_mask, "mask size does not match reference size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GuiImage out;
        std::string error;
        EXPECT_FALSE(BuildMaskOverlayRgb(c.reference, c.mask, 1.0f, out, &error));
        EXPECT_EQ(error, c.error);
    }
}

TEST(GuiImage, MaskMakerOverlayConvertsAndResizesTheMask) {
    const GuiImage frame = MakeSolidGuiImage(4, 4, Format::Bgr24, 0, 0, 0);
    const uint8_t mask_pixels[] = {0, 255, 255, 255};  // top-left quarter masked
    const GuiImage mask = WrapCopiedGuiImage(mask_pixels, 2, 2, 2, Format::Gray8);
    // The overload that returns the image accepts a Bgr24 frame and a mask of another size. Grown
    // from 2 x 2 to 4 x 4, the mask's single 0 covers (0, 0) to (1, 1), so (1, 1) turns yellow
    // while (2, 2) keeps the frame's black.
    const GuiImage overlay = BuildMaskOverlayRgb(frame, mask, 1.0f);
    ASSERT_EQ(overlay.format, Format::Rgb24);
    EXPECT_EQ(PixelAt(overlay, 1, 1), (std::array<uint8_t, 3>{255, 255, 0}));
    EXPECT_EQ(PixelAt(overlay, 2, 2), (std::array<uint8_t, 3>{0, 0, 0}));
    // Without a usable mask the frame comes back as RGB, without overlay.
    const GuiImage plain = BuildMaskOverlayRgb(frame, GuiImage(), 1.0f);
    EXPECT_EQ(plain.format, Format::Rgb24);
    // A missing mask can be done without, but a missing frame leaves nothing to show, so the
    // result is empty.
    EXPECT_TRUE(BuildMaskOverlayRgb(GuiImage(), mask, 1.0f).Empty());
}

}  // namespace
