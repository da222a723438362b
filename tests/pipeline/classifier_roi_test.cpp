// The classifier's crop and letterboxed network input, and the mapping of
// network boxes back into the image. No plug-in is involved.
#include <gtest/gtest.h>

#include "pipeline/classifier.h"

namespace {

using View = Classifier::View;
using Rect = Classifier::Rect;

// The pixel list must give one value per byte of the format, in memory order; more values would
// run into the next pixel.
View Solid(size_t width, size_t height, View::Format format, std::initializer_list<uint8_t> pixel) {
    View image(width, height, format);
    for (size_t y = 0; y < height; ++y)
        for (size_t x = 0; x < width; ++x) {
            size_t c = 0;
            // At is addressed in bytes here, so pixel x starts at x times the pixel size, and c
            // counts the channels from there.
            for (const uint8_t value : pixel)
                image.At<uint8_t>(x * image.PixelSize() + c++, y) = value;
        }
    return image;
}

TEST(ClassifierPrepareROI, CropsAroundTheBoxAndLetterboxesIntoTheNetwork) {
    const View large = Solid(640, 480, View::Gray8, {40});
    const View small = Solid(100, 80, View::Gray8, {40});
    // The image is held by reference, so large and small must outlive the table. The scaled size
    // says how much of the network input the image covers; the rest is fill.
    struct Case {
        const char* what;
        const View& image;
        Rect box;
        Classifier::PreparedROI expected;
        size_t scaled_width;
        size_t scaled_height;
    };
    // The crop is a square around the box centre, as wide as the longer box side but at least 128.
    // Centre (310, 203) gives 246..374 by 139..267. At an edge the square is shifted, not cut:
    // around x = 610 it would span 546..674 and moves back to 512..640. The small image is used
    // whole: the scale is the lesser of 128 / 100 and 128 / 80, 80 rows become 102, and (128 -
    // 102) / 2 = 13 rows of fill lie above.
    const Case cases[] = {
        {"20x6 box: a 128 crop centred on it",
         large,
         Rect(300, 200, 320, 206),
         {246, 139, 374, 267, 1.0f, 0, 0},
         128,
         128},
        {"box at the top-left corner",
         large,
         Rect(0, 0, 20, 6),
         {0, 0, 128, 128, 1.0f, 0, 0},
         128,
         128},
        {"box at the bottom-right corner",
         large,
         Rect(600, 470, 620, 476),
         {512, 352, 640, 480, 1.0f, 0, 0},
         128,
         128},
        {"300x100 box: a 300 crop scaled down",
         large,
         Rect(100, 100, 400, 200),
         {100, 0, 400, 300, 128.0f / 300.0f, 0, 0},
         128,
         128},
        {"empty box: as wide as the network",
         large,
         Rect(50, 60, 50, 60),
         {0, 0, 128, 128, 1.0f, 0, 0},
         128,
         128},
        {"image smaller than the network",
         small,
         Rect(10, 10, 30, 20),
         {0, 0, 100, 80, 1.28f, 0, 13},
         128,
         102},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        View roi;
        View net;
        const auto prepared = Classifier::PrepareROIForNetSize(c.image, c.box, 128, roi, net);
        EXPECT_EQ(prepared.left, c.expected.left);
        EXPECT_EQ(prepared.top, c.expected.top);
        EXPECT_EQ(prepared.right, c.expected.right);
        EXPECT_EQ(prepared.bottom, c.expected.bottom);
        EXPECT_FLOAT_EQ(prepared.scale, c.expected.scale);
        EXPECT_EQ(prepared.pad_x, c.expected.pad_x);
        EXPECT_EQ(prepared.pad_y, c.expected.pad_y);
        ASSERT_EQ(roi.format, View::Bgr24);
        // The crop image has the exact size of the returned rectangle, before scaling; only the
        // network image is always 128x128.
        EXPECT_EQ(roi.width, static_cast<size_t>(prepared.right - prepared.left));
        EXPECT_EQ(roi.height, static_cast<size_t>(prepared.bottom - prepared.top));
        ASSERT_EQ(net.format, View::Bgr24);
        ASSERT_EQ(net.width, 128u);
        ASSERT_EQ(net.height, 128u);
        // Inside the scaled crop the image's grey 40; around it the fill 114.
        for (size_t y = 0; y < 128; ++y) {
            for (size_t x = 0; x < 128; ++x) {
                // The scaled width and height are exclusive ends, so this also catches a crop that
                // is placed or rounded one pixel off.
                const bool inside = x >= static_cast<size_t>(prepared.pad_x) &&
                                    x < prepared.pad_x + c.scaled_width &&
                                    y >= static_cast<size_t>(prepared.pad_y) &&
                                    y < prepared.pad_y + c.scaled_height;
                // A grey source must give the same value in all three channels. As the image is
                // uniform, scaling cannot change it, and an exact comparison holds up to the
                // border.
                for (size_t k = 0; k < 3; ++k)
                    ASSERT_EQ(net.At<uint8_t>(3 * x + k, y),
                              inside ? 40 : Classifier::kLetterboxFill)
                        << x << "," << y;
            }
        }
    }
}

TEST(ClassifierPrepareROI, CropKeepsTheImageContentAndPosition) {
    View image = Solid(640, 480, View::Gray8, {0});
    // One white pixel on black shows any shift. The crop starts at (246, 139), so it must appear
    // at (64, 64).
    image.At<uint8_t>(310, 203) = 255;
    View roi;
    View net;
    const auto prepared =
        Classifier::PrepareROIForNetSize(image, Rect(300, 200, 320, 206), 128, roi, net);
    const size_t x = 310 - prepared.left;
    const size_t y = 203 - prepared.top;
    EXPECT_EQ(roi.At<uint8_t>(3 * x, y), 255);
    // At scale 1 without padding the network image has the same coordinates as the crop. The last
    // channel is read here and the first one above, so both ends of the BGR pixel are covered.
    EXPECT_EQ(net.At<uint8_t>(3 * x + 2, y), 255);
    // Rows of the crop start 64 bytes apart or a multiple of it; code that walks the image must
    // use the stride and not three times the width.
    EXPECT_EQ(roi.stride % 64, 0);
}

TEST(ClassifierPrepareROI, ColourLayoutsBecomeBgr) {
    struct Case {
        View::Format format;
        std::initializer_list<uint8_t> pixel;
    };
    // Each row describes the same colour, blue 30, green 20 and red 10, in the byte order of its
    // layout. The alpha value 99 must not turn up in the result.
    const Case cases[] = {
        {View::Bgr24, {30, 20, 10}},
        {View::Rgb24, {10, 20, 30}},
        {View::Bgra32, {30, 20, 10, 99}},
        {View::Rgba32, {10, 20, 30, 99}},
    };
    for (const Case& c : cases) {
        const View image = Solid(200, 200, c.format, c.pixel);
        View roi;
        View net;
        Classifier::PrepareROIForNetSize(image, Rect(90, 90, 110, 110), 128, roi, net);
        ASSERT_EQ(roi.format, View::Bgr24) << c.format;
        EXPECT_EQ(roi.At<uint8_t>(0, 0), 30) << c.format;
        EXPECT_EQ(roi.At<uint8_t>(1, 0), 20) << c.format;
        EXPECT_EQ(roi.At<uint8_t>(2, 0), 10) << c.format;
    }
}

TEST(ClassifierPrepareROI, NothingToCropEmptiesBothImages) {
    // Both images start with pixels, so the null checks prove that a failed call clears old
    // contents. Otherwise a caller could mistake the previous crop for a new one.
    View roi = Solid(4, 4, View::Bgr24, {1, 2, 3});
    View net = Solid(4, 4, View::Bgr24, {1, 2, 3});
    const View no_pixels;
    auto prepared = Classifier::PrepareROIForNetSize(no_pixels, Rect(0, 0, 10, 10), 128, roi, net);
    EXPECT_EQ(roi.data, nullptr);
    EXPECT_EQ(net.data, nullptr);
    EXPECT_EQ(prepared.right, 0);
    EXPECT_FLOAT_EQ(prepared.scale, 1.0f);

    uint8_t pixels[16] = {};
    // This view does have memory and a size, but no pixel format, so it cannot be converted to BGR
    // and counts as nothing to crop.
    const View unknown(4, 4, 4, View::None, pixels);
    prepared = Classifier::PrepareROIForNetSize(unknown, Rect(0, 0, 2, 2), 128, roi, net);
    EXPECT_EQ(roi.data, nullptr);
    EXPECT_EQ(net.data, nullptr);
    EXPECT_EQ(prepared.right, 0);

    // Prepare needs no plug-in and reports whether there was a crop.
    Classifier classifier;
    EXPECT_FALSE(classifier.Prepare(no_pixels, Rect(0, 0, 10, 10), roi, net));
    // A 50x50 image is smaller than the network and still gives a full 128x128 input, 128 being
    // the size a classifier has before any model is loaded.
    EXPECT_TRUE(classifier.Prepare(Solid(50, 50, View::Gray8, {9}), Rect(0, 0, 10, 10), roi, net));
    EXPECT_EQ(net.width, 128u);
}

TEST(ClassifierMapToOriginal, MapsAndClampsIntoCropAndImage) {
    struct Case {
        const char* what;
        Rect net_box;
        Classifier::PreparedROI prepared;
        int image_width;
        int image_height;
        Rect expected;
    };
    // A coordinate loses the padding, is divided by the scale, truncated and moved by the crop's
    // corner: 94 / 1.28 = 73.4 gives 73, and (60 - 13) / 1.28 = 36.7 gives 36. It is then held to
    // the last pixel, not to the exclusive end, so 228 becomes 227. The last row needs both
    // limits: 300 is cut to 299 by the crop and to 199 by the image.
    const Case cases[] = {
        {"whole network on an unscaled crop",
         Rect(0, 0, 128, 128),
         {100, 50, 228, 178, 1.0f, 0, 0},
         640,
         480,
         Rect(100, 50, 227, 177)},
        {"scaled with padding",
         Rect(30, 13, 94, 60),
         {0, 0, 100, 80, 1.28f, 0, 13},
         100,
         80,
         Rect(23, 0, 73, 36)},
        {"left of the crop",
         Rect(-20, 5, 10, 6),
         {100, 50, 228, 178, 1.0f, 0, 0},
         640,
         480,
         Rect(100, 55, 110, 56)},
        {"crop wider than the image",
         Rect(0, 0, 300, 10),
         {0, 0, 300, 300, 1.0f, 0, 0},
         200,
         200,
         Rect(0, 0, 199, 10)},
    };
    for (const Case& c : cases) {
        // MapToOriginal rewrites the boxes in place, so each row needs a fresh list.
        std::vector<Classifier::Output> outputs = {{0, 0.9f, c.net_box}};
        Classifier::MapToOriginal(outputs, c.prepared, c.image_width, c.image_height);
        EXPECT_EQ(outputs[0].box, c.expected) << c.what;
    }
    std::vector<Classifier::Output> untouched = {{0, 0.9f, Rect(1, 2, 3, 4)}};
    // With scale 0 the division has no result, so the boxes must stay as they are.
    Classifier::MapToOriginal(untouched, {0, 0, 10, 10, 0.0f, 0, 0}, 100, 100);
    EXPECT_EQ(untouched[0].box, Rect(1, 2, 3, 4));
}

TEST(BackendSupportsModelPath, AcceptsByLowerCaseExtension) {
    struct Case {
        const char* type;
        const char* path;
        bool accepted;
    };
    // OPENCV_DNN takes .onnx and .bin; NCNN takes .param, .bin, .param.enc and names without an
    // extension. Only the extension ignores case. The type does not: "opencv_dnn" counts as an
    // unknown type, and those accept every path. In "/m.d/meteor" the dot belongs to the folder,
    // so the file has no extension.
    const Case cases[] = {
        {"OPENCV_DNN", "/m/meteor.onnx", true}, {"OPENCV_DNN", "/m/meteor.bin", true},
        {"OPENCV_DNN", "/m/DATA.BIN", true},    {"OPENCV_DNN", "/m/meteor.param", false},
        {"OPENCV_DNN", "/m/meteor", false},     {"NCNN", "/m/meteor.onnx", false},
        {"NCNN", "/m/DATA.BIN", true},          {"NCNN", "/m/meteor.param", true},
        {"NCNN", "/m/meteor.param.enc", true},  {"NCNN", "/m.d/meteor", true},
        {"BRIGHTBOX", "/m/anything.xyz", true}, {"opencv_dnn", "/m/meteor.param", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(BackendSupportsModelPath(c.type, c.path), c.accepted) << c.type << " " << c.path;
}

}  // namespace
