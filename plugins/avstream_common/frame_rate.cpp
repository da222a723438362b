/*
 * Tries the average rate, then the base rate, testing each denominator before av_q2d divides by
 * it; 30000/1001 gives about 29.97.
 */
#include "frame_rate.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace tw::avstream {

double ResolveFps(const AVStream* stream) {
    if (stream == nullptr) return kFallbackFps;
    double fps = 0.0;
    if (stream->avg_frame_rate.den > 0 && av_q2d(stream->avg_frame_rate) > 0.0) {
        fps = av_q2d(stream->avg_frame_rate);
    } else if (stream->r_frame_rate.den > 0) {
        fps = av_q2d(stream->r_frame_rate);
    }
    return fps > 0.0 ? fps : kFallbackFps;
}

}  // namespace tw::avstream
