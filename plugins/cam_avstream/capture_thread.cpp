#include "capture_thread.h"

#include <chrono>
#include <exception>
#include <string>
#include <thread>

#include "bgr_decoder.h"
#include "cam_context.h"
#include "plugin_host/plugin_api/plugin_log.h"
#include "plugin_host/plugin_api/reconnection_backoff.h"
#include "plugins/avstream_common/av_error_text.h"
#include "source_open.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace tw::cam_avstream {

namespace {

using tarnwatch::plugin::plog;

constexpr int kInfo = PLUGIN_LOG_INFO;
constexpr std::size_t kErrorTextBytes = 128;
// A file whose reads fail this many times in a row, and then once more, is
// given up.
constexpr int kFileReadErrorLimit = 30;
constexpr std::chrono::milliseconds kFileErrorPause{100};

bool StillWanted(const CamPluginCtx* ctx) {
    return ctx->running.load() && !ctx->stop_requested.load();
}

// After a network read failure: releases the source and reopens it after
// growing delays. False when capture was stopped meanwhile.
bool Reconnect(CamPluginCtx* ctx, int read_error) {
    const std::string source = LoggableSource(ctx->source);
    plog(kInfo, "[cam_avstream] read failed for %s: %s", source.c_str(),
         tw::avstream::AvErrorText<kErrorTextBytes>(read_error).c_str());
    ReleaseSource(ctx);
    tw::ReconnectionBackoff backoff;
    while (StillWanted(ctx)) {
        const std::chrono::seconds delay = backoff.NextDelay();
        plog(kInfo, "[cam_avstream] stream lost for %s; reconnecting in %llds", source.c_str(),
             static_cast<long long>(delay.count()));
        if (!tw::ReconnectionBackoff::WaitWhile(delay, [ctx] { return StillWanted(ctx); })) {
            return false;
        }
        if (open_av(ctx, ctx->source)) {
            backoff.Reset();
            plog(kInfo, "[cam_avstream] reconnected %s", source.c_str());
            return true;
        }
    }
    return false;
}

void CaptureLoop(CamPluginCtx* ctx) {
    DecodeBuffers buffers;
    AVPacket* packet = buffers.packet();
    auto deliver = [ctx](const DecodedPicture& picture) {
        HandToHost(ctx->frame_callback, ctx->callback_user, picture);
    };
    const bool network = is_network_source(ctx->source);
    int read_errors = 0;
    while (ctx->running.load()) {
        ArmDeadline(ctx, network, kPacketReadDeadlineUs);
        const int read = av_read_frame(ctx->format, packet);
        ctx->deadline = 0;
        if (read >= 0) {
            if (packet->stream_index == ctx->video_stream_index) {
                decode_frame_bgr(ctx, packet, buffers, deliver);
                read_errors = 0;
            }
            av_packet_unref(packet);
            continue;
        }
        if (ctx->stop_requested.load()) return;
        if (network) {
            if (!Reconnect(ctx, read)) return;
            read_errors = 0;
            continue;
        }
        if (read == AVERROR_EOF) {
            plog(kInfo, "[cam_avstream] capture ended for %s: end of file",
                 LoggableSource(ctx->source).c_str());
            return;
        }
        if (read_errors >= kFileReadErrorLimit) {
            plog(kInfo, "[cam_avstream] capture ended for %s after %d read errors in a row: %s",
                 LoggableSource(ctx->source).c_str(), read_errors + 1,
                 tw::avstream::AvErrorText<kErrorTextBytes>(read).c_str());
            return;
        }
        ++read_errors;
        std::this_thread::sleep_for(kFileErrorPause);
    }
}

}  // namespace

void RunCapture(CamPluginCtx* ctx) noexcept {
    try {
        CaptureLoop(ctx);
    } catch (const std::exception& error) {
        plog(kInfo, "[cam_avstream] capture ended for %s: %s", LoggableSource(ctx->source).c_str(),
             error.what());
    } catch (...) {
        plog(kInfo, "[cam_avstream] capture ended for %s: unknown exception",
             LoggableSource(ctx->source).c_str());
    }
    ctx->deadline = 0;
    ctx->running.store(false);
}

}  // namespace tw::cam_avstream
