/*
 * Round-trips pictures through the Simd image encoder and decoder in memory, then feeds the
 * decoder forged, cut and damaged files that it must refuse or turn into a consistent image.
 * Encode and Decode copy the library's buffers into vectors and free them at once, so the tests
 * own plain values and compare them with the source TestImage. Tests of oversized files also
 * compare peak memory before and after the call, since a refusal that comes after a large
 * allocation counts as a failure.
 */
#include <Simd/Simd.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

// jpeglib.h uses size_t and FILE without declaring them, so it comes after
// the standard headers.
// clang-format off
#include <jpeglib.h>
// clang-format on

#include "test_images.h"
#include "tests/support/image_bombs.h"

namespace {

using tw::test::FindJpegMarker;
using tw::test::ForgedProgressiveJpeg;
using tw::test::MakeImage;
using tw::test::PeakResidentKib;
using tw::test::TestImage;

using Bytes = std::vector<uint8_t>;

// Outcome of one decode. When ok is false, pixels is empty and the other fields are whatever the
// loader left in them. The stride is that of the library's buffer, not of pixels, whose rows carry
// no padding.
struct Decoded {
    bool ok = false;
    size_t stride = 0, width = 0, height = 0;
    SimdPixelFormatType format = SimdPixelFormatNone;
    Bytes pixels;  // width × pixel size bytes per row, rows packed

    // Steps by width and not by stride because the rows are packed, and checks no bounds. In a 5
    // pixel wide Rgb24 image, At(4, 3, 2) reads byte (3 * 5 + 4) * 3 + 2 = 59.
    uint8_t At(size_t x, size_t y, size_t c = 0) const {
        return pixels[(y * width + x) * SimdPixelSize(format) + c];
    }
};

// An empty result means that the encoder refused, so callers check for it before they rely on the
// bytes. The quality is passed on unchanged and its meaning depends on the file type: for PNG it
// is the compression level.
Bytes Encode(const TestImage& image, SimdPixelFormatType format, SimdImageFileType type,
             int quality = 100) {
    size_t size = 0;
    uint8_t* encoded = SimdImageSaveToMemory(image.Data(), image.stride, image.width, image.height,
                                             format, type, quality, &size);
    if (encoded == nullptr) return {};
    Bytes bytes(encoded, encoded + size);
    // The buffer belongs to the caller and comes from the library's own allocator, so it goes back
    // through SimdFree once the bytes are copied.
    SimdFree(encoded);
    return bytes;
}

// The format travels both ways: it goes in as the wanted layout, with SimdPixelFormatNone leaving
// the choice to the file, and comes back as the layout of the returned pixels. Each successful
// decode also checks the library's promises about alignment and stride, so all tests cover them.
Decoded Decode(const uint8_t* data, size_t size, SimdPixelFormatType wanted = SimdPixelFormatNone) {
    Decoded d;
    d.format = wanted;
    uint8_t* pixels =
        SimdImageLoadFromMemory(data, size, &d.stride, &d.width, &d.height, &d.format);
    if (pixels == nullptr) return d;
    d.ok = true;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pixels) % SimdAlignment(), 0u);
    // Rows are padded up to the next multiple of the alignment. With an alignment of 64, for
    // example, 23 pixels of 3 bytes take 69 bytes and the stride is 128.
    EXPECT_EQ(d.stride, SimdAlign(d.width * SimdPixelSize(d.format), SimdAlignment()));
    const size_t rowBytes = d.width * SimdPixelSize(d.format);
    // Only the used bytes of each row are kept. Padding has no defined content, so leaving it in
    // would make comparisons of whole pixel vectors meaningless.
    for (size_t y = 0; y < d.height; ++y)
        d.pixels.insert(d.pixels.end(), pixels + y * d.stride, pixels + y * d.stride + rowBytes);
    SimdFree(pixels);
    return d;
}

Decoded Decode(const Bytes& bytes, SimdPixelFormatType wanted = SimdPixelFormatNone) {
    return Decode(bytes.data(), bytes.size(), wanted);
}

// Colour `which` ('r', 'g', 'b' or 'a') of pixel (x, y) of a colour image
// whose pixels are laid out as `stored`.
int Channel(const TestImage& image, SimdPixelFormatType stored, size_t x, size_t y, char which) {
    // BGR layouts swap red and blue, that is indices 0 and 2. Green is at 1 and alpha at 3 in
    // either order.
    const bool bgrOrder = stored == SimdPixelFormatBgr24 || stored == SimdPixelFormatBgra32;
    switch (which) {
        case 'r':
            return image.At(x, y, bgrOrder ? 2 : 0);
        case 'g':
            return image.At(x, y, 1);
        case 'b':
            return image.At(x, y, bgrOrder ? 0 : 2);
        // Alpha is valid only for images of four channels; a three channel image has no index 3.
        default:
            return image.At(x, y, 3);
    }
}

// Decodes each file twice: once with no wish, to see which layout the file itself leads to, and
// once in the layout it was encoded from, where every sample must match the source.
TEST(ImageCodec, LosslessFormatsRoundTripExactly) {
    const struct {
        SimdImageFileType type;
        // The layout handed to the encoder, and the one a decode without a wish returns. The two
        // differ for BGR input, since PNG and PPM keep red first: a picture stored as Bgr24 comes
        // back as Rgb24.
        SimdPixelFormatType stored, native;
    } cases[] = {
        {SimdImageFilePng, SimdPixelFormatGray8, SimdPixelFormatGray8},
        {SimdImageFilePng, SimdPixelFormatBgr24, SimdPixelFormatRgb24},
        {SimdImageFilePng, SimdPixelFormatRgb24, SimdPixelFormatRgb24},
        {SimdImageFilePng, SimdPixelFormatBgra32, SimdPixelFormatRgba32},
        {SimdImageFilePng, SimdPixelFormatRgba32, SimdPixelFormatRgba32},
        {SimdImageFilePgmBin, SimdPixelFormatGray8, SimdPixelFormatGray8},
        {SimdImageFilePgmTxt, SimdPixelFormatGray8, SimdPixelFormatGray8},
        {SimdImageFilePpmBin, SimdPixelFormatBgr24, SimdPixelFormatRgb24},
        {SimdImageFilePpmTxt, SimdPixelFormatRgb24, SimdPixelFormatRgb24},
    };
    for (const auto& c : cases) {
        for (const auto& shape : tw::test::Shapes()) {
            SCOPED_TRACE("type " + std::to_string(c.type) + " format " + std::to_string(c.stored) +
                         " " + tw::test::Describe(shape));
            // The source rows may carry padding, so an encoder that took the rows as packed would
            // shift every row after the first and fail the comparison.
            const TestImage image =
                MakeImage(shape.width, shape.height, SimdPixelSize(c.stored), shape.padding, 17);
            const Bytes encoded = Encode(image, c.stored, c.type);
            ASSERT_FALSE(encoded.empty());

            const Decoded native = Decode(encoded);
            ASSERT_TRUE(native.ok);
            EXPECT_EQ(native.format, c.native);
            EXPECT_EQ(native.width, shape.width);
            EXPECT_EQ(native.height, shape.height);
            const Decoded same = Decode(encoded, c.stored);
            ASSERT_TRUE(same.ok);
            EXPECT_EQ(same.format, c.stored);
            for (size_t y = 0; y < shape.height; ++y) {
                for (size_t x = 0; x < shape.width; ++x) {
                    for (size_t ch = 0; ch < image.channels; ++ch)
                        ASSERT_EQ(same.At(x, y, ch), image.At(x, y, ch));
                    // A grey pixel has a single sample, so index 2 would read a neighbouring pixel
                    // or run past the end.
                    if (c.native == SimdPixelFormatGray8) continue;
                    // Red and blue are the samples that change places between BGR and RGB, so
                    // these two show whether the encoder reordered them.
                    ASSERT_EQ(native.At(x, y, 0), Channel(image, c.stored, x, y, 'r'));
                    ASSERT_EQ(native.At(x, y, 2), Channel(image, c.stored, x, y, 'b'));
                }
            }
        }
    }
}

// Loads one RGBA file in three other layouts, then a grey file as BGRA, so that both dropping and
// adding channels are covered.
TEST(ImageCodec, RequestedFormatsConvertOnLoad) {
    const TestImage rgba = MakeImage(9, 4, 4, 3, 5);
    const Bytes png = Encode(rgba, SimdPixelFormatRgba32, SimdImageFilePng);
    const Decoded gray = Decode(png, SimdPixelFormatGray8);
    const Decoded bgr = Decode(png, SimdPixelFormatBgr24);
    const Decoded rgb = Decode(png, SimdPixelFormatRgb24);
    ASSERT_TRUE(gray.ok && bgr.ok && rgb.ok);
    EXPECT_EQ(gray.format, SimdPixelFormatGray8);
    EXPECT_EQ(bgr.format, SimdPixelFormatBgr24);
    EXPECT_EQ(rgb.format, SimdPixelFormatRgb24);
    for (size_t y = 0; y < 4; ++y) {
        for (size_t x = 0; x < 9; ++x) {
            const int r = rgba.At(x, y, 0), g = rgba.At(x, y, 1), b = rgba.At(x, y, 2);
            // Grey is the usual weighted sum of the colours. For r = 100, g = 50, b = 200 it is
            // 29.9 + 29.35 + 22.8 = 82.05, so 81 to 83 pass; the margin of 1 leaves room for
            // integer arithmetic that rounds differently.
            EXPECT_NEAR(gray.At(x, y), std::lround(0.299 * r + 0.587 * g + 0.114 * b), 1);
            EXPECT_EQ(bgr.At(x, y, 0), b);
            EXPECT_EQ(bgr.At(x, y, 2), r);
            EXPECT_EQ(rgb.At(x, y, 0), r);  // alpha dropped, colours kept
        }
    }
    // Grey files expand into every colour channel, with opaque alpha.
    const TestImage grey = MakeImage(5, 5, 1, 0, 6);
    const Decoded expanded =
        Decode(Encode(grey, SimdPixelFormatGray8, SimdImageFilePgmBin), SimdPixelFormatBgra32);
    ASSERT_TRUE(expanded.ok);
    for (size_t c = 0; c < 3; ++c) EXPECT_EQ(expanded.At(4, 3, c), grey.At(4, 3));
    EXPECT_EQ(expanded.At(4, 3, 3), 255);

    // A layout the loader does not offer must make the load fail, not fall back to another one.
    Decoded unsupported = Decode(png, static_cast<SimdPixelFormatType>(2));
    EXPECT_FALSE(unsupported.ok);
}

// A smooth colour picture, as JPEG is meant for.
TestImage SmoothPicture(size_t width, size_t height, size_t channels) {
    // Serves only for the size and the row padding: the loop below overwrites every sample.
    TestImage image = MakeImage(width, height, channels, 7, 0);
    for (size_t y = 0; y < height; ++y) {
        for (size_t x = 0; x < width; ++x) {
            for (size_t c = 0; c < channels; ++c) {
                // The sine keeps values between 28 and 228, so the cast cannot wrap. The factor c
                // + 1 gives each channel its own frequency; with equal channels a swap of red and
                // blue would go unnoticed.
                image.At(x, y, c) =
                    static_cast<uint8_t>(128 + 100 * std::sin(0.05 * x * (c + 1) + 0.07 * y));
            }
        }
    }
    return image;
}

// JPEG loses detail, so the test bounds the mean error per sample instead of asking for equality.
// The odd sizes and the single pixel also cover pictures that do not fill whole 8 x 8 blocks.
TEST(ImageCodec, JpegRoundTripStaysClose) {
    const struct {
        SimdPixelFormatType stored;
        SimdPixelFormatType native;
        size_t width, height;
    } cases[] = {
        {SimdPixelFormatGray8, SimdPixelFormatGray8, 64, 48},
        {SimdPixelFormatBgr24, SimdPixelFormatRgb24, 65, 33},
        {SimdPixelFormatRgb24, SimdPixelFormatRgb24, 1, 1},
        {SimdPixelFormatBgra32, SimdPixelFormatRgb24, 17, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("format " + std::to_string(c.stored));
        const TestImage image = SmoothPicture(c.width, c.height, SimdPixelSize(c.stored));
        const Bytes jpeg = Encode(image, c.stored, SimdImageFileJpeg, 95);
        // Must stop the test here, because the next two lines index the first two bytes, which are
        // the start marker of every JPEG.
        ASSERT_GT(jpeg.size(), 2u);
        EXPECT_EQ(jpeg[0], 0xFF);
        EXPECT_EQ(jpeg[1], 0xD8);
        EXPECT_EQ(Decode(jpeg).format, c.native);
        // JPEG has no alpha, so a BGRA source is compared with a Bgr24 decode. The colour order
        // stays the same, and channels 0 to 2 line up with those of the source.
        const SimdPixelFormatType back =
            c.stored == SimdPixelFormatBgra32 ? SimdPixelFormatBgr24 : c.stored;
        const Decoded decoded = Decode(jpeg, back);
        ASSERT_TRUE(decoded.ok);
        ASSERT_EQ(decoded.width, c.width);
        ASSERT_EQ(decoded.height, c.height);
        double error = 0;
        for (size_t y = 0; y < c.height; ++y) {
            for (size_t x = 0; x < c.width; ++x) {
                for (size_t ch = 0; ch < SimdPixelSize(back); ++ch)
                    error += std::abs(decoded.At(x, y, ch) - image.At(x, y, ch));
            }
        }
        // For the 65 x 33 colour case this is 6435 samples, so the summed error has to stay below
        // 19305.
        EXPECT_LT(error / (c.width * c.height * SimdPixelSize(back)), 3.0);
    }
    // Lower quality gives fewer bytes.
    const TestImage picture = SmoothPicture(64, 64, 3);
    EXPECT_LT(Encode(picture, SimdPixelFormatBgr24, SimdImageFileJpeg, 20).size(),
              Encode(picture, SimdPixelFormatBgr24, SimdImageFileJpeg, 95).size());
}

// For PNG the quality argument changes the size of the file and never its pixels, so the two
// levels must decode to the same bytes.
TEST(ImageCodec, PngQualityIsTheCompressionLevel) {
    const TestImage picture = SmoothPicture(96, 64, 1);
    const Bytes stored = Encode(picture, SimdPixelFormatGray8, SimdImageFilePng, 0);
    const Bytes level7 = Encode(picture, SimdPixelFormatGray8, SimdImageFilePng, 7);
    EXPECT_GT(stored.size(), 96u * 64u);  // level 0 stores the rows uncompressed
    EXPECT_LT(level7.size(), stored.size());
    EXPECT_EQ(Decode(level7).pixels, Decode(stored).pixels);
}

// The samples are scaled from the declared maximum to 255: with a maximum of 15, the value 7
// becomes 7 * 255 / 15 = 119. The other cases put header fields and samples on shared lines, end
// the file right after the last digit, or place a comment between header fields.
TEST(ImageCodec, TextPnmHeadersAllowCommentsAndSmallerRanges) {
    const struct {
        const char* text;
        SimdPixelFormatType format;
        std::vector<uint8_t> pixels;
    } cases[] = {
        {"P2\n# made by hand\n3 1\n15\n0 7 15\n", SimdPixelFormatGray8, {0, 119, 255}},
        {"P2 2 2 255 1 2\n3 4", SimdPixelFormatGray8, {1, 2, 3, 4}},
        {"P3\n1 1 # trailing comment\n255\n10 20 30\n", SimdPixelFormatRgb24, {10, 20, 30}},
        {"P5\n2 1\n255\n\x01\xff", SimdPixelFormatGray8, {1, 255}},
    };
    for (const auto& c : cases) {
        // The P5 case also passes the terminating zero of its literal. That is one byte more than
        // its two samples need, and the decoder must still return exactly two pixels.
        const Decoded d = Decode(reinterpret_cast<const uint8_t*>(c.text),
                                 std::strlen(c.text) + (c.text[1] == '5'));
        ASSERT_TRUE(d.ok) << c.text;
        EXPECT_EQ(d.format, c.format);
        EXPECT_EQ(d.pixels, c.pixels) << c.text;
    }
}

// Samples above a maximum of 255 take two bytes, high byte first. The results are rounded: 0x8000
// of 65535 gives 127.502 and so 128, and 0x0101 gives 257 * 255 / 65535 = 1. A maximum of 256 is
// the smallest that needs two bytes. The sample 0x03e9 is 1001, above its maximum of 1000, and
// makes the whole file invalid.
TEST(ImageCodec, SixteenBitPnmSamplesAreScaledToEightBits) {
    using namespace std::string_literals;
    const struct {
        const char* name;
        // A string with an explicit length, since the samples contain zero bytes at which a plain
        // C string would end.
        std::string bytes;
        SimdPixelFormatType format;
        std::vector<uint8_t> pixels;  // empty: refused
    } cases[] = {
        {"binary grey",
         "P5\n4 1\n65535\n\x00\x00\xff\xff\x80\x00\x01\x01"s,
         SimdPixelFormatGray8,
         {0, 255, 128, 1}},
        {"binary grey, 12 bits",
         "P5 2 1 4095\n\x0f\xff\x08\x00"s,
         SimdPixelFormatGray8,
         {255, 128}},
        {"binary colour",
         "P6\n1 1\n65535\n\xff\xff\x00\x00\x80\x00"s,
         SimdPixelFormatRgb24,
         {255, 0, 128}},
        {"text grey", "P2\n3 1\n1023\n0 1023 512\n"s, SimdPixelFormatGray8, {0, 255, 128}},
        {"maximum of 256", "P5 1 1 256\n\x01\x00"s, SimdPixelFormatGray8, {255}},
        {"sample above the maximum", "P5 1 1 1000\n\x03\xe9"s, SimdPixelFormatGray8, {}},
        {"last sample cut in half", "P5\n2 1\n65535\n\x12\x34\x56"s, SimdPixelFormatGray8, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded d = Decode(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
        ASSERT_EQ(d.ok, !c.pixels.empty());
        if (!d.ok) continue;
        EXPECT_EQ(d.format, c.format);
        EXPECT_EQ(d.pixels, c.pixels);
    }
}

// The files declare about a thousand million pixels, yet hold under 1000 bytes. Failing is not
// enough: the peak memory shows whether the refusal came before the buffers were reserved.
TEST(ImageCodec, JpegWhoseBuffersWouldExceedTheCapIsRefusedBeforeTheyAreBuilt) {
    const struct {
        const char* name;
        // A JPEG frame header stores each side in 16 bits, so 65535 is the largest value that can
        // be forged.
        uint16_t width, height;
        SimdPixelFormatType wanted;
    } cases[] = {
        {"colour", 30000, 34464, SimdPixelFormatNone},
        {"grey request of a colour file", 33000, 33000, SimdPixelFormatGray8},
        // A grey output of just under the cap, but libjpeg's coefficients of
        // the three components would take three times as much.
        {"grey request, coefficients beyond the cap", 30000, 34464, SimdPixelFormatGray8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes forged = ForgedProgressiveJpeg(c.width, c.height);
        ASSERT_FALSE(forged.empty());
        ASSERT_LT(forged.size(), 1000u);
        // Taken after the forged file exists, so that the memory for building it does not count
        // against the decoder.
        const long before = PeakResidentKib();
        EXPECT_FALSE(Decode(forged, c.wanted).ok);
        // Building them would take gigabytes; refusing takes nothing.
        EXPECT_LT(PeakResidentKib() - before, 256 * 1024);
    }
}

// Every decode of the image layer (SimdImageLoadFromMemory and View::Load,
// which camera masks, MJPEG frames and the pages use) refuses a picture that
// declares more than 100 megapixels from its header: the forged files below
// would otherwise build up to 768 MB and decode for seconds. The size stays
// readable, so that a caller can say why.
TEST(ImageCodec, PicturesBeyondOneHundredMegapixelsAreRefusedFromTheHeader) {
    using namespace std::string_literals;
    std::vector<tw::test::OversizedPicture> pictures = tw::test::OversizedPictures();
    // Declares 100,010,000 pixels, just 10,000 over the limit, and supplies 64 of them. It is
    // added here because the shared list is used for its own set of pictures.
    const std::string pgm = "P5\n10001 10000\n255\n"s + std::string(64, '\x07');
    pictures.push_back(
        {"PGM one column over", SimdImageFilePgmBin, Bytes(pgm.begin(), pgm.end()), 10001, 10000});
    for (const auto& picture : pictures) {
        SCOPED_TRACE(picture.name);
        ASSERT_FALSE(picture.bytes.empty());
        ASSERT_LT(picture.bytes.size(), 1000u);
        size_t width = 0, height = 0;
        // The size must be readable even though each decode below fails; the two calls treat the
        // limit differently.
        ASSERT_TRUE(
            SimdImageSizeFromMemory(picture.bytes.data(), picture.bytes.size(), &width, &height));
        EXPECT_EQ(width, picture.width);
        EXPECT_EQ(height, picture.height);
        EXPECT_TRUE(SimdImageTooLarge(width, height));
        const long before = PeakResidentKib();
        // The limit counts pixels and not output bytes, so asking for one byte per pixel must not
        // let a picture through.
        for (SimdPixelFormatType wanted :
             {SimdPixelFormatNone, SimdPixelFormatGray8, SimdPixelFormatBgr24})
            EXPECT_FALSE(Decode(picture.bytes, wanted).ok) << "wanted format " << wanted;
        // View::Load is a second way into the decoder and needs its own check. After a failure it
        // must not hold any pixels.
        Simd::View<Simd::MiAllocator> view;
        EXPECT_FALSE(view.Load(picture.bytes.data(), picture.bytes.size(),
                               Simd::View<Simd::MiAllocator>::Gray8));
        EXPECT_EQ(view.data, nullptr);
        // Covers the three decodes and the view together. Even a grey output would need about 100
        // MB, far above these 16 MiB.
        EXPECT_LT(PeakResidentKib() - before, 16 * 1024);
    }
}

// Exactly 100,000,000 pixels pass and one more does not, whatever the shape. A picture without
// rows has no pixels and so is not too large. With a 64 bit size_t, 2^32 * 2^32 wraps to 0, so a
// check that simply multiplied the sides would accept the last case.
TEST(ImageCodec, TheLimitIsOneHundredMegapixelsInclusive) {
    const struct {
        const char* name;
        size_t width, height;
        bool too_large;
    } cases[] = {
        {"10000 x 10000", 10000, 10000, false},
        {"one column over", 10001, 10000, true},
        {"one row over", 10000, 10001, true},
        {"one row of 100 megapixels", 100000000, 1, false},
        {"one row of one pixel more", 100000001, 1, true},
        {"no rows", 100000001, 0, false},
        {"sides whose product wraps", size_t{1} << 32, size_t{1} << 32, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SimdImageTooLarge(c.width, c.height), c.too_large) << c.name;
}

// `image` (colour, Rgb24) as a JPEG written by libjpeg itself, progressive
// or baseline, with the same quantisation either way.
Bytes LibjpegEncode(const TestImage& image, bool progressive) {
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    // Has to be set before jpeg_create_compress, which already reports errors through it. The
    // standard handler ends the process on a fatal error, so this function has no failure result.
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    // A null pointer and a size of 0 make libjpeg allocate the output itself and grow it as
    // needed. Both variables hold their final values only after jpeg_finish_compress.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &out, &size);
    info.image_width = static_cast<JDIMENSION>(image.width);
    info.image_height = static_cast<JDIMENSION>(image.height);
    // The component count and colour space must be known before jpeg_set_defaults, which derives
    // the file's settings from them and would overwrite a quality or progression set earlier.
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 90, TRUE);
    if (progressive) jpeg_simple_progression(&info);
    jpeg_start_compress(&info, TRUE);
    // jpeg_write_scanlines advances next_scanline, so the loop needs no counter of its own.
    while (info.next_scanline < info.image_height) {
        // Steps by stride to skip the row padding. The cast is needed because JSAMPROW is not
        // const; libjpeg only reads the row.
        JSAMPROW row = const_cast<uint8_t*>(image.Data() + info.next_scanline * image.stride);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    Bytes bytes(out, out + size);
    // jpeg_destroy_compress does not release the output buffer. It came from malloc, so it needs
    // free and not SimdFree.
    std::free(out);
    return bytes;
}

// The bound on libjpeg's own buffers leaves every picture a camera can take
// alone: a progressive file, whose coefficients are buffered whole, decodes
// exactly as its baseline twin.
TEST(ImageCodec, ProgressiveJpegDecodesLikeItsBaselineTwin) {
    const TestImage picture = SmoothPicture(1280, 720, 3);
    const Bytes progressive = LibjpegEncode(picture, true);
    const Bytes baseline = LibjpegEncode(picture, false);
    // Markers 0xc2 and 0xc0 open the frame of a progressive and a baseline file. Without this
    // check the test could compare two files of the same kind and prove nothing.
    ASSERT_NE(FindJpegMarker(progressive, 0xc2), 0u);
    ASSERT_NE(FindJpegMarker(baseline, 0xc0), 0u);
    for (const SimdPixelFormatType wanted :
         {SimdPixelFormatNone, SimdPixelFormatGray8, SimdPixelFormatBgr24}) {
        SCOPED_TRACE("format " + std::to_string(wanted));
        const Decoded fromProgressive = Decode(progressive, wanted);
        const Decoded fromBaseline = Decode(baseline, wanted);
        ASSERT_TRUE(fromProgressive.ok);
        ASSERT_TRUE(fromBaseline.ok);
        EXPECT_EQ(fromProgressive.width, 1280u);
        EXPECT_EQ(fromProgressive.height, 720u);
        EXPECT_EQ(fromProgressive.format, fromBaseline.format);
        // Both files hold the same quantised coefficients, only in a different order, so the
        // pixels must be equal to the byte, with no tolerance.
        EXPECT_TRUE(fromProgressive.pixels == fromBaseline.pixels);
    }
}

// Reads sizes from whole files, from bare headers and from headers that are cut or invalid. The
// forged JPEG must report its size although a decode of it is refused.
TEST(ImageCodec, SizeFromTheHeaderWithoutDecoding) {
    const TestImage colour = SmoothPicture(23, 17, 3);
    using namespace std::string_literals;
    const std::string pgmText = "P2\n# comment\n3 2\n255\n0 1 2 3 4 5\n"s;
    Bytes pngCut = Encode(colour, SimdPixelFormatRgb24, SimdImageFilePng);
    // The PNG signature takes 8 bytes and the IHDR chunk 25: length 4, type 4, data 13 and
    // checksum 4. The width lies in bytes 16 to 19 and the height in 20 to 23, so the 20 byte cut
    // further down loses the height.
    pngCut.resize(33);  // the header only, no pixel data
    const struct {
        const char* name;
        Bytes bytes;
        size_t width, height;  // 0: no size read
    } cases[] = {
        {"png", Encode(colour, SimdPixelFormatRgb24, SimdImageFilePng), 23, 17},
        {"png without its pixels", pngCut, 23, 17},
        {"jpeg", Encode(colour, SimdPixelFormatRgb24, SimdImageFileJpeg, 80), 23, 17},
        {"ppm", Encode(colour, SimdPixelFormatRgb24, SimdImageFilePpmBin), 23, 17},
        {"pgm text", Bytes(pgmText.begin(), pgmText.end()), 3, 2},
        // Far beyond what a decoder would take; the header is all that is read.
        {"forged progressive jpeg", ForgedProgressiveJpeg(30000, 34464), 30000, 34464},
        {"png cut inside its header", Bytes(pngCut.begin(), pngCut.begin() + 20), 0, 0},
        {"png of width 0",
         [&] {
             Bytes b = pngCut;
             b[16] = b[17] = b[18] = b[19] = 0;
             return b;
         }(),
         0, 0},
        {"jpeg start only", Bytes{0xff, 0xd8, 0xff, 0xe0}, 0, 0},
        {"pgm without height", Bytes{'P', '5', ' ', '7'}, 0, 0},
        {"no image", Bytes(64, 0x42), 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Values that none of the cases contain, so the checks below can tell that a failed call
        // leaves both outputs untouched.
        size_t width = 99, height = 99;
        const long before = PeakResidentKib();
        const bool ok = SimdImageSizeFromMemory(c.bytes.data(), c.bytes.size(), &width, &height);
        EXPECT_LT(PeakResidentKib() - before, 16 * 1024);
        ASSERT_EQ(ok, c.width != 0);
        EXPECT_EQ(width, ok ? c.width : 99u);
        EXPECT_EQ(height, ok ? c.height : 99u);
    }
}

// Each call spoils one aspect of a request: no file type, no pixel layout, no width, no source
// pixels, or a width beyond what JPEG can hold. A refusal is a null result, so there is nothing to
// free.
TEST(ImageCodec, EncoderRefusesWhatItCannotWrite) {
    const TestImage image = MakeImage(4, 4, 3, 0, 1);
    size_t size = 0;
    EXPECT_EQ(SimdImageSaveToMemory(image.Data(), 12, 4, 4, SimdPixelFormatBgr24,
                                    SimdImageFileUndefined, 90, &size),
              nullptr);
    EXPECT_EQ(SimdImageSaveToMemory(image.Data(), 12, 4, 4, SimdPixelFormatNone, SimdImageFilePng,
                                    90, &size),
              nullptr);
    EXPECT_EQ(SimdImageSaveToMemory(image.Data(), 12, 0, 4, SimdPixelFormatBgr24, SimdImageFilePng,
                                    90, &size),
              nullptr);
    EXPECT_EQ(
        SimdImageSaveToMemory(nullptr, 12, 4, 4, SimdPixelFormatBgr24, SimdImageFilePng, 90, &size),
        nullptr);
    // The image holds just 48 bytes, so the encoder must reject the width of 70000 before it reads
    // the first row.
    EXPECT_EQ(SimdImageSaveToMemory(image.Data(), 12, 70000, 1, SimdPixelFormatGray8,
                                    SimdImageFileJpeg, 90, &size),
              nullptr);
}

// Passes SimdImageFileUndefined so that the path decides. The extension counts in either case,
// while a missing or unknown one makes the save fail, as does a dot that belongs to a directory
// name.
TEST(ImageCodec, SaveToFileTakesTheTypeFromTheExtension) {
    const TestImage image = MakeImage(6, 3, 3, 0, 2);
    const struct {
        const char* name;
        // First bytes expected in the written file; null means that the save must be refused.
        const char* magic;
    } cases[] = {
        {"event.png", "\x89PNG"}, {"event.JPEG", "\xff\xd8"}, {"event.jpg", "\xff\xd8"},
        {"mask.pgm", "P5"},       {"frame.PPM", "P6"},        {"event", nullptr},
        {"event.bmp", nullptr},   {"dir.png/event", nullptr},
    };
    for (const auto& c : cases) {
        const std::string path = ::testing::TempDir() + c.name;
        const bool saved =
            SimdImageSaveToFile(image.Data(), image.stride, 6, 3, SimdPixelFormatBgr24,
                                SimdImageFileUndefined, 90, path.c_str());
        EXPECT_EQ(saved, c.magic != nullptr) << c.name;
        if (!saved) continue;
        std::FILE* file = std::fopen(path.c_str(), "rb");
        ASSERT_NE(file, nullptr);
        // Room for four bytes, the length of the longest signature in the table. A longer one
        // would overflow it.
        char head[4] = {};
        EXPECT_EQ(std::fread(head, 1, std::strlen(c.magic), file), std::strlen(c.magic));
        std::fclose(file);
        std::remove(path.c_str());
        EXPECT_EQ(std::memcmp(head, c.magic, std::strlen(c.magic)), 0) << c.name;
    }
}

// Samples of every decodable kind for the robustness tests.
std::vector<std::pair<std::string, Bytes>> Corpus() {
    // The pictures are kept small because the truncation test decodes every possible prefix of
    // each file three times, so its cost grows with the square of the file size.
    const TestImage colour = SmoothPicture(23, 17, 3);
    const TestImage rgba = MakeImage(11, 7, 4, 0, 3);
    const TestImage grey = MakeImage(13, 5, 1, 0, 4);
    return {
        {"png grey", Encode(grey, SimdPixelFormatGray8, SimdImageFilePng)},
        {"png rgba", Encode(rgba, SimdPixelFormatRgba32, SimdImageFilePng)},
        {"jpeg colour", Encode(colour, SimdPixelFormatBgr24, SimdImageFileJpeg, 80)},
        {"jpeg grey", Encode(grey, SimdPixelFormatGray8, SimdImageFileJpeg, 80)},
        {"pgm", Encode(grey, SimdPixelFormatGray8, SimdImageFilePgmBin)},
        {"ppm", Encode(colour, SimdPixelFormatBgr24, SimdImageFilePpmBin)},
        {"pgm text", Encode(grey, SimdPixelFormatGray8, SimdImageFilePgmTxt)},
    };
}

// Whatever the decoder makes of damaged data, it is either a failure or a
// self-consistent image.
void ExpectSaneOrFailed(const Decoded& d) {
    // A refusal is a valid outcome for damaged data, so only successful decodes are examined.
    if (!d.ok) return;
    EXPECT_GT(d.width, 0u);
    EXPECT_GT(d.height, 0u);
    EXPECT_NE(SimdPixelSize(d.format), 0u);
}

TEST(ImageCodec, TruncatedFilesFail) {
    for (const auto& [name, bytes] : Corpus()) {
        // The whole file must decode first; otherwise the failures of its shorter versions would
        // say nothing about truncation.
        ASSERT_TRUE(Decode(bytes).ok) << name;
        // A text file cut inside its last number still reads; every binary
        // format must notice any missing byte.
        const bool text = name == "pgm text";
        // Starts with no bytes at all and stops one byte short of the full file.
        for (size_t size = 0; size < bytes.size(); ++size) {
            for (SimdPixelFormatType wanted :
                 {SimdPixelFormatNone, SimdPixelFormatGray8, SimdPixelFormatBgr24}) {
                const Decoded d = Decode(bytes.data(), size, wanted);
                if (text) {
                    ExpectSaneOrFailed(d);
                } else {
                    ASSERT_FALSE(d.ok) << name << " cut to " << size << " of " << bytes.size();
                }
            }
        }
    }
}

TEST(ImageCodec, DamagedAndGarbageInputNeverCrashes) {
    // The fixed seed makes every run use the same sequence, so a failure can be repeated.
    std::mt19937 random(2024);
    for (const auto& [name, bytes] : Corpus()) {
        SCOPED_TRACE(name);
        for (int round = 0; round < 400; ++round) {
            Bytes damaged = bytes;
            // Between 1 and 8 bytes are replaced. A position can come up twice and a new value can
            // equal the old one, so some rounds may leave the file intact; this is why success is
            // allowed.
            const int flips = 1 + static_cast<int>(random() % 8);
            for (int i = 0; i < flips; ++i)
                damaged[random() % damaged.size()] = static_cast<uint8_t>(random());
            ExpectSaneOrFailed(
                Decode(damaged, round % 2 ? SimdPixelFormatGray8 : SimdPixelFormatNone));
        }
    }
    // Signatures that lead the random bytes past the type detection and into the individual
    // parsers. The empty prefix and the GIF one start no format that the encoder tests write.
    const char* prefixes[] = {
        "", "\x89PNG\r\n\x1a\n", "\xff\xd8\xff", "P5", "P6\n", "P2 ", "P3", "GIF89a"};
    for (const char* prefix : prefixes) {
        for (int round = 0; round < 200; ++round) {
            Bytes garbage(prefix, prefix + std::strlen(prefix));
            // From 0 to 599 bytes, so a signature with nothing behind it can occur too.
            const size_t length = random() % 600;
            for (size_t i = 0; i < length; ++i) garbage.push_back(static_cast<uint8_t>(random()));
            ExpectSaneOrFailed(Decode(garbage));
        }
    }
    // A null pointer with a size other than 0 must be refused before any byte is read.
    EXPECT_FALSE(Decode(nullptr, 10).ok);
}

// Covers sides whose product is far beyond memory, such as 2^24 * 2^24 = 2^48 bytes, a width that
// does not fit in 32 bits, a width of 0, and maxima on both sides of the permitted 1 to 65535.
TEST(ImageCodec, ForgedHugeHeadersFailWithoutReservingTheMemory) {
    const std::string headers[] = {
        "P5\n16777216 16777216\n255\n",
        "P6 100000 100000 255\n",
        "P5\n99999999999 2\n255\n",
        "P5\n0 5\n255\n",
        "P5\n5 5\n0\n",
        "P5\n5 5\n65536\n",
    };
    for (const auto& header : headers) {
        Bytes bytes(header.begin(), header.end());
        // Adds sample bytes, so the files do not simply end after the header. A 5 x 5 picture
        // needs 25 bytes, or 50 with two per sample, and 64 are present: the last two headers must
        // fail for their maximum and not for missing data.
        bytes.resize(bytes.size() + 64, 7);
        EXPECT_FALSE(Decode(bytes).ok) << header;
    }
}

}  // namespace
