/*
 * Reads packets from a camera context's open source, decodes the video ones and hands each picture
 * to the host, on the thread that calls RunCapture. CaptureLoop does the work, and the source's
 * kind decides what a failed read means: a file ends or is retried, anything else goes through
 * Reconnect. The context carries the shared state: `running` and `stop_requested` end the loops,
 * `deadline` bounds network reads, `capture_state` tells the host how things stand. The source
 * must already be open, because the loop reads before it ever opens anything.
 */
#include "capture_thread.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <string>
#include <thread>

#include "bgr_decoder.h"
#include "cam_context.h"
#include "live_pacing.h"
#include "plugin_host/plugin_api/capture_reason.h"
#include "plugin_host/plugin_api/plugin_log.h"
#include "plugin_host/plugin_api/reconnection_backoff.h"
#include "plugins/avstream_common/av_error_text.h"
#include "plugins/avstream_common/frame_rate.h"
#include "plugins/avstream_common/network_source.h"
#include "source_open.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/time.h>
}

namespace tw::cam_avstream {

namespace {

using tarnwatch::plugin::FillReason;
using tarnwatch::plugin::plog;
using tw::avstream::SourceKind;

constexpr int kInfo = PLUGIN_LOG_INFO;
constexpr std::size_t kErrorTextBytes = 128;
// A file whose reads fail this many times in a row, and then once more, is
// given up.
constexpr int kFileReadErrorLimit = 30;
// With the limit above, a file that keeps failing is given up after 30 pauses, about 3 seconds.
constexpr std::chrono::milliseconds kFileErrorPause{100};
// Longest sleep of a paced file between two looks at the stop request.
constexpr double kPacingSliceS = 0.1;

bool StillWanted(const CamPluginCtx* ctx) {
    return ctx->running.load() && !ctx->stop_requested.load();
}

std::string ErrorText(int code) {
    return tw::avstream::AvErrorText<kErrorTextBytes>(code);
}

// After losing a network stream or a pipe's writer (`cause`, the failed
// read's): releases the source and reopens it after growing delays. False
// when capture was stopped meanwhile.
bool Reconnect(CamPluginCtx* ctx, std::string cause) {
    const std::string source = LoggableSource(ctx->source);
    plog(kInfo, "[cam_avstream] read failed for %s: %s", source.c_str(), cause.c_str());
    // Released before the first wait, so the broken source is not held open through the delays.
    ReleaseSource(ctx);
    tw::ReconnectionBackoff backoff;
    while (StillWanted(ctx)) {
        const std::chrono::seconds delay = backoff.NextDelay();
        plog(kInfo, "[cam_avstream] stream lost for %s; reconnecting in %llds", source.c_str(),
             static_cast<long long>(delay.count()));
        ctx->capture_state.Set(CAM_CAPTURE_RECONNECTING,
                               FillReason(tarnwatch::plugin::kReasonNextAttempt,
                                          {cause, std::to_string(delay.count())}));
        // The predicate lets a stop request cut the delay short, however long the backoff has
        // grown.
        if (!tw::ReconnectionBackoff::WaitWhile(delay, [ctx] { return StillWanted(ctx); })) {
            return false;
        }
        ctx->capture_state.Set(CAM_CAPTURE_RECONNECTING,
                               FillReason(tarnwatch::plugin::kReasonReopening, {cause}));
        // A failed attempt puts its own error in `cause`, so the next round reports the latest
        // failure and not the original loss.
        if (open_av(ctx, ctx->source, &cause)) {
            backoff.Reset();
            plog(kInfo, "[cam_avstream] reconnected %s", source.c_str());
            ctx->capture_state.Set(CAM_CAPTURE_RUNNING);
            return true;
        }
    }
    return false;
}

// Seconds of the picture the decoder just handed over, NaN when it carries
// no timestamp.
double PictureSeconds(const CamPluginCtx* ctx, const DecodeBuffers& buffers) {
    const std::int64_t stamp = buffers.picture_timestamp();
    if (stamp == AV_NOPTS_VALUE) return std::numeric_limits<double>::quiet_NaN();
    // Stamps count in units of the stream's time base: 180000 at 1/90000 gives 2.0 seconds.
    return static_cast<double>(stamp) *
           av_q2d(ctx->format->streams[ctx->video_stream_index]->time_base);
}

double MonotonicSeconds() {
    return static_cast<double>(av_gettime_relative()) / 1e6;
}

// Sleeps `seconds` in slices while capture is wanted; false when it no
// longer is.
bool PaceWhileWanted(const CamPluginCtx* ctx, double seconds) {
    // The end time is fixed once and the remainder measured against it, so oversleeping one slice
    // shortens the next: 0.25 s is slept as about 0.1, 0.1 and 0.05.
    const double until = MonotonicSeconds() + seconds;
    for (double left = seconds; left > 0.0; left = until - MonotonicSeconds()) {
        if (!StillWanted(ctx)) return false;
        std::this_thread::sleep_for(std::chrono::duration<double>(std::min(left, kPacingSliceS)));
    }
    // Catches a stop during the last slice, and is the only check when the wait is zero.
    return StillWanted(ctx);
}

void CaptureLoop(CamPluginCtx* ctx) {
    DecodeBuffers buffers;
    AVPacket* packet = buffers.packet();
    const SourceKind kind = tw::avstream::ClassifySource(ctx->source);
    const bool network = kind == SourceKind::kNetwork;
    // A recorded file plays at its own rate, as a camera would deliver it.
    const bool paced = kind == SourceKind::kFile && !tw::avstream::LocalPathOf(ctx->source).empty();
    LivePacer pacer(paced ? tw::avstream::ResolveFps(ctx->format->streams[ctx->video_stream_index])
                          : 0.0);
    // Called from within decode_frame_bgr. A picture whose wait is interrupted by a stop is
    // dropped, not handed over late.
    auto deliver = [&](const DecodedPicture& picture) {
        if (paced &&
            !PaceWhileWanted(ctx, pacer.DelayFor(PictureSeconds(ctx, buffers), MonotonicSeconds())))
            return;
        HandToHost(ctx->frame_callback, ctx->callback_user, picture);
    };
    int read_errors = 0;
    while (ctx->running.load()) {
        if (network) ArmDeadline(ctx, kPacketReadDeadlineUs);
        const int read = av_read_frame(ctx->format, packet);
        const std::string failure = read < 0 ? WaitFailureText(ctx, read) : std::string();
        // Cleared after each read, so time spent decoding or in the host's callback does not count
        // against the deadline.
        ctx->deadline = 0;
        if (read >= 0) {
            if (packet->stream_index == ctx->video_stream_index) {
                decode_frame_bgr(ctx, packet, buffers, deliver);
                // Only a video packet ends a run of errors; packets of other streams leave the
                // count as it is.
                read_errors = 0;
            }
            av_packet_unref(packet);
            continue;
        }
        // A stop can itself make the read fail, so it is checked before the failure is taken for a
        // loss or an end.
        if (ctx->stop_requested.load()) return;
        // A network stream that stalls or drops, or a pipe whose writer went
        // away, may come back.
        if (kind != SourceKind::kFile) {
            // `format` and `video_stream_index` are looked up through `ctx` on every pass, so the
            // loop carries on with the reopened source.
            if (!Reconnect(ctx, failure)) return;
            read_errors = 0;
            continue;
        }
        if (read == AVERROR_EOF) {
            plog(kInfo, "[cam_avstream] capture ended for %s: end of file",
                 LoggableSource(ctx->source).c_str());
            ctx->capture_state.Set(CAM_CAPTURE_ENDED, tarnwatch::plugin::kReasonEndOfFile);
            return;
        }
        // Tested before the increment: 30 failures are paused over, and the 31st ends capture and
        // is reported as 31.
        if (read_errors >= kFileReadErrorLimit) {
            const std::string cause = ErrorText(read);
            plog(kInfo, "[cam_avstream] capture ended for %s after %d read errors in a row: %s",
                 LoggableSource(ctx->source).c_str(), read_errors + 1, cause.c_str());
            ctx->capture_state.Set(CAM_CAPTURE_ENDED,
                                   FillReason(tarnwatch::plugin::kReasonReadErrors,
                                              {std::to_string(read_errors + 1), cause}));
            return;
        }
        ++read_errors;
        std::this_thread::sleep_for(kFileErrorPause);
    }
}

}  // namespace

// An exception leaving a thread's body would terminate the host process, so each one becomes an
// ended state with its text as the reason.
void RunCapture(CamPluginCtx* ctx) noexcept {
    try {
        CaptureLoop(ctx);
    } catch (const std::exception& error) {
        plog(kInfo, "[cam_avstream] capture ended for %s: %s", LoggableSource(ctx->source).c_str(),
             error.what());
        ctx->capture_state.Set(CAM_CAPTURE_ENDED, error.what());
    } catch (...) {
        plog(kInfo, "[cam_avstream] capture ended for %s: unknown exception",
             LoggableSource(ctx->source).c_str());
        ctx->capture_state.Set(CAM_CAPTURE_ENDED, "unknown exception");
    }
    ctx->deadline = 0;
    // Stored after the final state, so whoever sees `running` false finds that state already set.
    ctx->running.store(false);
}

}  // namespace tw::cam_avstream
