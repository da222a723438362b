// The pictures of an event: PNG files written whole, and the thumbnail's
// source and size.
#include "pipeline/event_output/event_images.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "event_test_support.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace pipeline_test;
using Rect = Simd::Rectangle<long>;

// The pixel size is passed on so that in a colour image each channel gets the value, not just the
// first third of a row.
View Filled(size_t width, size_t height, View::Format format, uint8_t value) {
    View image(width, height, format);
    SimdFill(image.data, image.stride, width, height, image.PixelSize(), value);
    return image;
}

TEST(SavePngImage, WritesThePixelsWhole) {
    tw::test::TempFolder folder;
    // 33 pixels of 3 bytes make rows of 99 bytes, a length that alignment pads. A writer that took
    // the stride for the row length would shift the pixels.
    View image = Filled(33, 17, View::Bgr24, 40);
    image.Row(5)[3 * 7 + 2] = 250;  // red of pixel (7, 5)
    const std::string path = folder.File("event.png");
    ASSERT_TRUE(SavePngImage(path, image));
    const View loaded = LoadPng(path);
    ASSERT_EQ(loaded.width, 33u);
    ASSERT_EQ(loaded.height, 17u);
    ASSERT_EQ(loaded.format, View::Rgb24);  // PNG stores colour as RGB
    // Red was byte 2 of the pixel in BGR and is byte 0 in RGB; byte 2 is now blue, which kept its
    // 40. Swapped channels would exchange the two values.
    EXPECT_EQ(loaded.Row(5)[3 * 7 + 0], 250);
    EXPECT_EQ(loaded.Row(5)[3 * 7 + 2], 40);
    // Nothing but the picture is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.Path()), fs::directory_iterator()), 1);
}

TEST(SavePngImage, AFailureLeavesTheEarlierFile) {
    tw::test::TempFolder folder;
    const std::string path = folder.File("event.png");
    std::ofstream(path) << "earlier";
    EXPECT_FALSE(SavePngImage(path, View()));
    // The missing folders are not created on the way; the save just reports false.
    EXPECT_FALSE(SavePngImage(folder.File("no/such/folder.png"), Filled(4, 4, View::Gray8, 1)));
    // A folder in the way of the name.
    fs::create_directory(folder.File("taken.png"));
    EXPECT_FALSE(SavePngImage(folder.File("taken.png"), Filled(4, 4, View::Gray8, 1)));
    EXPECT_EQ(ReadFile(path), "earlier");
    // The earlier picture and the folder taken.png: the failed saves left no partial file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.Path()), fs::directory_iterator()), 2);
    EXPECT_TRUE(EncodeImage(View()).empty());
}

// With classification off the network input comes first, then the crop; otherwise the crop does.
// Without either, the box is cut from the stack, or the whole stack is used when the box lies
// outside it.
TEST(MakeEventThumbnail, ChoosesTheSourceAndLimitsTheSize) {
    struct Case {
        const char* name;
        float det_conf;
        size_t roi_side;  // 0: no crop
        size_t net_side;  // 0: no network input
        Rect box;
        // The longer side is limited to 256 and nothing is enlarged. The box of 1000 x 10 is
        // scaled by 0.256 to 256 x 2.56, rounded to 3; the whole stack's 600 rows become 153.6,
        // rounded to 154.
        size_t width;
        size_t height;
        uint8_t value;  // what the source is filled with
    };
    // Stack 1000 x 600 of 30, crop of 60, network input of 90.
    const Case cases[] = {
        {"classification off shows the network input", -1.0f, 300, 128, Rect(0, 0, 9, 9), 128, 128,
         90},
        {"a large crop is scaled down", 0.55f, 300, 128, Rect(0, 0, 9, 9), 256, 256, 60},
        {"a small crop keeps its size", 0.55f, 200, 0, Rect(0, 0, 9, 9), 200, 200, 60},
        {"classification off without network input", -1.0f, 300, 0, Rect(0, 0, 9, 9), 256, 256, 60},
        {"a wide box of the stack", 0.55f, 0, 0, Rect(0, 100, 1000, 110), 256, 3, 30},
        {"a box clamped to the stack", 0.55f, 0, 0, Rect(-50, -50, 100, 50), 100, 50, 30},
        {"a box outside the stack shows all of it", 0.55f, 0, 0, Rect(2000, 0, 2100, 10), 256, 154,
         30},
    };
    const View stack = Filled(1000, 600, View::Gray8, 30);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClassifyResult result;
        if (c.roi_side) result.roi = Filled(c.roi_side, c.roi_side, View::Bgr24, 60);
        if (c.net_side) result.net = Filled(c.net_side, c.net_side, View::Bgr24, 90);
        const View thumbnail = MakeEventThumbnail(stack, c.box, result, c.det_conf);
        ASSERT_TRUE(HasPixels(thumbnail));
        EXPECT_EQ(thumbnail.width, c.width);
        EXPECT_EQ(thumbnail.height, c.height);
        // Each source has one even value that scaling does not change, so a single byte tells
        // which one was chosen.
        EXPECT_EQ(thumbnail.Row(thumbnail.height / 2)[0], c.value);
    }
    // With no stack, crop or network input there is nothing to show, and the thumbnail has no
    // pixels.
    EXPECT_FALSE(HasPixels(MakeEventThumbnail(View(), Rect(0, 0, 5, 5), ClassifyResult(), 0.5f)));
}

}  // namespace
