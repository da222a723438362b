// Opening a camera source (network stream, named pipe or file) with FFmpeg:
// the deadlines, the decoder with optional hardware decoding, and the first
// picture's wait. Times are microseconds.
#pragma once

#include <string>
#include <string_view>

#include "plugins/avstream_common/network_source.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

struct AVCodecContext;
struct AVDictionary;
struct CamPluginCtx;

namespace tw::cam_avstream {

// Deadlines in microseconds: the three of the opening for every source, the
// packet read for network sources.
using tw::avstream::kFirstFrameDeadlineUs;
using tw::avstream::kOpenInputDeadlineUs;
using tw::avstream::kPacketReadDeadlineUs;
using tw::avstream::kStreamInfoDeadlineUs;

// True for sources that begin with a network scheme ("rtsp://", "rtsps://",
// "rtmp://", "http://", "https://"; case-sensitive). Everything else is a
// file.
inline bool is_network_source(std::string_view source) {
    return tw::avstream::IsNetworkSource(source);
}

// The source as log lines may show it: URL credentials masked.
std::string LoggableSource(std::string_view source);

// The demuxer options for opening `source`. The caller frees the result with
// av_dict_free.
AVDictionary* BuildDemuxerOptions(std::string_view source);

// FFmpeg's interrupt test for blocking I/O of a camera context: abort on a
// stop request, an interrupted open, a cancelled file scan or once the
// context's deadline has passed (noting which in `silence_us`).
int io_interrupt_cb(void* opaque);

// Format negotiation of a hardware-accelerated decoder whose opaque pointer
// is the camera context: the context's hardware format when offered, else
// the first offered format (software decoding for this stream); NONE for an
// empty offer.
AVPixelFormat get_hw_format(AVCodecContext* decoder, const AVPixelFormat* offered);

// The cause of a failed FFmpeg call on the source: FFmpeg's text for `code`,
// except that a call the deadline aborted (FFmpeg only says "Immediate exit
// requested", as for a stop) reads "no answer within N s", N the deadline's
// span. Also right for an error FFmpeg keeps from an earlier call.
std::string WaitFailureText(const CamPluginCtx* ctx, int code);

// Sets the context's deadline `duration_us` from now.
void ArmDeadline(CamPluginCtx* ctx, long long duration_us);

// Opens `source` into a released context: demuxer, video stream, decoder
// (hardware-accelerated when the machine offers it). A named pipe or device
// is opened without blocking and read through an I/O context of our own
// that waits for data in short slices, so that the deadlines and a stop
// reach it. On failure the context is released again, the cause is logged
// and, when `reason` is given, stored there (FFmpeg's text where FFmpeg gave
// one).
bool open_av(CamPluginCtx* ctx, const std::string& source, std::string* reason = nullptr);

// Frees scaler, decoder, demuxer, hardware device and a pipe's descriptor,
// leaving the context closed. Safe on a context that holds nothing.
void ReleaseSource(CamPluginCtx* ctx);

// Decodes until the first picture of an opened source comes out (the
// picture is discarded; at most kFirstFrameDeadlineUs), then rewinds
// seekable inputs to their start so that capture begins with that picture
// again. False when no picture came.
bool ProbeFirstFrameAndRewind(CamPluginCtx* ctx);

}  // namespace tw::cam_avstream
