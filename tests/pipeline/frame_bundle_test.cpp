// FrameBundle: the constructors, the grey and colour views of every raw
// layout, the memory figures and the luma extractors.
#include "pipeline/frame_bundle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "tests/support/image_bombs.h"

namespace {

using View = FrameBundle::View;

// The reference for the extractors: 16 to 235 is stretched to 0 to 255 in fixed point, where 298 /
// 256 is about 255 / 219 and 128 rounds. For 126 this is (110 * 298 + 128) >> 8 = 128.
int ExpectedLuma(int y) {
    return ((std::clamp(y, 16, 235) - 16) * 298 + 128) >> 8;
}

// A packed 4:2:2 frame whose luma bytes are `luma` (per pixel) and chroma 128.
std::vector<uint8_t> Packed422(const std::vector<uint8_t>& luma, int width, int height, int stride,
                               bool uyvy) {
    // Bytes that are not set below, such as row padding, keep 0xEE and would show up as a wrong
    // luma if read.
    std::vector<uint8_t> bytes(static_cast<size_t>(stride) * height, 0xEE);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Two pixels share four bytes. Pixel 3 lies in the second group, with its luma at
            // offset 3 in UYVY and at offset 2 in YUYV.
            uint8_t* pair = bytes.data() + y * stride + (x / 2) * 4;
            pair[uyvy ? 1 + 2 * (x % 2) : 2 * (x % 2)] = luma[static_cast<size_t>(y) * width + x];
            pair[uyvy ? 0 : 1] = 128;
            pair[uyvy ? 2 : 3] = 128;
        }
    }
    return bytes;
}

View FilledImage(size_t width, size_t height, View::Format format, uint8_t value) {
    View image(width, height, format);
    SimdFill(image.data, image.stride, width, height, image.PixelSize(), value);
    return image;
}

std::vector<uint8_t> EncodeJpeg(const View& image) {
    size_t size = 0;
    // The library allocates the JPEG, so it is copied into a vector and given back with SimdFree.
    uint8_t* bytes = SimdImageSaveToMemory(image.data, image.stride, image.width, image.height,
                                           static_cast<SimdPixelFormatType>(image.format),
                                           SimdImageFileJpeg, 95, &size);
    std::vector<uint8_t> result(bytes, bytes + size);
    SimdFree(bytes);
    return result;
}

TEST(FrameBundleLuma, MapsVideoRangeToFullRange) {
    // 0 and 255 lie outside the video range and must clamp to the ends rather than wrap. 17 is the
    // first step above black: (298 + 128) >> 8 = 1.
    const std::vector<uint8_t> luma = {0, 16, 126, 235, 255, 17};
    const std::vector<int> expected = {0, 0, 128, 255, 255, 1};
    for (const bool uyvy : {true, false}) {
        SCOPED_TRACE(uyvy ? "UYVY" : "YUYV");
        const auto frame = Packed422(luma, 6, 1, 12, uyvy);
        auto bundle = std::make_shared<FrameBundle>(
            frame.data(), 12, 6, 1, uyvy ? FRAME_PIXEL_FORMAT_UYVY : FRAME_PIXEL_FORMAT_YUYV);
        const View& gray = bundle->Gray8();
        ASSERT_EQ(gray.width, 6u);
        for (size_t x = 0; x < expected.size(); ++x)
            EXPECT_EQ(gray.At<uint8_t>(x, 0), expected[x]) << x;
    }
}

TEST(FrameBundleLuma, VectorAndTailPathsAgreeWithTheFormula) {
    // Widths around the 16-pixel step, rows with padding, every luma value.
    for (const int width : {1, 15, 16, 17, 33, 64}) {
        const int height = 3;
        // Six bytes beyond the pixels, so an extractor that steps by width instead of stride goes
        // wrong from the second row on.
        const int stride = width * 2 + 6;
        std::vector<uint8_t> luma(static_cast<size_t>(width) * height);
        // 37 is odd, so values repeat only after 256 pixels; the largest picture here has 192.
        for (size_t i = 0; i < luma.size(); ++i) luma[i] = static_cast<uint8_t>(i * 37 + width);
        for (const bool uyvy : {true, false}) {
            const auto frame = Packed422(luma, width, height, stride, uyvy);
            // The output rows have three spare bytes of 0x5A, which must survive: a vector step
            // that writes past the width is caught by the last loop.
            std::vector<uint8_t> gray(static_cast<size_t>(width + 3) * height, 0x5A);
            (uyvy ? UyvyToGray8 : YuyvToGray8)(frame.data(), stride, width, height, gray.data(),
                                               width + 3);
            for (int y = 0; y < height; ++y) {
                for (int x = 0; x < width; ++x)
                    ASSERT_EQ(gray[y * (width + 3) + x], ExpectedLuma(luma[y * width + x]))
                        << width << " " << x;
                for (int x = width; x < width + 3; ++x) ASSERT_EQ(gray[y * (width + 3) + x], 0x5A);
            }
        }
    }
}

// One call has no width and the other no height; either must leave the output as it was.
TEST(FrameBundleLuma, ZeroSizeWritesNothing) {
    const std::vector<uint8_t> frame(64, 200);
    std::vector<uint8_t> gray(16, 7);
    UyvyToGray8(frame.data(), 32, 0, 2, gray.data(), 8);
    YuyvToGray8(frame.data(), 32, 8, 0, gray.data(), 8);
    EXPECT_EQ(gray, std::vector<uint8_t>(16, 7));
}

TEST(FrameBundle, GreyImageIsItsOwnGreyView) {
    View image = FilledImage(40, 30, View::Gray8, 77);
    // Noted before the move, so that equal addresses afterwards prove the pixels were taken over
    // and not copied.
    const uint8_t* pixels = image.data;
    FrameBundle bundle(std::move(image), FRAME_PIXEL_FORMAT_GRAY8);
    EXPECT_EQ(bundle.Gray8().data, pixels);
    EXPECT_EQ(bundle.RawData(), pixels);
    EXPECT_EQ(bundle.width, 40);
    EXPECT_EQ(bundle.height, 30);
    const View& bgr = bundle.BGR24();
    ASSERT_EQ(bgr.format, View::Bgr24);
    // The last byte of the last pixel, (39, 29), so a conversion that stops short is noticed.
    EXPECT_EQ(bgr.At<uint8_t>(3 * 39 + 2, 29), 77);

    const FrameBundleMemoryStats stats = bundle.GetMemoryStats();
    // Rows are padded to 64 bytes: 40 grey bytes take 64, and 40 * 3 = 120 colour bytes take 128.
    // The image handed in counts as owned, the converted one as cache.
    EXPECT_EQ(stats.gray_owned_bytes, 30u * 64u);
    EXPECT_EQ(stats.gray_cache_bytes, 0u);
    EXPECT_EQ(stats.bgr_cache_bytes, 30u * 128u);
    EXPECT_TRUE(stats.gray_ready);
    EXPECT_TRUE(stats.bgr_ready);
}

TEST(FrameBundle, ColourImageIsItsOwnColourViewAndGreyIsConverted) {
    View image(4, 2, View::Bgr24);
    for (size_t y = 0; y < 2; ++y)
        for (size_t x = 0; x < 4; ++x) {
            image.At<uint8_t>(3 * x, y) = 255;  // pure blue
            image.At<uint8_t>(3 * x + 1, y) = 0;
            image.At<uint8_t>(3 * x + 2, y) = 0;
        }
    const uint8_t* pixels = image.data;
    FrameBundle bundle{std::move(image)};
    EXPECT_EQ(bundle.format, FRAME_PIXEL_FORMAT_BGR24);
    EXPECT_EQ(bundle.BGR24().data, pixels);
    EXPECT_EQ(bundle.RawData(), pixels);
    // Grey is made on request, so it must not be ready before the next call.
    EXPECT_FALSE(bundle.GetMemoryStats().gray_ready);
    EXPECT_EQ(bundle.Gray8().At<uint8_t>(0, 0), 29);  // 0.114 * 255, rounded
    EXPECT_EQ(bundle.GetMemoryStats().bgr_cache_bytes, 0u);
    EXPECT_EQ(bundle.GetMemoryStats().gray_cache_bytes, 2u * 64u);
}

TEST(FrameBundle, GreyAndColourImagesGiveBothViewsAtOnce) {
    View gray = FilledImage(8, 4, View::Gray8, 10);
    View bgr = FilledImage(8, 4, View::Bgr24, 20);
    const uint8_t* gray_pixels = gray.data;
    const uint8_t* bgr_pixels = bgr.data;
    FrameBundle bundle(std::move(gray), std::move(bgr), FRAME_PIXEL_FORMAT_GRAY8);
    EXPECT_EQ(bundle.Gray8().data, gray_pixels);
    EXPECT_EQ(bundle.BGR24().data, bgr_pixels);
    // The raw data is the grey image here, whose 8-byte rows are padded to 64.
    EXPECT_EQ(bundle.RawStride(), 64);
    const auto stats = bundle.GetMemoryStats();
    EXPECT_EQ(stats.gray_cache_bytes + stats.bgr_cache_bytes, 0u);
}

TEST(FrameBundle, RawBgrFramesAreViewedWithoutACopy) {
    // Five pixels need 15 bytes, so each row of 20 carries 5 of padding.
    std::vector<uint8_t> frame(2 * 20, 0);
    frame[0] = 255;  // blue of pixel (0, 0)
    FrameBundle bundle(frame.data(), 20, 5, 2, FRAME_PIXEL_FORMAT_BGR24);
    // The bundle copies the caller's bytes, padding included; the colour view then points into
    // that copy and keeps its stride of 20.
    EXPECT_EQ(bundle.raw.size(), 40u);
    EXPECT_EQ(bundle.BGR24().data, bundle.raw.data());
    EXPECT_EQ(bundle.BGR24().stride, 20);
    EXPECT_EQ(bundle.Gray8().At<uint8_t>(0, 0), 29);
}

TEST(FrameBundle, UyvyColourUsesTheBt601Matrix) {
    // Y 126, U 90, V 240: a strong red in video-range BT.601.
    std::vector<uint8_t> frame = {90, 126, 240, 126};
    FrameBundle bundle(frame.data(), 4, 2, 1, FRAME_PIXEL_FORMAT_UYVY);
    const View& bgr = bundle.BGR24();
    ASSERT_EQ(bgr.width, 2u);
    // Blue comes to about 1.164 * 110 + 2.018 * (90 - 128) = 51, and red to 1.164 * 110 + 1.596 *
    // (240 - 128) = 307, clamped to 255. The loose bounds leave room for rounding but not for
    // swapped chroma.
    EXPECT_LT(bgr.At<uint8_t>(0, 0), 100);
    EXPECT_GT(bgr.At<uint8_t>(2, 0), 220);
    std::vector<uint8_t> yuyv = {126, 90, 126, 240};
    FrameBundle same(yuyv.data(), 4, 2, 1, FRAME_PIXEL_FORMAT_YUYV);
    // The same two pixels in the other byte order must give the same six bytes.
    EXPECT_EQ(0, std::memcmp(same.BGR24().data, bgr.data, 6));
}

TEST(FrameBundle, MjpegIsDecodedToBothViews) {
    View image = FilledImage(64, 48, View::Bgr24, 0);
    for (size_t y = 0; y < 48; ++y)
        for (size_t x = 0; x < 32; ++x) image.At<uint8_t>(3 * x + 1, y) = 200;  // green left half
    const auto jpeg = EncodeJpeg(image);
    // Compressed data has no rows, so for MJPEG the stride argument carries the number of bytes.
    FrameBundle bundle(jpeg.data(), static_cast<int>(jpeg.size()), 64, 48,
                       FRAME_PIXEL_FORMAT_MJPEG);
    EXPECT_EQ(bundle.RawStride(), static_cast<int>(jpeg.size()));
    EXPECT_EQ(bundle.raw.size(), jpeg.size());
    const View& gray = bundle.Gray8();
    ASSERT_EQ(gray.width, 64u);
    ASSERT_EQ(gray.height, 48u);
    // Both samples lie in the middle of a half, away from the edge at x = 32, and have a tolerance
    // because JPEG is lossy.
    EXPECT_NEAR(gray.At<uint8_t>(8, 24), 117, 4);  // 0.587 * 200
    EXPECT_NEAR(gray.At<uint8_t>(56, 24), 0, 4);
    const View& bgr = bundle.BGR24();
    ASSERT_EQ(bgr.format, View::Bgr24);
    EXPECT_NEAR(bgr.At<uint8_t>(3 * 8 + 1, 24), 200, 6);
    EXPECT_EQ(gray.stride % 64, 0);
}

TEST(FrameBundle, CorruptMjpegGivesEmptyViewsAndIsNotDecodedAgain) {
    std::vector<uint8_t> garbage(300, 0x42);
    FrameBundle bundle(garbage.data(), 300, 64, 48, FRAME_PIXEL_FORMAT_MJPEG);
    EXPECT_EQ(bundle.Gray8().data, nullptr);
    EXPECT_EQ(bundle.BGR24().data, nullptr);
    // Even valid bytes now are not looked at: each view is made once.
    const auto jpeg = EncodeJpeg(FilledImage(64, 48, View::Gray8, 90));
    // Replaces the bytes behind the bundle's back, to prove that the failed attempt is remembered.
    bundle.raw = jpeg;
    EXPECT_EQ(bundle.Gray8().data, nullptr);
    EXPECT_EQ(bundle.BGR24().data, nullptr);
    const auto stats = bundle.GetMemoryStats();
    // A view that was tried and failed does not count as ready.
    EXPECT_FALSE(stats.gray_ready);
    EXPECT_FALSE(stats.bgr_ready);
}

// A camera's MJPEG frame is bytes from outside: one that declares more than
// 100 megapixels gives no view and builds nothing for its declared size.
TEST(FrameBundle, MjpegDeclaringMoreThanOneHundredMegapixelsGivesEmptyViews) {
    for (const auto& picture : tw::test::OversizedPictures()) {
        if (picture.type != SimdImageFileJpeg) continue;
        SCOPED_TRACE(picture.name);
        // The peak is taken before either bundle exists, so the limit covers both. It is 16 MiB,
        // while a grey picture of 100 megapixels alone would take about 95 MiB.
        const long before = tw::test::PeakResidentKib();
        FrameBundle grey_first(picture.bytes.data(), static_cast<int>(picture.bytes.size()),
                               static_cast<int>(picture.width), static_cast<int>(picture.height),
                               FRAME_PIXEL_FORMAT_MJPEG);
        EXPECT_EQ(grey_first.Gray8().data, nullptr);
        // A second bundle, so that colour is also asked for first and not after a grey request has
        // already failed.
        FrameBundle colour_first(picture.bytes.data(), static_cast<int>(picture.bytes.size()),
                                 static_cast<int>(picture.width), static_cast<int>(picture.height),
                                 FRAME_PIXEL_FORMAT_MJPEG);
        EXPECT_EQ(colour_first.BGR24().data, nullptr);
        EXPECT_LT(tw::test::PeakResidentKib() - before, 16 * 1024);
    }
}

TEST(FrameBundle, MemoryStatsOfAConvertedUyvyFrame) {
    // 100 pixels of 2 bytes in 10 rows, with no padding: 2000 raw bytes.
    std::vector<uint8_t> frame(100 * 2 * 10, 128);
    FrameBundle bundle(frame.data(), 200, 100, 10, FRAME_PIXEL_FORMAT_UYVY);
    FrameBundleMemoryStats stats = bundle.GetMemoryStats();
    EXPECT_EQ(stats.raw_bytes, 2000u);
    EXPECT_EQ(stats.gray_cache_bytes, 0u);
    EXPECT_FALSE(stats.gray_ready);
    bundle.Gray8();
    stats = bundle.GetMemoryStats();
    EXPECT_EQ(stats.gray_cache_bytes, 10u * 128u);  // rows padded to 64 bytes
    EXPECT_TRUE(stats.gray_ready);
    EXPECT_EQ(stats.gray_owned_bytes + stats.bgr_owned_bytes, 0u);
}

// 0 asks for grey and 1 for colour. The other values tried, -1 and 2, make nothing in advance.
TEST(FrameBundle, EnsureFormatMakesOnlyThePreferredView) {
    struct Case {
        int preferred;
        bool gray;
        bool bgr;
    };
    for (const Case c : {Case{-1, false, false}, Case{2, false, false}, Case{0, true, false},
                         Case{1, false, true}}) {
        std::vector<uint8_t> frame(8 * 2 * 2, 100);
        FrameBundle bundle(frame.data(), 16, 8, 2, FRAME_PIXEL_FORMAT_YUYV);
        bundle.EnsureFormat(c.preferred);
        EXPECT_EQ(bundle.gray_ready.load(), c.gray) << c.preferred;
        EXPECT_EQ(bundle.bgr_ready.load(), c.bgr) << c.preferred;
    }
}

TEST(FrameBundle, RawFramesThatCannotDescribeThemselvesGiveAnEmptyBundle) {
    const std::vector<uint8_t> bytes(4096, 1);
    struct Case {
        const char* what;
        const uint8_t* data;
        int stride;
        int width;
        int height;
        int format;
    };
    // Each row breaks one rule. The odd YUYV width is the subtle one: 11 pixels need six groups of
    // 4 bytes, 24 in all, so a stride of 22 is too short although it equals 2 * 11.
    const Case cases[] = {
        {"null data", nullptr, 30, 10, 2, FRAME_PIXEL_FORMAT_BGR24},
        {"zero stride", bytes.data(), 0, 10, 2, FRAME_PIXEL_FORMAT_BGR24},
        {"negative stride", bytes.data(), -30, 10, 2, FRAME_PIXEL_FORMAT_BGR24},
        {"BGR stride below 3 w", bytes.data(), 29, 10, 2, FRAME_PIXEL_FORMAT_BGR24},
        {"UYVY stride below 2 w", bytes.data(), 19, 10, 2, FRAME_PIXEL_FORMAT_UYVY},
        {"YUYV odd width without its last pair", bytes.data(), 22, 11, 2, FRAME_PIXEL_FORMAT_YUYV},
        {"GRAY8 stride below w", bytes.data(), 9, 10, 2, FRAME_PIXEL_FORMAT_GRAY8},
        {"MJPEG of no bytes", bytes.data(), 0, 10, 2, FRAME_PIXEL_FORMAT_MJPEG},
        {"zero width", bytes.data(), 30, 0, 2, FRAME_PIXEL_FORMAT_BGR24},
        {"negative height", bytes.data(), 30, 10, -2, FRAME_PIXEL_FORMAT_BGR24},
    };
    for (const Case& c : cases) {
        FrameBundle bundle(c.data, c.stride, c.width, c.height, c.format);
        EXPECT_TRUE(bundle.raw.empty()) << c.what;
        EXPECT_EQ(bundle.width, 0) << c.what;
        // A refused frame must look empty from every side, so no caller can pair a size with
        // missing pixels.
        EXPECT_EQ(bundle.RawData(), nullptr) << c.what;
        EXPECT_EQ(bundle.Gray8().data, nullptr) << c.what;
        EXPECT_EQ(bundle.BGR24().data, nullptr) << c.what;
    }
    // The smallest acceptable rows are taken.
    FrameBundle exact(bytes.data(), 30, 10, 2, FRAME_PIXEL_FORMAT_BGR24);
    // A stride of exactly 3 * 10 is enough: two rows of 30 bytes are kept.
    EXPECT_EQ(exact.raw.size(), 60u);
}

TEST(FrameBundle, RawGreyBytesBecomeTheGreyView) {
    // Three pixels and one padding byte of 9 per row. Reading pixel (2, 1) without regard to the
    // stride would give 5 instead of 6.
    std::vector<uint8_t> frame = {1, 2, 3, 9, 4, 5, 6, 9};
    FrameBundle bundle(frame.data(), 4, 3, 2, FRAME_PIXEL_FORMAT_GRAY8);
    EXPECT_EQ(bundle.RawData(), bundle.raw.data());
    EXPECT_EQ(bundle.Gray8().data, bundle.raw.data());
    EXPECT_EQ(bundle.Gray8().At<uint8_t>(2, 1), 6);
    EXPECT_EQ(bundle.BGR24().At<uint8_t>(3 * 2 + 1, 1), 6);
    EXPECT_EQ(bundle.GetMemoryStats().gray_cache_bytes, 0u);
}

TEST(FrameBundle, ConcurrentFirstRequestsMakeOneView) {
    // Whether the threads really meet depends on timing, so the race is run 50 times, each with a
    // new bundle whose views are not made yet.
    for (int round = 0; round < 50; ++round) {
        std::vector<uint8_t> frame(64 * 2 * 32, 150);
        auto bundle =
            std::make_shared<FrameBundle>(frame.data(), 128, 64, 32, FRAME_PIXEL_FORMAT_UYVY);
        // Each thread writes only its own slot, and the slots are read after the joins, so the
        // array needs no lock.
        const uint8_t* seen[4] = {};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back(
                [&, t] { seen[t] = t % 2 ? bundle->BGR24().data : bundle->Gray8().data; });
        for (auto& thread : threads) thread.join();
        // Checked first, because two null pointers would pass as the same view below.
        ASSERT_NE(seen[0], nullptr);
        ASSERT_NE(seen[1], nullptr);
        // Even threads ask for grey and odd ones for colour. Equal addresses within a pair mean
        // that both callers got one shared view, not one each.
        EXPECT_EQ(seen[0], seen[2]);
        EXPECT_EQ(seen[1], seen[3]);
    }
}

}  // namespace
