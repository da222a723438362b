/*
 * Reads a video file or network source with FFmpeg and hands out its pictures one by one as RGB24.
 * OpenReader closes whatever the context held, then opens the container, picks the video stream
 * and opens its decoder. ReadFrame feeds packets to the decoder until a picture comes out, then
 * converts it into the context's buffer. The caller gets a pointer into that buffer, valid until
 * the next ReadFrame, OpenReader or CloseDecoder on the same context. Failures leave their status
 * and text in the context.
 */
#include "video_reader.h"

#include <sys/stat.h>

#include <string>
#include <utility>

#include "plugins/avstream_common/av_error_text.h"
#include "plugins/avstream_common/ffmpeg_logging.h"
#include "plugins/avstream_common/network_source.h"
#include "reader_context.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/time.h>
#include <libswscale/swscale.h>
}

namespace tw::vreader_avstream {

namespace {

constexpr std::int32_t kOk = 0;
constexpr std::int32_t kInvalidArguments = 1;
constexpr std::int32_t kUnsupported = 2;
constexpr std::int32_t kFailed = 4;
constexpr std::int32_t kException = 6;
// Returned by ReadFrame but not stored: StreamOver sets last_status to kOk, since a normal end is
// no error.
constexpr std::int32_t kEndOfStream = 7;

constexpr std::size_t kErrorTextBytes = 64;
// Widest picture whose RGB24 row (width × 3 bytes) still fits a signed
// 32-bit stride.
constexpr int kMaxWidth = 715'827'882;
constexpr int kScalerFlags = SWS_BILINEAR;

std::string AvMessage(int code) {
    return tw::avstream::AvErrorText<kErrorTextBytes>(code);
}

// Hands the status back, so that callers can record and return in one statement.
std::int32_t Fail(VReaderPluginCtx* ctx, std::int32_t status, std::string text) {
    ctx->error_text = std::move(text);
    ctx->last_status = status;
    return status;
}

// Failures of `open` leave the reader closed.
std::int32_t FailOpen(VReaderPluginCtx* ctx, std::int32_t status, std::string text) {
    // Closing leaves error_text and last_status alone; both are set right after.
    CloseDecoder(ctx);
    return Fail(ctx, status, std::move(text));
}

// The container or codec is unknown to this FFmpeg build, which is reported as unsupported rather
// than failed.
bool IsNotFound(int code) {
    return code == AVERROR_DEMUXER_NOT_FOUND || code == AVERROR_DECODER_NOT_FOUND;
}

bool ResizeRgbBuffer(VReaderPluginCtx* ctx, int width, int height) {
    // At the widest, 715,827,882 × 3 = 2,147,483,646, one below the largest 32-bit stride.
    if (width < 1 || width > kMaxWidth || height < 1) return false;
    // The size comes from the file: one that FFmpeg itself would not decode
    // must not decide an allocation (which aborts rather than fails).
    if (av_image_check_size(static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                            nullptr) < 0)
        return false;
    ctx->width = width;
    ctx->height = height;
    ctx->stride = width * 3;
    // 1920 × 1080 gives a stride of 5760 and 6,220,800 bytes. The product is taken in size_t, as
    // it can exceed an int.
    ctx->picture.resize(static_cast<std::size_t>(height) * static_cast<std::size_t>(ctx->stride));
    return true;
}

// The end of the stream; a cut file's end is told once as a failed read.
std::int32_t StreamOver(VReaderPluginCtx* ctx) {
    // The exchange empties the reason, so the call after this one reports the plain end of the
    // stream.
    if (!ctx->cut_reason.empty())
        return Fail(ctx, kFailed, "av_read_frame failed: " + std::exchange(ctx->cut_reason, {}));
    ctx->error_text.clear();
    ctx->last_status = kOk;
    return kEndOfStream;
}

// FFmpeg's interrupt test: abort pending I/O once the deadline has passed.
int InterruptAtDeadline(void* opaque) {
    const auto* ctx = static_cast<const VReaderPluginCtx*>(opaque);
    const std::int64_t deadline = ctx->deadline.load();
    // A deadline of 0 means none is set. Local files keep it at 0, so their reads are not
    // interrupted.
    return deadline > 0 && av_gettime_relative() >= deadline ? 1 : 0;
}

// Sets the deadline `duration_us` from now for network sources only.
void ArmDeadline(VReaderPluginCtx* ctx, long long duration_us) {
    ctx->deadline = ctx->network ? av_gettime_relative() + duration_us : 0;
}

// Result of pulling on the decoder until it gives a picture.
enum class Pull { kPicture, kStreamOver, kFailed };

// Asks the decoder first and reads a packet only when it wants input, so pictures it already holds
// come out before the file is read further. `status` is set only together with kFailed.
Pull PullPicture(VReaderPluginCtx* ctx, std::int32_t& status) {
    while (true) {
        const int received = avcodec_receive_frame(ctx->decoder, ctx->frame);
        if (received >= 0) return Pull::kPicture;
        if (received == AVERROR_EOF) {
            ctx->end_reached = true;
            return Pull::kStreamOver;
        }
        if (received != AVERROR(EAGAIN)) {
            status = Fail(ctx, kFailed, "avcodec_receive_frame failed: " + AvMessage(received));
            return Pull::kFailed;
        }
        // The decoder wants input but the file has none left, as after a refused flush; without
        // this test the loop would go on reading at the end.
        if (ctx->end_reached) return Pull::kStreamOver;

        ArmDeadline(ctx, tw::avstream::kPacketReadDeadlineUs);
        const int read = av_read_frame(ctx->format, ctx->packet);
        // Cleared at once, so that the time limit covers this one read and not later I/O.
        ctx->deadline = 0;
        if (read == AVERROR_EOF) {
            if (!ctx->flush_sent) {
                const AVStream* stream = ctx->format->streams[ctx->video_stream_index];
                // Worked out at the first end of file only. StreamOver tells it after the decoder
                // is drained, so the pictures still held are delivered first.
                ctx->cut_reason = ctx->cut_watch.Reason(stream->nb_frames);
                // A null packet makes the decoder give up the pictures it has delayed, then answer
                // AVERROR_EOF.
                const int flushed = avcodec_send_packet(ctx->decoder, nullptr);
                // Refused or not, the end is not signalled again: the next
                // call drains what the decoder holds and ends the stream
                // instead of failing the same way for ever.
                ctx->flush_sent = true;
                // AVERROR_EOF only says that the decoder was flushed already, so it is no failure.
                if (flushed < 0 && flushed != AVERROR_EOF) {
                    ctx->end_reached = true;
                    status = Fail(ctx, kFailed, "avcodec flush failed: " + AvMessage(flushed));
                    return Pull::kFailed;
                }
            }
            ctx->end_reached = true;
            continue;
        }
        // end_reached stays false here, so the next ReadFrame tries to read again.
        if (read < 0) {
            status = Fail(ctx, kFailed, "av_read_frame failed: " + AvMessage(read));
            return Pull::kFailed;
        }
        // Must come before the packet is unreferenced, which wipes its fields.
        ctx->cut_watch.Saw(*ctx->packet, ctx->video_stream_index);
        if (ctx->packet->stream_index != ctx->video_stream_index) {
            av_packet_unref(ctx->packet);
            continue;
        }
        // The decoder has just asked for input, so it has room for this packet. It keeps a
        // reference of its own, and ours is dropped whether or not the send succeeds.
        const int sent = avcodec_send_packet(ctx->decoder, ctx->packet);
        av_packet_unref(ctx->packet);
        if (sent < 0) {
            status = Fail(ctx, kFailed, "avcodec_send_packet failed: " + AvMessage(sent));
            return Pull::kFailed;
        }
    }
}

double PictureSeconds(const VReaderPluginCtx* ctx, const AVFrame* picture) {
    const AVRational time_base = ctx->format->streams[ctx->video_stream_index]->time_base;
    // Timestamp 45000 in a time base of 1/90000 is 0.5 seconds.
    if (picture->best_effort_timestamp != AV_NOPTS_VALUE && time_base.den > 0) {
        return av_q2d(time_base) * static_cast<double>(picture->best_effort_timestamp);
    }
    // Without a timestamp, time follows from the count: after 50 delivered pictures at 25 fps the
    // next one is at 2.0 seconds.
    return ctx->fps > 0.0 ? static_cast<double>(ctx->pictures_delivered) / ctx->fps : 0.0;
}

// Converts the decoded picture in `ctx->frame` to RGB24 and describes it in
// `out`.
std::int32_t DeliverPicture(VReaderPluginCtx* ctx, VReaderFrame* out) {
    const AVFrame* picture = ctx->frame;
    if (picture->width <= 0 || picture->height <= 0) {
        return Fail(ctx, kFailed, "invalid decoded video frame");
    }
    // The picture size may change within a stream, so the buffer follows each picture rather than
    // the size found at opening.
    if (picture->width != ctx->width || picture->height != ctx->height || ctx->picture.empty()) {
        if (!ResizeRgbBuffer(ctx, picture->width, picture->height)) {
            return Fail(ctx, kFailed, "invalid frame dimensions");
        }
    }

    const tw::avstream::ScalerSource source =
        tw::avstream::ScalerSourceFor(static_cast<AVPixelFormat>(picture->format));
    // Only full range is declared; any other picture gets the scaler's own
    // defaults, so a scaler that was told "full" is not reused for it.
    if (!source.full_range && ctx->scaler != nullptr && ctx->applied_colour.scaler == ctx->scaler) {
        sws_freeContext(ctx->scaler);
        ctx->scaler = nullptr;
        // Cleared with the scaler: a new one could get the same address and pass for one that was
        // already told.
        ctx->applied_colour = {};
    }
    // Returns the same scaler while the parameters match, else frees it and makes another. The
    // result must replace the old pointer even when it is null.
    ctx->scaler = sws_getCachedContext(ctx->scaler, picture->width, picture->height, source.format,
                                       picture->width, picture->height, AV_PIX_FMT_RGB24,
                                       kScalerFlags, nullptr, nullptr, nullptr);
    if (ctx->scaler == nullptr) return Fail(ctx, kFailed, "sws_getCachedContext failed");
    if (source.full_range) {
        tw::avstream::ApplyColourDetails(ctx->scaler, SWS_CS_DEFAULT, true, ctx->applied_colour);
    }

    // RGB24 is packed, so only the first plane is used.
    std::uint8_t* const planes[4] = {ctx->picture.data(), nullptr, nullptr, nullptr};
    const int line_sizes[4] = {ctx->stride, 0, 0, 0};
    const int rows = sws_scale(ctx->scaler, picture->data, picture->linesize, 0, picture->height,
                               planes, line_sizes);
    if (rows <= 0) return Fail(ctx, kFailed, "sws_scale failed");

    out->data = ctx->picture.data();
    out->stride = ctx->stride;
    out->width = picture->width;
    out->height = picture->height;
    out->pixel_format = VREADER_PIXEL_FORMAT_RGB24;
    // Taken before the count goes up, so that a first picture without a timestamp is at 0.
    out->pts = PictureSeconds(ctx, picture);
    ++ctx->pictures_delivered;
    ctx->error_text.clear();
    ctx->last_status = kOk;
    return kOk;
}

}  // namespace

// Also works on a closed or half-opened context, as the FFmpeg free calls accept null and clear
// the pointers they are given. It restores the starting values, so OpenReader can reuse the
// context.
void CloseDecoder(VReaderPluginCtx* ctx) {
    sws_freeContext(ctx->scaler);
    ctx->scaler = nullptr;
    ctx->applied_colour = {};
    avcodec_free_context(&ctx->decoder);
    avformat_close_input(&ctx->format);
    av_packet_free(&ctx->packet);
    av_frame_free(&ctx->frame);
    ctx->video_stream_index = -1;
    ctx->width = 0;
    ctx->height = 0;
    ctx->fps = tw::avstream::kFallbackFps;
    ctx->end_reached = false;
    ctx->flush_sent = false;
    ctx->pictures_delivered = 0;
    ctx->cut_watch = {};
    ctx->cut_reason.clear();
    ctx->picture.clear();
    ctx->stride = 0;
    ctx->network = false;
    ctx->deadline = 0;
}

std::int32_t OpenReader(VReaderPluginCtx* ctx, const char* path) {
    tw::avstream::ConfigureFfmpegLogging();
    CloseDecoder(ctx);
    ctx->error_text.clear();
    ctx->last_status = kOk;

    ctx->packet = av_packet_alloc();
    ctx->frame = av_frame_alloc();
    if (ctx->packet == nullptr || ctx->frame == nullptr) {
        return FailOpen(ctx, kException, "failed to allocate decoder packet/frame");
    }

    // Set after CloseDecoder, which resets it, and before the first ArmDeadline, which depends on
    // it.
    ctx->network = tw::avstream::IsNetworkSource(path);
    if (tw::avstream::IsLocalNonFile(path))
        return FailOpen(ctx, kFailed, "avformat_open_input failed: not a regular file");
    // Allocated here rather than by avformat_open_input, so that the interrupt test already works
    // while the source is being opened.
    ctx->format = avformat_alloc_context();
    if (ctx->format == nullptr) return FailOpen(ctx, kException, "avformat_alloc_context failed");
    ctx->format->interrupt_callback.callback = InterruptAtDeadline;
    ctx->format->interrupt_callback.opaque = ctx;

    // On failure FFmpeg frees the format context and nulls the pointer.
    ArmDeadline(ctx, tw::avstream::kOpenInputDeadlineUs);
    const int opened = avformat_open_input(&ctx->format, path, nullptr, nullptr);
    ctx->deadline = 0;
    if (opened < 0) {
        return FailOpen(ctx, IsNotFound(opened) ? kUnsupported : kFailed,
                        "avformat_open_input failed: " + AvMessage(opened));
    }
    // Finding the stream details may read many packets, so this step gets a time limit of its own.
    ArmDeadline(ctx, tw::avstream::kStreamInfoDeadlineUs);
    const int found = avformat_find_stream_info(ctx->format, nullptr);
    ctx->deadline = 0;
    if (found < 0) {
        return FailOpen(ctx, kFailed, "avformat_find_stream_info failed: " + AvMessage(found));
    }
    const AVCodec* codec = nullptr;
    const int index = av_find_best_stream(ctx->format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    // An index without a decoder cannot be read either, so both cases count as unsupported.
    if (index < 0 || codec == nullptr) {
        return FailOpen(ctx, kUnsupported, "no supported video stream found");
    }
    ctx->video_stream_index = index;
    const AVStream* stream = ctx->format->streams[index];

    ctx->decoder = avcodec_alloc_context3(codec);
    if (ctx->decoder == nullptr) return FailOpen(ctx, kException, "avcodec_alloc_context3 failed");
    const int copied = avcodec_parameters_to_context(ctx->decoder, stream->codecpar);
    if (copied < 0) {
        return FailOpen(ctx, kFailed, "avcodec_parameters_to_context failed: " + AvMessage(copied));
    }
    // 0 lets FFmpeg choose the number of threads. Threaded decoding can hold pictures back, which
    // the flush in PullPicture brings out at the end.
    ctx->decoder->thread_count = 0;
    const int decoder_opened = avcodec_open2(ctx->decoder, codec, nullptr);
    if (decoder_opened < 0) {
        return FailOpen(ctx, IsNotFound(decoder_opened) ? kUnsupported : kFailed,
                        "avcodec_open2 failed: " + AvMessage(decoder_opened));
    }

    ctx->fps = tw::avstream::ResolveFps(stream);
    // The decoder's size wins where it is known, else the container's. Checking it now makes a bad
    // size fail the opening instead of the first read.
    const int width = ctx->decoder->width > 0 ? ctx->decoder->width : stream->codecpar->width;
    const int height = ctx->decoder->height > 0 ? ctx->decoder->height : stream->codecpar->height;
    if (!ResizeRgbBuffer(ctx, width, height)) {
        return FailOpen(ctx, kFailed, "invalid video dimensions");
    }
    ctx->end_reached = false;
    ctx->flush_sent = false;
    return kOk;
}

std::int32_t ReadFrame(VReaderPluginCtx* ctx, VReaderFrame* out) {
    // Also the answer after a failed OpenReader, which leaves the context closed.
    if (ctx->format == nullptr || ctx->decoder == nullptr || ctx->video_stream_index < 0) {
        return Fail(ctx, kInvalidArguments, "reader is not open");
    }
    std::int32_t status = kOk;
    switch (PullPicture(ctx, status)) {
        case Pull::kStreamOver:
            return StreamOver(ctx);
        case Pull::kFailed:
            return status;
        case Pull::kPicture:
            break;
    }
    status = DeliverPicture(ctx, out);
    // The pixels were converted into the context's own buffer, so the decoder's picture can go
    // back whether or not delivery succeeded.
    av_frame_unref(ctx->frame);
    return status;
}

}  // namespace tw::vreader_avstream
