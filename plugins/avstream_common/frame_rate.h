// The frame rate the FFmpeg plug-ins report for a stream, with the fall-back
// they use when the stream states none.
#pragma once

struct AVStream;

namespace tw::avstream {

// Rate reported when a stream states none that is usable.
inline constexpr double kFallbackFps = 25.0;

// The stream's frame rate: its average rate when that is a positive fraction
// with a positive denominator, else its real base rate when that has a
// positive denominator; `kFallbackFps` when the result is not above 0 or
// there is no stream.
double ResolveFps(const AVStream* stream);

}  // namespace tw::avstream
