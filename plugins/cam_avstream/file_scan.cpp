#include "file_scan.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "bgr_decoder.h"
#include "cam_context.h"
#include "picture_relay.h"
#include "plugin_host/plugin_api/plugin_log.h"
#include "plugins/avstream_common/av_error_text.h"
#include "plugins/avstream_common/cut_file.h"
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
// Frames the decoder may have ready while the current one is converted and
// the host works on it. Each holds a decoded frame of the decoder's pool, a
// half larger than the grey picture it becomes: four held 2-3 MB more than
// the scan did before frames waited here, for a gain within the noise.
constexpr std::size_t kPicturesAhead = 2;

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

// Read by both of the scan's threads while the host may set it from a third:
// an atomic load, although the interface can only call the flag volatile.
bool Cancelled(const volatile std::int32_t* cancel) {
    return cancel != nullptr && __atomic_load_n(cancel, __ATOMIC_RELAXED) != 0;
}

// The decoding half of a scan, on a thread of its own: reads the file to its
// end, decodes every packet of the video stream and passes the frames on in
// order; the frames the decoder still holds at the end follow, marked as not
// counted. Stops early when the scan is cancelled or the relay stopped. A
// read error, or an end before the `frame_count` frames the file states, is a
// failed read with its cause in `reason`.
ScanOutcome DecodeFile(CamPluginCtx* ctx, const volatile std::int32_t* cancel, PictureRelay& relay,
                       std::int64_t frame_count, std::string* reason) {
    DecodeBuffers buffers;
    AVPacket* packet = buffers.packet();
    std::int64_t pictures = 0;
    tw::avstream::CutFileWatch cut_watch;
    auto pass_on = [&](AVFrame& frame) {
        if (relay.Put(frame, true)) ++pictures;
    };
    auto pass_on_uncounted = [&](AVFrame& frame) { relay.Put(frame, false); };
    const auto going_on = [&] { return !Cancelled(cancel) && !relay.Stopped(); };

    ScanOutcome outcome = ScanOutcome::kCompleted;
    while (going_on()) {
        const int read = av_read_frame(ctx->format, packet);
        if (read < 0) {
            if (read != AVERROR_EOF) {
                *reason = tw::avstream::AvErrorText<kErrorTextBytes>(read);
                plog(kInfo, "[cam_avstream] read failed for %s after %lld pictures: %s",
                     LoggableSource(ctx->source).c_str(), static_cast<long long>(pictures),
                     reason->c_str());
                outcome = ScanOutcome::kReadFailed;
            } else if (std::string cut = cut_watch.Reason(frame_count); !cut.empty()) {
                *reason = std::move(cut);
                plog(kInfo, "[cam_avstream] scan of %s: %s", LoggableSource(ctx->source).c_str(),
                     reason->c_str());
                outcome = ScanOutcome::kReadFailed;
            }
            break;
        }
        cut_watch.Saw(*packet, ctx->video_stream_index);
        // One packet in, one frame out, as the live capture decodes.
        if (packet->stream_index == ctx->video_stream_index &&
            SendPacket(ctx, packet, buffers, pass_on))
            ReceiveFrame(ctx, buffers, pass_on);
        av_packet_unref(packet);
    }

    if (going_on() && SendPacket(ctx, nullptr, buffers, pass_on_uncounted)) {
        while (going_on() && ReceiveFrame(ctx, buffers, pass_on_uncounted) != Received::kNothing) {
        }
    }
    return outcome;
}

// Runs DecodeFile on a thread of its own for as long as the object lives;
// Finish stops it, waits for it and passes on its outcome or exception.
class DecodeAhead {
  public:
    // `reason` is written by the decoding thread; read it after Finish.
    DecodeAhead(CamPluginCtx* ctx, const volatile std::int32_t* cancel, std::int64_t frame_count,
                std::string* reason)
        : relay_(kPicturesAhead), thread_([this, ctx, cancel, frame_count, reason] {
              try {
                  outcome_ = DecodeFile(ctx, cancel, relay_, frame_count, reason);
              } catch (...) {
                  failure_ = std::current_exception();
              }
              relay_.Close();
          }) {}
    DecodeAhead(const DecodeAhead&) = delete;
    DecodeAhead& operator=(const DecodeAhead&) = delete;
    ~DecodeAhead() { Stop(); }

    PictureRelay& relay() { return relay_; }

    ScanOutcome Finish() {
        Stop();
        if (failure_) std::rethrow_exception(failure_);
        return outcome_;
    }

  private:
    void Stop() {
        relay_.Stop();
        if (thread_.joinable()) thread_.join();
    }

    PictureRelay relay_;
    ScanOutcome outcome_ = ScanOutcome::kCompleted;
    std::exception_ptr failure_;
    std::thread thread_;
};

}  // namespace

ScanOutcome ScanFile(const char* path, CamFrameCallback frame_cb, void* frame_user,
                     CamProgressCallback progress_cb, void* progress_user,
                     const volatile std::int32_t* cancel, double* fps_out,
                     std::int64_t* frame_count_out, std::int64_t* start_time_out,
                     const CamPictureLender* lender, std::string* reason) {
    ScanContext scan;
    CamPluginCtx* ctx = &scan.ctx;
    ctx->source = path;
    // A cancel also ends a blocked opening or read (a network URL's).
    ctx->scan_cancel = cancel;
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

    // The host sees every picture on this thread, as if it were decoded
    // here; the cancel flag is looked at before each one. The pictures are
    // converted here too: the decoding thread then does no more per frame
    // than the decoder asks of it.
    DecodeBuffers converting;
    // The host takes grey pictures as readily as BGR24 ones, and a scan of a
    // monochrome recording then skips the colour conversion both ways.
    converting.DeliverNeutralAsGrey(true);
    converting.LendGreyFrom(lender);
    DecodeAhead decoder(ctx, cancel, frame_count, reason);
    std::int64_t pictures = 0;
    AVFrame& frame = *converting.frame();
    bool counted = false;
    while (!Cancelled(cancel) && decoder.relay().Take(frame, counted)) {
        if (!ConvertFrame(ctx, frame, converting)) continue;
        HandToHost(frame_cb, frame_user, converting.Output());
        converting.OutputHandedOver();
        if (!counted) continue;
        ++pictures;
        if (report_progress && pictures % step == 0) {
            progress_cb(progress_user, std::min(1.0f, static_cast<float>(pictures) /
                                                          static_cast<float>(frame_count)));
        }
    }
    const ScanOutcome outcome = decoder.Finish();
    if (progress_cb != nullptr) progress_cb(progress_user, 1.0f);
    return outcome;
}

}  // namespace tw::cam_avstream
