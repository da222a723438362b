/*
 * Pins down the memory layout, alignment and ownership rules of the Simd image view. Static
 * assertions stop the build if the layout, the format numbers or the ban on copying change. The
 * tests then follow a view through its life: owning construction, borrowing outside memory, move,
 * swap, clone, region, recreate, release, and a round trip through an encoded file. The owner
 * flag, the data pointer and the stride are checked throughout, because they decide who frees the
 * pixels and how rows are found.
 */
#include <Simd/Simd.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

namespace {

using View = Simd::View<Simd::MiAllocator>;

// Other image types copy this layout member for member and are handed to the
// same functions, so it must never drift.
struct MirroredLayout {
    // Order and types both matter here, since the assertions below compare offsets member by
    // member and then the total size.
    size_t width;
    size_t height;
    ptrdiff_t stride;
    View::Format format;
    uint8_t* data;
    bool owner;
};
// Standard layout is what makes offsetof well defined for the checks that follow.
static_assert(std::is_standard_layout_v<View>);
static_assert(sizeof(View) == sizeof(MirroredLayout));
static_assert(offsetof(View, width) == offsetof(MirroredLayout, width));
static_assert(offsetof(View, height) == offsetof(MirroredLayout, height));
static_assert(offsetof(View, stride) == offsetof(MirroredLayout, stride));
static_assert(offsetof(View, format) == offsetof(MirroredLayout, format));
static_assert(offsetof(View, data) == offsetof(MirroredLayout, data));
static_assert(offsetof(View, _owner) == offsetof(MirroredLayout, owner));
// An unsigned stride would have the same size and offset, so the signed type needs its own check.
static_assert(std::is_same_v<decltype(View::stride), ptrdiff_t>);
// Tests below pass formats as plain integers, relying on 1 and 3 being valid and on 2 and 99
// naming nothing.
static_assert(View::Gray8 == 1 && View::Bgr24 == 3 && View::Bgra32 == 4 && View::Rgb24 == 16 &&
              View::Rgba32 == 17);
static_assert(!std::is_copy_constructible_v<View>, "copies are explicit, through Clone");

// A null pointer would normally pass too, so the construction and clone tests check for null
// first.
bool Aligned(const void* p) {
    return reinterpret_cast<uintptr_t>(p) % SimdAlignment() == 0;
}

TEST(ImageView, AlignmentIsOneProgramWideConstant) {
    EXPECT_EQ(SimdAlignment(), 64u);
    EXPECT_EQ(Simd::MiAllocator::Alignment(), SimdAlignment());
    const struct {
        // Sizes round up to the next multiple of 64, and exact multiples stay: 5760 is 90 * 64,
        // while 1921 goes up to 31 * 64 = 1984.
        size_t size, rounded;
    } cases[] = {{0, 0}, {1, 64}, {64, 64}, {65, 128}, {1920 * 3, 5760}, {1921, 1984}};
    for (const auto& c : cases) EXPECT_EQ(SimdAlign(c.size, SimdAlignment()), c.rounded) << c.size;
}

TEST(ImageView, OwningConstructionRoundsTheStrideAndAlignsThePixels) {
    // The stride is the row's bytes rounded up to 64. The Bgr24 pair straddles the limit: 21
    // pixels need 63 bytes and fit in 64, 22 need 66 and take 128.
    const struct {
        size_t width, height;
        View::Format format;
        size_t pixelSize, stride;
    } cases[] = {
        {1, 1, View::Gray8, 1, 64},       {65, 3, View::Gray8, 1, 128}, {21, 2, View::Bgr24, 3, 64},
        {22, 2, View::Bgr24, 3, 128},     {16, 1, View::Bgra32, 4, 64}, {17, 5, View::Rgb24, 3, 64},
        {1920, 2, View::Rgba32, 4, 7680},
    };
    for (const auto& c : cases) {
        View view(c.width, c.height, c.format);
        EXPECT_EQ(view.width, c.width);
        EXPECT_EQ(view.height, c.height);
        EXPECT_EQ(view.format, c.format);
        EXPECT_EQ(view.PixelSize(), c.pixelSize);
        EXPECT_EQ(view.stride, static_cast<ptrdiff_t>(c.stride));
        EXPECT_EQ(view.Area(), c.width * c.height);
        // Fatal, because the memset below would otherwise write through a null pointer.
        ASSERT_NE(view.data, nullptr);
        EXPECT_TRUE(view._owner);
        EXPECT_TRUE(Aligned(view.data));
        std::memset(view.data, 7, view.stride * view.height);  // the whole buffer is ours to write
    }
}

TEST(ImageView, UnknownFormatOrZeroSizeGivesNoPixels) {
    const struct {
        size_t width, height;
        // Kept as int so the table can hold values that name no format. The last two rows use
        // valid formats with one side zero.
        int format;
    } cases[] = {{10, 10, 0}, {10, 10, 2}, {10, 10, 99}, {0, 10, 1}, {10, 0, 3}};
    for (const auto& c : cases) {
        View view(c.width, c.height, static_cast<View::Format>(c.format));
        EXPECT_EQ(view.stride, 0);
        EXPECT_EQ(view.data, nullptr);
        EXPECT_FALSE(view._owner);
        // The requested size is kept even though nothing was allocated, so an empty view must be
        // recognised by its data pointer, not its width.
        EXPECT_EQ(view.width, c.width);
        EXPECT_EQ(view.height, c.height);
    }
}

TEST(ImageView, DefaultIsEmpty) {
    const View view;
    EXPECT_EQ(view.width, 0u);
    EXPECT_EQ(view.height, 0u);
    EXPECT_EQ(view.stride, 0);
    EXPECT_EQ(view.format, View::None);
    EXPECT_EQ(view.data, nullptr);
    EXPECT_FALSE(view._owner);
}

TEST(ImageView, BorrowedViewLeavesTheMemoryAlone) {
    // Four rows of ten bytes for an image three pixels wide, so the given stride, not the width,
    // has to locate a row.
    uint8_t pixels[4 * 10] = {};
    {
        View borrowed(3, 4, 10, View::Gray8, pixels);
        EXPECT_FALSE(borrowed._owner);
        // Column 2 of row 3 must land at byte 3 * 10 + 2 = 32 of the array.
        borrowed.At<uint8_t>(2, 3) = 42;
        borrowed.Row(1)[0] = 9;
    }  // destruction must not free the array
    EXPECT_EQ(pixels[3 * 10 + 2], 42);
    EXPECT_EQ(pixels[10], 9);
}

TEST(ImageView, MoveTransfersOwnershipAndSwapExchangesEverything) {
    View a(8, 2, View::Bgr24);
    // Remembered before the moves: finding the same address at each later owner shows the pixels
    // were handed over, not copied.
    uint8_t* pixels = a.data;
    View b(std::move(a));
    EXPECT_EQ(a.data, nullptr);
    EXPECT_FALSE(a._owner);
    EXPECT_EQ(b.data, pixels);
    EXPECT_TRUE(b._owner);

    View c(4, 4, View::Gray8);
    c = std::move(b);  // c's old pixels are freed, b's move in
    EXPECT_EQ(c.data, pixels);
    EXPECT_EQ(c.format, View::Bgr24);

    View d;
    // d was empty, so after the swap c must hold the null pointer that d had.
    d.Swap(c);
    EXPECT_EQ(d.data, pixels);
    EXPECT_EQ(d.width, 8u);
    EXPECT_EQ(c.data, nullptr);
}

TEST(ImageView, CloneIsDeepAndAligned) {
    // Three rows of six pixel bytes and one spare byte, a stride that the aligned clone must not
    // inherit.
    uint8_t pixels[3 * 7];
    for (size_t i = 0; i < sizeof(pixels); ++i) pixels[i] = static_cast<uint8_t>(i);
    const View source(2, 3, 7, View::Bgr24, pixels);
    View copy = source.Clone();
    ASSERT_NE(copy.data, nullptr);
    EXPECT_NE(copy.data, source.data);
    EXPECT_TRUE(copy._owner);
    EXPECT_EQ(copy.stride, 64);
    EXPECT_TRUE(Aligned(copy.data));
    // Strides are 7 and 64, so rows are compared one by one, and only their 2 * 3 pixel bytes.
    for (size_t y = 0; y < 3; ++y) EXPECT_EQ(std::memcmp(copy.Row(y), source.Row(y), 6), 0);
    // This byte was 0 when cloned; a clone sharing memory would now show 200.
    pixels[0] = 200;
    EXPECT_EQ(copy.data[0], 0);

    EXPECT_EQ(View().Clone().data, nullptr);
}

TEST(ImageView, RegionIsABorrowedClippedWindow) {
    View image(10, 8, View::Bgr24);
    for (size_t y = 0; y < 8; ++y) {
        for (size_t x = 0; x < 30; ++x) image.Row(y)[x] = static_cast<uint8_t>(y * 30 + x);
    }
    // Rectangles are left, top, right, bottom, with right and bottom exclusive: {2, 3, 5, 7} is 3
    // wide and 4 high. Parts outside the 10 by 8 image are cut off, so {8, 6, 99, 99} leaves 2 by
    // 2.
    const struct {
        Simd::Rectangle<long> rect;
        size_t width, height, x0, y0;
    } cases[] = {
        {{2, 3, 5, 7}, 3, 4, 2, 3},
        {{-4, -4, 2, 1}, 2, 1, 0, 0},
        {{8, 6, 99, 99}, 2, 2, 8, 6},
        {{0, 0, 10, 8}, 10, 8, 0, 0},
    };
    for (const auto& c : cases) {
        const View region = image.Region(c.rect);
        EXPECT_EQ(region.width, c.width);
        EXPECT_EQ(region.height, c.height);
        // The window steps through the parent's rows, so it keeps the parent's stride, and its
        // data starts 3 * x0 bytes into row y0. It owns nothing, so the image must outlive it.
        EXPECT_EQ(region.stride, image.stride);
        EXPECT_FALSE(region._owner);
        EXPECT_EQ(region.data, image.Row(c.y0) + 3 * c.x0);
    }
    // The first rectangle has no width and the second begins right of the image; both must give an
    // empty view.
    EXPECT_EQ(image.Region(Simd::Rectangle<long>(5, 5, 5, 9)).data, nullptr);
    EXPECT_EQ(image.Region(Simd::Rectangle<long>(20, 0, 30, 8)).data, nullptr);
}

TEST(ImageView, RecreateAndReleaseReplaceTheContents) {
    View view(4, 4, View::Gray8);
    // 100 pixels of 3 bytes are 300, rounded up to 320.
    view.Recreate(100, 3, View::Rgb24);
    EXPECT_EQ(view.width, 100u);
    EXPECT_EQ(view.stride, 320);
    EXPECT_TRUE(view._owner);
    view.Release();
    EXPECT_EQ(view.data, nullptr);
    EXPECT_EQ(view.width, 0u);
    EXPECT_EQ(view.format, View::None);
}

TEST(ImageView, SaveAndLoadRoundTripThroughAFile) {
    View image(5, 3, View::Gray8);
    // Every pixel gets its own value, at most 40 * 4 + 2 = 162, so misplaced pixels show. PNG is
    // lossless, which allows the exact comparison later.
    for (size_t y = 0; y < 3; ++y) {
        for (size_t x = 0; x < 5; ++x) image.At<uint8_t>(x, y) = static_cast<uint8_t>(40 * x + y);
    }
    const std::string path = ::testing::TempDir() + "image_view_round_trip.PNG";
    ASSERT_TRUE(image.Save(path));  // the type comes from the extension

    std::FILE* file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    uint8_t bytes[4096];
    const size_t size = std::fread(bytes, 1, sizeof(bytes), file);
    std::fclose(file);
    // Load works from the bytes in memory, so the file can go before the remaining checks and a
    // failure there leaves nothing behind.
    std::remove(path.c_str());

    View loaded;
    ASSERT_TRUE(loaded.Load(bytes, size));
    EXPECT_EQ(loaded.format, View::Gray8);
    EXPECT_TRUE(loaded._owner);
    EXPECT_TRUE(Aligned(loaded.data));
    for (size_t y = 0; y < 3; ++y) EXPECT_EQ(std::memcmp(loaded.Row(y), image.Row(y), 5), 0);

    // Asking for Bgr24 must convert the grey image, repeating the grey value in the colour bytes.
    // Byte 3 * 4 + 2 is the last one of pixel 4, expected to be 162.
    ASSERT_TRUE(loaded.Load(bytes, size, View::Bgr24));
    EXPECT_EQ(loaded.format, View::Bgr24);
    EXPECT_EQ(loaded.At<uint8_t>(3 * 4 + 2, 2), image.At<uint8_t>(4, 2));

    // Half the file cannot decode. The Bgr24 format checked next comes from the previous
    // successful load.
    EXPECT_FALSE(loaded.Load(bytes, size / 2));  // a failed load keeps the old image
    EXPECT_EQ(loaded.format, View::Bgr24);
    EXPECT_FALSE(image.Save(::testing::TempDir() + "no_extension"));
}

}  // namespace
