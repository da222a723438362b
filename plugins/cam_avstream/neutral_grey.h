// Grey pictures straight from the luma plane, for decoded pictures without
// colour: every chroma sample at its neutral 128, as a monochrome camera
// records. The BGR24 conversion gives such a pixel three equal channels, and
// the grey of three equal channels is that same value, so a grey picture
// holding the converted value of each luma sample carries exactly the pixels
// that the host would compute from the BGR24 picture, for a fraction of the
// work. Which value the scaler gives each luma sample is learnt from the
// scaler itself, never assumed: its fixed-point conversion and rounding
// differ between range settings and code paths. Single-threaded; sizes in
// pixels, strides in bytes.
#pragma once

#include <array>
#include <cstdint>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

struct SwsContext;

namespace tw::cam_avstream {

// True when `picture` is 8-bit YUV with the luma samples in a plane of their
// own, one byte each, and every chroma sample is 128 (a grey-only format has
// no chroma and passes). False for any other format.
bool HasNeutralChroma(const AVFrame& picture);

// The mapping of a LumaToGrey in 16-bit arithmetic, twice as many pixels per
// vector step: clamp((min(((luma × scale) >> 8) + add, 65535) - subtract)
// >> shift, 0, 255), with scale, add and subtract below 65536 and a shift
// of 1 to 7. Invalid (shift 0) when no such form gives every value.
struct NarrowLine {
    int scale = 0;
    int add = 0;
    int subtract = 0;
    int shift = 0;
    bool valid() const { return shift > 0; }
    // The grey value of `luma` (0 to 255), as the vector code computes it.
    int Map(int luma) const;
};

// The grey value that one scaler set-up gives a neutral pixel of each luma
// value: clamp((scale × luma + offset) >> 16, 0, 255), in 16-bit arithmetic
// (NarrowLine) where that gives the same values.
class LumaToGrey {
  public:
    // Learns the mapping of `scaler`, set up for `width` × `height` pictures
    // of `format` with its colour details applied, by converting one neutral
    // picture that holds every luma value at many positions. Invalid when the
    // conversion gives a pixel unequal channels, gives one luma value
    // different results at different positions, or follows no such line; the
    // caller then converts to BGR24 as usual.
    static LumaToGrey Learn(SwsContext* scaler, AVPixelFormat format, int width, int height);

    bool valid() const { return valid_; }
    // Writes the grey picture of `picture`'s luma plane; `grey` holds
    // picture.height rows of `grey_stride` bytes.
    void Apply(const AVFrame& picture, std::uint8_t* grey, int grey_stride) const;

  private:
    bool Fit();
    NarrowLine FitNarrow() const;

    bool valid_ = false;
    std::int32_t scale_ = 0;
    std::int32_t offset_ = 0;
    std::array<std::uint8_t, 256> table_{};
    NarrowLine narrow_;
};

}  // namespace tw::cam_avstream
