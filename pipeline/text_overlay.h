// One line of text in the bottom-left corner of a grey or colour image: white
// glyphs with a one-pixel dark halo, sized from the image height, no
// background box. Used for the watermark line of saved event pictures and
// clip frames. Safe to call from any thread (the font is loaded once).
//
// The glyphs come from WenQuanYi Zen Hei as Debian's fonts-wqy-zenhei package
// installs it (face 0 of /usr/share/fonts/truetype/wqy/wqy-zenhei.ttc), read at
// run time on first use; without that file nothing is drawn.
#pragma once

#include <Simd/Simd.h>

#include <cstdint>
#include <optional>
#include <string>

// Where the line goes in an image of a given height (all in pixels).
struct OverlayLayout {
    float pixel_size = 0;  // P: height / 36, clamped to 14..40
    float scale = 0;       // font units to pixels: P / (ascent - descent)
    int margin = 0;        // M: height / 60, at least 4; also the left margin
    int descent = 0;       // D: the font's descent at this scale (negative)
    int band = 0;          // B: the bottom rows that may change
    int baseline = 0;      // baseline row inside the band: B - M + D
};

// The layout for an image `height` rows high; none when the height is below 1
// or the font cannot be loaded.
std::optional<OverlayLayout> OverlayLayoutForHeight(int height);

// Draws `text` (UTF-8, decoded leniently) into the image in place. `channels`
// is 1 or 3 and also the step from one pixel to the next. True when the text
// was laid out, even if no glyph fitted; false (image untouched) for invalid
// arguments, an empty or undecodable text, or a font that cannot be loaded.
bool OverlayTextBottomLeft(uint8_t* pixels, int stride, int width, int height, int channels,
                           const char* text);

// "Station Camera YYYY-MM-DD HH:MM:SS.mmm" in local time; empty names are left
// out with their blank, and milliseconds that round to 1000 carry into the
// next second. Throws std::runtime_error("time_t value out of range") for a
// time the local-time conversion cannot represent.
std::string BuildWatermarkText(const std::string& station, const std::string& camera, double time);

// OverlayTextBottomLeft on a Gray8 or Bgr24 image with pixels and a non-empty
// text; anything else is left alone.
void StampWatermark(Simd::View<Simd::MiAllocator>& image, const std::string& text);
