/*
 * Draws a line of text into the bottom rows of an image and builds the watermark line that is
 * drawn this way. The text is decoded to code points, a layout is derived from the image height,
 * the glyphs are collected in a coverage mask, and the mask is blended into the pixels. The mask
 * covers only the bottom band, so rows above it are never touched. The font is shared by all calls
 * and read-only once loaded.
 */
#include "text_overlay.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <stb_truetype.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <vector>

#include "local_time.h"

namespace {

constexpr const char* kFontPath = "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc";

// `info` keeps a pointer into the buffer of `data`, so the two must live together. Moving the
// struct keeps that buffer, but a copy's `info` would still point into the original's.
struct OverlayFont {
    std::vector<unsigned char> data;
    stbtt_fontinfo info{};
    int ascent = 0;
    int descent = 0;
    bool usable = false;
};

OverlayFont LoadOverlayFont() {
    OverlayFont font;
    std::ifstream file(kFontPath, std::ios::binary);
    if (!file) return font;
    font.data.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    // An empty file gets -1 here, so the font library is never handed a buffer without bytes.
    const int offset = font.data.empty() ? -1 : stbtt_GetFontOffsetForIndex(font.data.data(), 0);
    if (offset < 0 || !stbtt_InitFont(&font.info, font.data.data(), offset)) {
        font.data.clear();
        return font;
    }
    int line_gap = 0;
    stbtt_GetFontVMetrics(&font.info, &font.ascent, &font.descent, &line_gap);
    // The scale divides by ascent minus descent, so a font where that is not positive is refused.
    font.usable = font.ascent - font.descent > 0;
    if (!font.usable) font.data.clear();
    return font;
}

// Loaded on the first call (a second caller waits) and kept for the run; a
// font that failed stays unusable.
const OverlayFont& GetOverlayFont() {
    static const OverlayFont font = LoadOverlayFont();
    return font;
}

// Lenient UTF-8: an incomplete sequence is skipped up to the byte that broke
// it, stray continuation bytes and 0xF8..0xFF are skipped.
std::vector<uint32_t> DecodeCodePoints(const char* text) {
    std::vector<uint32_t> points;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p != 0) {
        const unsigned char lead = *p;
        int follow = 0;
        uint32_t value = 0;
        if (lead < 0x80) {
            points.push_back(lead);
            ++p;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            follow = 1;
            value = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            follow = 2;
            value = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            follow = 3;
            value = lead & 0x07;
        } else {
            ++p;
            continue;
        }
        ++p;
        bool complete = true;
        for (int i = 0; i < follow; ++i, ++p) {
            // The terminating zero also fails this test, so a sequence cut off by the end of the
            // text never reads past it. The breaking byte is not consumed and is decoded next as a
            // lead byte.
            if ((*p & 0xC0) != 0x80) {
                complete = false;
                break;
            }
            // Each continuation byte adds six bits: E6 97 A5 starts as 0x6, becomes 0x197 and ends
            // as 0x65E5.
            value = value << 6 | (*p & 0x3F);
        }
        if (complete) points.push_back(value);
    }
    return points;
}

int RoundHalfAway(double value) {
    return static_cast<int>(std::lround(value));
}

// For 1080 rows: pixel size 30, margin 18, 48 text rows, band 18 + 48 + 4 = 70, baseline 52 plus
// the negative descent. For 240 rows the lower limits apply: size 14, margin 4, 22 text rows, band
// 30.
OverlayLayout MakeLayout(const OverlayFont& font, int height) {
    OverlayLayout layout;
    layout.pixel_size = std::clamp(static_cast<float>(height) / 36.0f, 14.0f, 40.0f);
    layout.scale = stbtt_ScaleForPixelHeight(&font.info, layout.pixel_size);
    layout.margin = std::max(height / 60, 4);
    layout.descent = RoundHalfAway(font.descent * layout.scale);
    const int text_rows = RoundHalfAway(1.6 * static_cast<double>(layout.pixel_size));
    // Capped at the image height, so that Composite's first row cannot become negative in a very
    // low image.
    layout.band = std::min(layout.margin + text_rows + 4, height);
    layout.baseline = layout.band - layout.margin + layout.descent;
    return layout;
}

// Coverage of every glyph that fits, merged by maximum into a band-sized mask.
void RasteriseLine(const OverlayFont& font, const OverlayLayout& layout,
                   const std::vector<uint32_t>& points, int width, std::vector<uint8_t>& mask) {
    std::vector<uint8_t> glyph_bitmap;
    float pen = static_cast<float>(layout.margin);
    const float limit = static_cast<float>(width - layout.margin);
    for (const uint32_t point : points) {
        const int glyph = stbtt_FindGlyphIndex(&font.info, static_cast<int>(point));
        int advance = 0;
        int bearing = 0;
        stbtt_GetGlyphHMetrics(&font.info, glyph, &advance, &bearing);
        // The first glyph that would cross the right margin ends the line; later ones are not
        // tried even if narrower, so the text is cut off rather than left with gaps.
        if (pen + static_cast<float>(advance) * layout.scale > limit) break;
        int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        // The box is relative to the pen position on the baseline with y growing downwards, so y0
        // is negative for the part above the baseline.
        stbtt_GetGlyphBitmapBox(&font.info, glyph, layout.scale, layout.scale, &x0, &y0, &x1, &y1);
        const int w = x1 - x0;
        const int h = y1 - y0;
        if (w > 0 && h > 0) {
            glyph_bitmap.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
            stbtt_MakeGlyphBitmap(&font.info, glyph_bitmap.data(), w, h, w, layout.scale,
                                  layout.scale, glyph);
            const int left = x0 + RoundHalfAway(pen);
            const int top = y0 + layout.baseline;
            for (int gy = 0; gy < h; ++gy) {
                const int row = top + gy;
                // Parts of a glyph outside the band or the image are clipped here, which keeps the
                // index into `mask` in range.
                if (row < 0 || row >= layout.band) continue;
                for (int gx = 0; gx < w; ++gx) {
                    const int column = left + gx;
                    if (column < 0 || column >= width) continue;
                    uint8_t& cell = mask[static_cast<size_t>(row) * width + column];
                    // Boxes of neighbouring glyphs can overlap; the maximum stops an empty corner
                    // of one from erasing the other.
                    cell = std::max(cell, glyph_bitmap[static_cast<size_t>(gy) * w + gx]);
                }
            }
        }
        // The pen keeps its fraction and is rounded only when a glyph is placed, so rounding
        // errors do not add up along the line.
        pen += static_cast<float>(advance) * layout.scale;
    }
}

// The halo darkens with the strongest coverage around a pixel, the glyph's own
// coverage then lightens it towards white.
void Composite(const std::vector<uint8_t>& mask, const OverlayLayout& layout, uint8_t* pixels,
               int stride, int width, int height, int channels) {
    const int first_row = height - layout.band;
    for (int r = 0; r < layout.band; ++r) {
        uint8_t* row = pixels + static_cast<ptrdiff_t>(first_row + r) * stride;
        for (int c = 0; c < width; ++c) {
            int halo = 0;
            for (int dr = std::max(r - 1, 0); dr <= std::min(r + 1, layout.band - 1); ++dr)
                for (int dc = std::max(c - 1, 0); dc <= std::min(c + 1, width - 1); ++dc)
                    halo = std::max<int>(halo, mask[static_cast<size_t>(dr) * width + dc]);
            // The 3 by 3 window includes the pixel itself, so a halo of 0 also means no coverage
            // and the pixel stays as it is.
            if (halo == 0) continue;
            const int coverage = mask[static_cast<size_t>(r) * width + c];
            uint8_t* pixel = row + static_cast<ptrdiff_t>(c) * channels;
            for (int k = 0; k < channels; ++k) {
                // Example for a value of 200: beside a solid glyph (halo 255, coverage 0) it
                // becomes 0; on an edge with halo 255 and coverage 128 it drops to 0 and then
                // rises to 128; at full coverage it becomes 255.
                int v = pixel[k] * (255 - halo) / 255;
                v = (v * (255 - coverage) + 255 * coverage) / 255;
                pixel[k] = static_cast<uint8_t>(v);
            }
        }
    }
}

}  // namespace

std::optional<OverlayLayout> OverlayLayoutForHeight(int height) {
    const OverlayFont& font = GetOverlayFont();
    if (height < 1 || !font.usable) return std::nullopt;
    return MakeLayout(font, height);
}

bool OverlayTextBottomLeft(uint8_t* pixels, int stride, int width, int height, int channels,
                           const char* text) {
    if (pixels == nullptr || text == nullptr || (channels != 1 && channels != 3) || stride < 1 ||
        width < 1 || height < 1 || *text == '\0')
        return false;
    const OverlayFont& font = GetOverlayFont();
    if (!font.usable) return false;
    const std::vector<uint32_t> points = DecodeCodePoints(text);
    // Text made up only of broken sequences ends here, before any pixel is changed.
    if (points.empty()) return false;

    const OverlayLayout layout = MakeLayout(font, height);
    std::vector<uint8_t> mask(static_cast<size_t>(width) * static_cast<size_t>(layout.band), 0);
    RasteriseLine(font, layout, points, width, mask);
    Composite(mask, layout, pixels, stride, width, height, channels);
    return true;
}

std::string BuildWatermarkText(const std::string& station, const std::string& camera, double time) {
    double seconds = std::trunc(time);
    // Rounding can reach a full second: 12.9996 gives 999.6, hence 1000, and is shown as second 13
    // with 000.
    long millis = std::lround((time - seconds) * 1000.0);
    if (millis >= 1000) {
        seconds += 1;
        millis -= 1000;
    }
    // Truncation goes towards zero, so a time before the epoch has a negative fraction: -1.25
    // gives -250, which is shown as 000.
    millis = std::max(millis, 0L);

    std::string line = station;
    if (!camera.empty()) {
        if (!line.empty()) line += ' ';
        line += camera;
    }
    if (!line.empty()) line += ' ';

    line += fmt::format("{:%Y-%m-%d %H:%M:%S}.{:03d}", tw::LocalTime(seconds), millis);
    return line;
}

void StampWatermark(Simd::View<Simd::MiAllocator>& image, const std::string& text) {
    if (image.data == nullptr || image.width == 0 || image.height == 0 || text.empty()) return;
    // Stays 0 for any other pixel format, which then leaves the image alone.
    int channels = 0;
    if (image.format == Simd::View<Simd::MiAllocator>::Gray8) channels = 1;
    if (image.format == Simd::View<Simd::MiAllocator>::Bgr24) channels = 3;
    if (channels == 0) return;
    OverlayTextBottomLeft(image.data, static_cast<int>(image.stride), static_cast<int>(image.width),
                          static_cast<int>(image.height), channels, text.c_str());
}
