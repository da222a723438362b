// The watermark line and the text overlay. The numbers follow the installed
// WenQuanYi Zen Hei (fonts-wqy-zenhei): 1024 units per em, ascent 986,
// descent -304, so ascent - descent = 1290 units.
#include "pipeline/text_overlay.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

using View = Simd::View<Simd::MiAllocator>;

// Draws text onto images of one flat value and judges the result by which bytes changed. Uniform
// makes such an image and Compare reduces it to counts and outer limits, so the tests check
// colour, position and clipping without stored reference pictures. The layout test fixes the
// margins and band heights that the drawing tests then use as limits. The watermark tests cover
// the two steps above that: building the line from names and time, and stamping it on an image.
// Building the line depends on the process time zone, which a fixture sets and restores.
View Uniform(size_t width, size_t height, View::Format format, uint8_t value) {
    View image(width, height, format);
    SimdFill(image.data, image.stride, width, height, image.PixelSize(), value);
    return image;
}

// The counts are per byte, so one BGR pixel can add up to three. A top_row or right_column of -1
// means that nothing changed.
struct Changes {
    int changed = 0;
    int lighter = 0;
    int darker = 0;
    int full = 0;  // pixels that became 255
    int top_row = -1;
    int right_column = -1;
};

// Works only on an image that was filled with the single value original, since any other value
// counts as a change.
Changes Compare(const View& image, uint8_t original) {
    Changes changes;
    const size_t channels = image.PixelSize();
    for (size_t y = 0; y < image.height; ++y) {
        // x runs over bytes, not pixels; dividing by the channel count gives the column. Byte 7 of
        // a BGR row belongs to column 2.
        for (size_t x = 0; x < image.width * channels; ++x) {
            const uint8_t value = image.At<uint8_t>(x, y);
            if (value == original) continue;
            ++changes.changed;
            changes.lighter += value > original;
            changes.darker += value < original;
            changes.full += value == 255;
            // Rows are visited from the top, so the first change found is the highest one.
            if (changes.top_row < 0) changes.top_row = static_cast<int>(y);
            changes.right_column = std::max(changes.right_column, static_cast<int>(x / channels));
        }
    }
    return changes;
}

TEST(OverlayLayout, SizesFollowTheImageHeight) {
    struct Case {
        int height;
        float pixel_size;
        int margin;
        int descent;
        int band;
    };
    // Both small heights give 14 pixels, the lower limit of the text size. The descent there is
    // -304 * 14 / 1290 = -3.30, stored as -3; at 40 pixels it is -9.43, stored as -9.
    const Case cases[] = {
        {1080, 30.0f, 18, -7, 70},  // descent -304 * 30 / 1290 = -7.07
        {200, 14.0f, 4, -3, 30},
        {20, 14.0f, 4, -3, 20},      // the band is the whole image
        {2160, 40.0f, 36, -9, 104},  // pixel size capped at 40
    };
    for (const Case& c : cases) {
        const auto layout = OverlayLayoutForHeight(c.height);
        ASSERT_TRUE(layout.has_value()) << "font not readable";
        EXPECT_FLOAT_EQ(layout->pixel_size, c.pixel_size) << c.height;
        EXPECT_FLOAT_EQ(layout->scale, c.pixel_size / 1290.0f) << c.height;
        EXPECT_EQ(layout->margin, c.margin) << c.height;
        EXPECT_EQ(layout->descent, c.descent) << c.height;
        EXPECT_EQ(layout->band, c.band) << c.height;
        // The baseline counts from the top of the band: for height 1080 it is 70 - 18 - 7 = 45.
        EXPECT_EQ(layout->baseline, c.band - c.margin + c.descent) << c.height;
    }
    // A height of zero gives no layout at all, so callers have to test the optional before using
    // it.
    EXPECT_FALSE(OverlayLayoutForHeight(0).has_value());
}

TEST(OverlayText, DrawsWhiteGlyphsWithADarkHaloInsideTheBand) {
    View image = Uniform(1920, 1080, View::Gray8, 100);
    ASSERT_TRUE(OverlayTextBottomLeft(image.data, static_cast<int>(image.stride), 1920, 1080, 1,
                                      "MySite Roof East 2024-08-12 21:03:07.250"));
    const Changes changes = Compare(image, 100);
    EXPECT_GT(changes.full, 100);    // fully covered pixels are white
    EXPECT_GT(changes.darker, 100);  // the halo
    // The band for height 1080 is 70 rows, so nothing above row 1010 may change.
    EXPECT_GE(changes.top_row, 1080 - 70);
    EXPECT_LT(changes.right_column, 1920 / 2);  // one short line at the left
    // Left margin of 18 pixels, less the halo and the glyph's own bearing.
    for (size_t y = 0; y < 1080; ++y)
        for (size_t x = 0; x < 15; ++x) ASSERT_EQ(image.At<uint8_t>(x, y), 100);
}

TEST(OverlayText, ColourImagesGetTheSameValuesInEveryChannel) {
    View gray = Uniform(400, 200, View::Gray8, 60);
    View bgr = Uniform(400, 200, View::Bgr24, 60);
    const char* text = "Station 站点 2024";
    ASSERT_TRUE(OverlayTextBottomLeft(gray.data, static_cast<int>(gray.stride), 400, 200, 1, text));
    ASSERT_TRUE(OverlayTextBottomLeft(bgr.data, static_cast<int>(bgr.stride), 400, 200, 3, text));
    for (size_t y = 0; y < 200; ++y)
        for (size_t x = 0; x < 400; ++x)
            for (size_t c = 0; c < 3; ++c)
                ASSERT_EQ(bgr.At<uint8_t>(3 * x + c, y), gray.At<uint8_t>(x, y));
    // Two untouched images would also be equal, so this makes sure that text was drawn.
    EXPECT_GT(Compare(gray, 60).changed, 0);
}

TEST(OverlayText, LongTextStopsAtTheRightMarginAndStaysOnOneLine) {
    View image = Uniform(200, 200, View::Gray8, 100);
    ASSERT_TRUE(OverlayTextBottomLeft(image.data, static_cast<int>(image.stride), 200, 200, 1,
                                      "WWWWWWWWWWWWWWWWWWWWWWWWWWWWWW\nWWWW"));
    const Changes changes = Compare(image, 100);
    // Thirty wide letters cannot fit into 200 pixels. Reaching past column 150 shows that the line
    // is filled up to the margin and not dropped as too long.
    EXPECT_GT(changes.right_column, 150);
    EXPECT_LE(changes.right_column, 200 - 4 + 1);  // right margin 4, plus the halo
    // A second line for the letters after the line break would leave the band of 30 rows.
    EXPECT_GE(changes.top_row, 200 - 30);
    // A text of one glyph changes only what that glyph covers.
    View single = Uniform(200, 200, View::Gray8, 100);
    ASSERT_TRUE(
        OverlayTextBottomLeft(single.data, static_cast<int>(single.stride), 200, 200, 1, "W"));
    // One W ends before column 25, so the width reached above comes from the further glyphs.
    EXPECT_LT(Compare(single, 100).right_column, 25);
}

TEST(OverlayText, InvalidInputChangesNothing) {
    View image = Uniform(64, 64, View::Gray8, 100);
    const int stride = static_cast<int>(image.stride);
    struct Case {
        const char* what;
        uint8_t* pixels;
        int stride;
        int width;
        int height;
        int channels;
        const char* text;
    };
    // The four-channel case is 16 pixels wide because 16 * 4 = 64 bytes still fit the row, which
    // leaves the channel count as the reason for refusal. In the last two cases the text is not
    // empty but holds no complete UTF-8 character, so nothing can be drawn.
    const Case cases[] = {
        {"null pixels", nullptr, stride, 64, 64, 1, "A"},
        {"four channels", image.data, stride, 16, 64, 4, "A"},
        {"zero stride", image.data, 0, 64, 64, 1, "A"},
        {"zero width", image.data, stride, 0, 64, 1, "A"},
        {"zero height", image.data, stride, 64, 0, 1, "A"},
        {"null text", image.data, stride, 64, 64, 1, nullptr},
        {"empty text", image.data, stride, 64, 64, 1, ""},
        {"stray continuation bytes", image.data, stride, 64, 64, 1, "\x80\xbf\x85"},
        {"cut sequences and 0xF8..0xFF", image.data, stride, 64, 64, 1, "\xe4\xb8\xf8\xff\xc3"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(
            OverlayTextBottomLeft(c.pixels, c.stride, c.width, c.height, c.channels, c.text))
            << c.what;
        // The cases share one image, so a stray change would also show up in the cases after it.
        EXPECT_EQ(Compare(image, 100).changed, 0) << c.what;
    }
    // A cut sequence is skipped up to the byte that broke it, which then counts.
    EXPECT_TRUE(OverlayTextBottomLeft(image.data, stride, 64, 64, 1,
                                      "\xe4"
                                      "A"));
    // The literal above is in two parts because the compiler would read \xe4A as one hex escape.
    EXPECT_GT(Compare(image, 100).changed, 0);
}

TEST(StampWatermark, OnlyGreyAndBgrImagesWithText) {
    View bgra = Uniform(100, 100, View::Bgra32, 100);
    StampWatermark(bgra, "Text");
    EXPECT_EQ(Compare(bgra, 100).changed, 0);
    View gray = Uniform(100, 100, View::Gray8, 100);
    StampWatermark(gray, "");
    EXPECT_EQ(Compare(gray, 100).changed, 0);
    // The same image can be used again because the empty text left it unchanged.
    StampWatermark(gray, "Text");
    View direct = Uniform(100, 100, View::Gray8, 100);
    OverlayTextBottomLeft(direct.data, static_cast<int>(direct.stride), 100, 100, 1, "Text");
    // Compares the 100 pixel bytes of each row and leaves out the padding up to the stride.
    for (size_t y = 0; y < 100; ++y)
        ASSERT_EQ(std::memcmp(gray.Row(y), direct.Row(y), 100), 0) << y;
    EXPECT_GT(Compare(gray, 100).changed, 0);
}

class WatermarkText : public testing::Test {
  protected:
    // Local time two hours ahead of UTC all year, without time-zone files.
    void SetUp() override {
        const char* old = getenv("TZ");
        // Copied into a string, since the pointer from getenv may become invalid once setenv runs.
        saved_ = old ? old : "";
        // Tells an unset TZ from an empty one, so that TearDown can restore either.
        had_ = old != nullptr;
        // POSIX counts offsets westwards, so -2 means two hours ahead of UTC.
        setenv("TZ", "XST-2", 1);
        tzset();
    }
    void TearDown() override {
        if (had_) {
            setenv("TZ", saved_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        // Makes the C library read the restored value, or later tests would keep this zone.
        tzset();
    }

  private:
    std::string saved_;
    bool had_ = false;
};

TEST_F(WatermarkText, JoinsTheNamesAndTheLocalTime) {
    struct Case {
        const char* station;
        const char* camera;
        double time;
        const char* line;
    };
    // 1723489387 is 19:03:07 UTC and so 21:03:07 here. The fraction is rounded to milliseconds
    // with a carry: .9996 becomes 1000 ms and moves the second to 08, while .0004 becomes 000. A
    // time before the epoch is shown as the epoch itself, 02:00 local time.
    const Case cases[] = {
        {"MySite", "Roof East", 1723489387.25, "MySite Roof East 2024-08-12 21:03:07.250"},
        {"", "Roof East", 1723489387.25, "Roof East 2024-08-12 21:03:07.250"},
        {"MySite", "", 1723489387.25, "MySite 2024-08-12 21:03:07.250"},
        {"", "", 1723489387.25, "2024-08-12 21:03:07.250"},
        {"", "", 1723489387.9996, "2024-08-12 21:03:08.000"},
        {"", "", 1723489387.0004, "2024-08-12 21:03:07.000"},
        {"", "", -0.5, "1970-01-01 02:00:00.000"},
    };
    for (const Case& c : cases) EXPECT_EQ(BuildWatermarkText(c.station, c.camera, c.time), c.line);
    // Times that no calendar date can represent raise an exception instead of giving a wrong line.
    EXPECT_THROW(BuildWatermarkText("", "", 1e300), std::runtime_error);
    EXPECT_THROW(BuildWatermarkText("", "", std::nan("")), std::runtime_error);
}

}  // namespace
