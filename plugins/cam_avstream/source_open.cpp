#include "source_open.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "bgr_decoder.h"
#include "cam_context.h"
#include "plugin_host/plugin_api/capture_reason.h"
#include "plugin_host/plugin_api/plugin_log.h"
#include "plugins/avstream_common/av_error_text.h"
#include "plugins/avstream_common/ffmpeg_logging.h"
#include "plugins/avstream_common/url_credentials.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/dict.h>
#include <libavutil/hwcontext.h>
#include <libavutil/time.h>
#include <libswscale/swscale.h>
}

namespace tw::cam_avstream {

namespace {

using tarnwatch::plugin::plog;

constexpr int kInfo = PLUGIN_LOG_INFO;
constexpr std::size_t kErrorTextBytes = 128;
// Bytes a named pipe hands FFmpeg per read, and the longest wait for data
// between two looks at the interrupt test.
constexpr int kLocalIoBufferBytes = 64 * 1024;
constexpr int kLocalWaitSliceMs = 100;

// Hardware device types tried in order of preference.
constexpr std::array<AVHWDeviceType, 3> kHardwareDeviceTypes = {
    AV_HWDEVICE_TYPE_VAAPI, AV_HWDEVICE_TYPE_CUDA, AV_HWDEVICE_TYPE_VDPAU};

bool IsRtspSource(std::string_view source) {
    return source.starts_with("rtsp://") || source.starts_with("rtsps://");
}

// Gives the decoder a hardware device when one of the preferred types can be
// created; leaves it decoding in software (silently) otherwise.
void AttachHardwareDevice(CamPluginCtx* ctx, const AVCodec* codec) {
    for (const AVHWDeviceType type : kHardwareDeviceTypes) {
        for (int index = 0;; ++index) {
            const AVCodecHWConfig* config = avcodec_get_hw_config(codec, index);
            if (config == nullptr) break;
            if (config->device_type != type ||
                (config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) == 0) {
                continue;
            }
            if (av_hwdevice_ctx_create(&ctx->hw_device, type, nullptr, nullptr, 0) < 0) continue;
            ctx->hw_pixel_format = config->pix_fmt;
            ctx->decoder->hw_device_ctx = av_buffer_ref(ctx->hw_device);
            ctx->decoder->opaque = ctx;
            ctx->decoder->get_format = get_hw_format;
            return;
        }
    }
}

// Logs "[cam_avstream] <what>", releases the source and hands the cause to
// the caller, with FFmpeg's text after ": " when `code` is an FFmpeg error.
bool FailOpen(CamPluginCtx* ctx, std::string* reason, const std::string& what, int code = 0) {
    plog(kInfo, "[cam_avstream] %s", what.c_str());
    ReleaseSource(ctx);
    if (reason != nullptr)
        *reason = code < 0 ? what + ": " + tw::avstream::AvErrorText<kErrorTextBytes>(code) : what;
    return false;
}

// FFmpeg's read callback over a named pipe or device opened without
// blocking: waits for data in slices, looking at the interrupt test (stop,
// interrupted open, deadline) between them. An empty read is the end only
// once data came or poll says the writer hung up; before that it means that
// no writer has come yet.
int ReadLocalStream(void* opaque, std::uint8_t* buffer, int size) {
    auto* ctx = static_cast<CamPluginCtx*>(opaque);
    while (true) {
        const ssize_t got = ::read(ctx->local_fd, buffer, static_cast<std::size_t>(size));
        if (got > 0) {
            ctx->local_data_seen = true;
            return static_cast<int>(got);
        }
        if (got == 0 && ctx->local_data_seen) return AVERROR_EOF;
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno != EAGAIN) return AVERROR(errno);
        if (io_interrupt_cb(ctx) != 0) return AVERROR_EXIT;
        pollfd waiting{ctx->local_fd, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, kLocalWaitSliceMs);
        if (ready > 0 && (waiting.revents & POLLIN) == 0 && (waiting.revents & POLLHUP) != 0)
            return AVERROR_EOF;
        if (ready < 0 && errno != EINTR) return AVERROR(errno);
    }
}

// Opens a named pipe or device without blocking and gives the format
// context an I/O context that reads it through ReadLocalStream.
bool AttachLocalStream(CamPluginCtx* ctx, const std::string& path, std::string* cause) {
    ctx->local_fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (ctx->local_fd < 0) {
        *cause = tw::avstream::AvErrorText<kErrorTextBytes>(AVERROR(errno));
        return false;
    }
    ctx->local_data_seen = false;
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kLocalIoBufferBytes));
    if (buffer != nullptr)
        ctx->local_io = avio_alloc_context(buffer, kLocalIoBufferBytes, 0, ctx, ReadLocalStream,
                                           nullptr, nullptr);
    if (ctx->local_io == nullptr) {
        av_free(buffer);
        *cause = "out of memory";
        return false;
    }
    ctx->format->pb = ctx->local_io;
    ctx->format->flags |= AVFMT_FLAG_CUSTOM_IO;
    return true;
}

}  // namespace

std::string LoggableSource(std::string_view source) {
    return tw::avstream::MaskUrlCredentials(source);
}

AVDictionary* BuildDemuxerOptions(std::string_view source) {
    AVDictionary* options = nullptr;
    if (IsRtspSource(source)) {
        av_dict_set(&options, "rtsp_transport", "tcp", 0);
        // "stimeout" is the socket timeout of older FFmpeg; libavformat 59
        // dropped it and calls it "timeout", which meant something else
        // before.
        av_dict_set(&options, "stimeout", "5000000", 0);
#if LIBAVFORMAT_VERSION_MAJOR >= 59
        av_dict_set(&options, "timeout", "5000000", 0);
#endif
    }
    av_dict_set(&options, "analyzeduration", "3000000", 0);
    av_dict_set(&options, "probesize", "5000000", 0);
    return options;
}

AVPixelFormat get_hw_format(AVCodecContext* decoder, const AVPixelFormat* offered) {
    if (offered == nullptr || *offered == AV_PIX_FMT_NONE) return AV_PIX_FMT_NONE;
    const auto* ctx = static_cast<const CamPluginCtx*>(decoder->opaque);
    for (const AVPixelFormat* format = offered; *format != AV_PIX_FMT_NONE; ++format) {
        if (*format == ctx->hw_pixel_format) return *format;
    }
    return offered[0];
}

int io_interrupt_cb(void* opaque) {
    const auto* ctx = static_cast<const CamPluginCtx*>(opaque);
    if (ctx == nullptr) return 0;
    const bool asked_to_end =
        ctx->stop_requested.load() || (ctx->opening.load() && ctx->open_interrupted.load()) ||
        (ctx->scan_cancel != nullptr && __atomic_load_n(ctx->scan_cancel, __ATOMIC_RELAXED) != 0);
    if (asked_to_end) {
        ctx->silence_us = 0;
        return 1;
    }
    const std::int64_t deadline = ctx->deadline.load();
    if (deadline <= 0 || av_gettime_relative() < deadline) return 0;
    ctx->silence_us = ctx->deadline_span_us.load();
    return 1;
}

std::string WaitFailureText(const CamPluginCtx* ctx, int code) {
    const long long silence_us = ctx->silence_us.load();
    if (code == AVERROR_EXIT && silence_us > 0)
        return tarnwatch::plugin::FillReason(tarnwatch::plugin::kReasonNoAnswer,
                                             {std::to_string(silence_us / 1'000'000)});
    return tw::avstream::AvErrorText<kErrorTextBytes>(code);
}

void ArmDeadline(CamPluginCtx* ctx, long long duration_us) {
    ctx->deadline_span_us = duration_us;
    ctx->deadline = av_gettime_relative() + duration_us;
}

bool open_av(CamPluginCtx* ctx, const std::string& source, std::string* reason) {
    tw::avstream::ConfigureFfmpegLogging();
    ctx->silence_us = 0;

    ctx->format = avformat_alloc_context();
    if (ctx->format == nullptr) return FailOpen(ctx, reason, "avformat_alloc_context failed");
    ctx->format->interrupt_callback.callback = io_interrupt_cb;
    ctx->format->interrupt_callback.opaque = ctx;
    if (tw::avstream::ClassifySource(source) == tw::avstream::SourceKind::kLocalStream) {
        std::string cause;
        if (!AttachLocalStream(ctx, tw::avstream::LocalPathOf(source), &cause)) {
            plog(kInfo, "[cam_avstream] open_input(%s): %s", LoggableSource(source).c_str(),
                 cause.c_str());
            ReleaseSource(ctx);
            if (reason != nullptr) *reason = cause;
            return false;
        }
    }

    AVDictionary* options = BuildDemuxerOptions(source);
    ArmDeadline(ctx, kOpenInputDeadlineUs);
    // On failure FFmpeg frees the format context and nulls the pointer.
    const int opened = avformat_open_input(&ctx->format, source.c_str(), nullptr, &options);
    const std::string cause = opened < 0 ? WaitFailureText(ctx, opened) : std::string();
    ctx->deadline = 0;
    av_dict_free(&options);
    if (opened < 0) {
        plog(kInfo, "[cam_avstream] open_input(%s): %s", LoggableSource(source).c_str(),
             cause.c_str());
        ReleaseSource(ctx);
        if (reason != nullptr) *reason = cause;
        return false;
    }

    ArmDeadline(ctx, kStreamInfoDeadlineUs);
    const int found = avformat_find_stream_info(ctx->format, nullptr);
    const std::string not_found = found < 0 ? WaitFailureText(ctx, found) : std::string();
    ctx->deadline = 0;
    if (found < 0) return FailOpen(ctx, reason, "find_stream_info failed: " + not_found);

    const AVCodec* codec = nullptr;
    ctx->video_stream_index =
        av_find_best_stream(ctx->format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (ctx->video_stream_index < 0 || codec == nullptr) {
        return FailOpen(ctx, reason, "no video stream found");
    }

    ctx->decoder = avcodec_alloc_context3(codec);
    if (ctx->decoder == nullptr) return FailOpen(ctx, reason, "avcodec_alloc_context3 failed");
    const int copied = avcodec_parameters_to_context(
        ctx->decoder, ctx->format->streams[ctx->video_stream_index]->codecpar);
    if (copied < 0) return FailOpen(ctx, reason, "avcodec_parameters_to_context failed", copied);
    ctx->decoder->thread_count = 0;
    AttachHardwareDevice(ctx, codec);
    const int decoder_opened = avcodec_open2(ctx->decoder, codec, nullptr);
    if (decoder_opened < 0) return FailOpen(ctx, reason, "avcodec_open2 failed", decoder_opened);
    return true;
}

void ReleaseSource(CamPluginCtx* ctx) {
    sws_freeContext(ctx->scaler);
    ctx->scaler = nullptr;
    ctx->applied_colour = {};
    avcodec_free_context(&ctx->decoder);
    avformat_close_input(&ctx->format);
    // FFmpeg leaves an I/O context of the caller's own to the caller.
    if (ctx->local_io != nullptr) {
        av_freep(&ctx->local_io->buffer);
        avio_context_free(&ctx->local_io);
    }
    if (ctx->local_fd >= 0) ::close(ctx->local_fd);
    ctx->local_fd = -1;
    av_buffer_unref(&ctx->hw_device);
    ctx->video_stream_index = -1;
    ctx->hw_pixel_format = -1;
    ctx->deadline = 0;
}

bool ProbeFirstFrameAndRewind(CamPluginCtx* ctx) {
    bool got_picture = false;
    {
        DecodeBuffers buffers;
        auto note_picture = [&](const DecodedPicture&) { got_picture = true; };
        ArmDeadline(ctx, kFirstFrameDeadlineUs);
        while (!got_picture && av_read_frame(ctx->format, buffers.packet()) >= 0) {
            if (buffers.packet()->stream_index == ctx->video_stream_index) {
                decode_frame_bgr(ctx, buffers.packet(), buffers, note_picture);
            }
            av_packet_unref(buffers.packet());
            // The deadline and the stop reach the reads through the
            // interrupt test; a source whose packets never decode is caught
            // here.
            if (!got_picture && io_interrupt_cb(ctx) != 0) break;
        }
        ctx->deadline = 0;
    }
    if (!got_picture) return false;
    if (ctx->format->pb != nullptr && (ctx->format->pb->seekable & AVIO_SEEKABLE_NORMAL) != 0) {
        av_seek_frame(ctx->format, ctx->video_stream_index, 0, AVSEEK_FLAG_BACKWARD);
        avcodec_flush_buffers(ctx->decoder);
    }
    return true;
}

}  // namespace tw::cam_avstream
