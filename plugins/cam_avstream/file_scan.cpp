#include "file_scan.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "bgr_decoder.h"
#include "cam_context.h"
#include "plugin_host/plugin_api/plugin_log.h"
#include "plugins/avstream_common/av_error_text.h"
#include "plugins/avstream_common/frame_rate.h"
#include "plugins/avstream_common/network_source.h"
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
// About this many progress reports over a file of known length.
constexpr std::int64_t kProgressReports = 200;

// Releases the temporary context however the scan ends.
struct ScanContext {
    CamPluginCtx ctx;
    ~ScanContext() { ReleaseSource(&ctx); }
};

// Birth time of the file in whole Unix seconds; 0 when the file system does
// not know it.
std::int64_t FileBirthSeconds(const char* path) {
    struct statx info {};
    if (statx(AT_FDCWD, path, 0, STATX_BTIME, &info) != 0) return 0;
    if ((info.stx_mask & STATX_BTIME) == 0) return 0;
    return info.stx_btime.tv_sec;
}

bool Cancelled(const volatile std::int32_t* cancel) {
    return cancel != nullptr && *cancel != 0;
}

}  // namespace

ScanOutcome ScanFile(const char* path, CamFrameCallback frame_cb, void* frame_user,
                     CamProgressCallback progress_cb, void* progress_user,
                     const volatile std::int32_t* cancel, double* fps_out,
                     std::int64_t* frame_count_out, std::int64_t* start_time_out,
                     std::string* reason) {
    ScanContext scan;
    CamPluginCtx* ctx = &scan.ctx;
    ctx->source = path;
    if (tw::avstream::IsLocalNonFile(ctx->source)) {
        plog(kInfo, "[cam_avstream] open_input(%s): not a regular file",
             LoggableSource(ctx->source).c_str());
        *reason = "not a regular file";
        return ScanOutcome::kOpenFailed;
    }
    if (!open_av(ctx, ctx->source, reason)) return ScanOutcome::kOpenFailed;

    const AVStream* stream = ctx->format->streams[ctx->video_stream_index];
    const std::int64_t frame_count = stream->nb_frames;
    if (fps_out != nullptr) *fps_out = tw::avstream::ResolveFps(stream);
    if (frame_count_out != nullptr) *frame_count_out = frame_count;
    if (start_time_out != nullptr) *start_time_out = FileBirthSeconds(path);

    if (progress_cb != nullptr) progress_cb(progress_user, 0.0f);
    const std::int64_t step = std::max<std::int64_t>(frame_count / kProgressReports, 1);
    const bool report_progress = frame_count > 0 && progress_cb != nullptr;

    std::int64_t pictures = 0;
    std::int64_t video_packets = 0;
    // The last packet read was a video packet that the file ended inside of.
    bool last_packet_cut = false;
    auto deliver = [&](const BgrPicture& picture) { HandToHost(frame_cb, frame_user, picture); };
    auto count_and_deliver = [&](const BgrPicture& picture) {
        deliver(picture);
        ++pictures;
        if (report_progress && pictures % step == 0) {
            progress_cb(progress_user, std::min(1.0f, static_cast<float>(pictures) /
                                                          static_cast<float>(frame_count)));
        }
    };

    DecodeBuffers buffers;
    AVPacket* packet = buffers.packet();
    ScanOutcome outcome = ScanOutcome::kCompleted;
    while (!Cancelled(cancel)) {
        const int read = av_read_frame(ctx->format, packet);
        if (read < 0) {
            if (read != AVERROR_EOF) {
                *reason = tw::avstream::AvErrorText<kErrorTextBytes>(read);
                plog(kInfo, "[cam_avstream] read failed for %s after %lld pictures: %s",
                     LoggableSource(ctx->source).c_str(), static_cast<long long>(pictures),
                     reason->c_str());
                outcome = ScanOutcome::kReadFailed;
            } else if (video_packets < frame_count || last_packet_cut) {
                // A cut file: its index names frames that its data no longer
                // holds (or holds in part), and the demuxer reports the end of
                // the file.
                *reason = last_packet_cut
                              ? "the file ends inside frame " + std::to_string(video_packets) +
                                    " of its " + std::to_string(frame_count)
                              : "the file ends after " + std::to_string(video_packets) +
                                    " of its " + std::to_string(frame_count) + " frames";
                plog(kInfo, "[cam_avstream] scan of %s: %s", LoggableSource(ctx->source).c_str(),
                     reason->c_str());
                outcome = ScanOutcome::kReadFailed;
            }
            break;
        }
        last_packet_cut = packet->stream_index == ctx->video_stream_index &&
                          (packet->flags & AV_PKT_FLAG_CORRUPT) != 0;
        if (packet->stream_index == ctx->video_stream_index) {
            ++video_packets;
            decode_frame_bgr(ctx, packet, buffers, count_and_deliver);
        }
        av_packet_unref(packet);
    }

    // Pictures the decoder still holds: delivered, but not counted.
    if (!Cancelled(cancel) && SendPacket(ctx, nullptr, buffers, deliver)) {
        while (!Cancelled(cancel) && ReceivePicture(ctx, buffers, deliver) != Received::kNothing) {
        }
    }
    if (progress_cb != nullptr) progress_cb(progress_user, 1.0f);
    return outcome;
}

}  // namespace tw::cam_avstream
