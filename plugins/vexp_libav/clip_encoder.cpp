/*
 * Encodes a run of raw Gray8 or BGR24 pictures into an MP4 with libavcodec, libavformat and
 * libswscale. The constructor sets up container, encoder, stream, output file and converter, in
 * that order. Write pads a picture where needed, converts it to YUV 4:2:0 and hands it to Send,
 * which carries finished packets from the encoder to the container. Finish drains the encoder
 * through the same Send, then completes, syncs and renames the temporary file. Release frees the
 * shared FFmpeg objects after a failed setup and at destruction, and deletes a file that was not
 * finished.
 */
#include "clip_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace tw::vexp_libav {

namespace {

std::string AvError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

[[noreturn]] void Fail(const std::string& what, int code) {
    throw std::runtime_error(what + ": " + AvError(code));
}

[[noreturn]] void FailErrno(const std::string& what, int error_number) {
    throw std::runtime_error(what + ": " + std::strerror(error_number));
}

// Puts a file or a folder on disk through a descriptor of its own; 0 or the
// system's error number.
int SyncPath(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return errno;
    // errno is taken before close, which could overwrite it.
    const int synced = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return synced;
}

std::string FolderOf(const std::string& path) {
    // "clip.mp4" gives ".", "/clip.mp4" gives "/" and "/a/b.mp4" gives "/a".
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// "<path>.tmp.<pid>"; through printf, as std::to_string would export library
// templates from the plug-in.
std::string TemporaryPath(const std::string& path) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".tmp.%ld", static_cast<long>(::getpid()));
    return path + suffix;
}

// Encoders to try, best first.
std::vector<const AVCodec*> CandidateEncoders(CodecChoice choice) {
    std::vector<const AVCodec*> encoders;
    // Null means this FFmpeg build lacks the codec. The default H.264 encoder may be libx264
    // itself, which must not be tried twice.
    const auto add = [&encoders](const AVCodec* codec) {
        if (codec != nullptr &&
            std::find(encoders.begin(), encoders.end(), codec) == encoders.end())
            encoders.push_back(codec);
    };
    // Automatic passes both tests, so H.264 encoders come first and MPEG-4 is the fallback; the
    // other two choices pass one test each.
    if (choice != CodecChoice::Mpeg4) {
        add(avcodec_find_encoder_by_name("libx264"));
        add(avcodec_find_encoder(AV_CODEC_ID_H264));
    }
    if (choice != CodecChoice::H264) add(avcodec_find_encoder(AV_CODEC_ID_MPEG4));
    return encoders;
}

}  // namespace

ClipEncoder::ClipEncoder(const ClipRequest& request)
    : request_(request), temporary_path_(TemporaryPath(request.path)) {
    // Rounds up to even: 641 becomes 642, 640 stays.
    encoded_width_ = request.width + (request.width & 1);
    encoded_height_ = request.height + (request.height & 1);
    // The destructor does not run for an object whose constructor throws, so the catch block has
    // to release what was set up so far.
    try {
        int status =
            avformat_alloc_output_context2(&format_, nullptr, "mp4", temporary_path_.c_str());
        if (status < 0 || format_ == nullptr) Fail("cannot set up the MP4 container", status);
        // Needs format_, whose flags it reads, and must come before the stream, which copies the
        // parameters of the opened encoder.
        OpenEncoder();
        stream_ = avformat_new_stream(format_, nullptr);
        if (stream_ == nullptr) throw std::runtime_error("cannot add the video stream");
        stream_->time_base = codec_->time_base;
        status = avcodec_parameters_from_context(stream_->codecpar, codec_);
        if (status < 0) Fail("cannot describe the video stream", status);
        status = avio_open(&format_->pb, temporary_path_.c_str(), AVIO_FLAG_WRITE);
        if (status < 0) Fail("cannot create '" + request_.path + "'", status);
        // Set before the header is written, so that a failed header still gets the file deleted by
        // Release.
        file_created_ = true;
        status = avformat_write_header(format_, nullptr);
        if (status < 0) Fail("cannot write the header of '" + request_.path + "'", status);

        const AVPixelFormat source = request_.color ? AV_PIX_FMT_BGR24 : AV_PIX_FMT_GRAY8;
        // Source and target sizes are equal, so only the pixel format changes. The converter reads
        // rows of the even size, which is why Write must pad odd pictures first.
        converter_ =
            sws_getContext(encoded_width_, encoded_height_, source, encoded_width_, encoded_height_,
                           AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
        if (converter_ == nullptr || frame_ == nullptr || packet_ == nullptr)
            throw std::runtime_error("out of memory for the encoder");
        // av_frame_get_buffer sizes the planes from these three fields, so they come first.
        frame_->format = AV_PIX_FMT_YUV420P;
        frame_->width = encoded_width_;
        frame_->height = encoded_height_;
        status = av_frame_get_buffer(frame_, 0);
        if (status < 0) Fail("cannot allocate a frame", status);
    } catch (...) {
        Release();
        throw;
    }
}

ClipEncoder::~ClipEncoder() {
    Release();
}

void ClipEncoder::OpenEncoder() {
    // 25 becomes 25/1 and 29.97 becomes 2997/100; a rate that gives no positive fraction falls
    // back to 25/1.
    AVRational rate = av_d2q(request_.fps, 100000);
    if (rate.num <= 0 || rate.den <= 0) rate = AVRational{25, 1};
    std::string failures;
    for (const AVCodec* encoder : CandidateEncoders(request_.codec)) {
        codec_ = avcodec_alloc_context3(encoder);
        if (codec_ == nullptr) throw std::runtime_error("out of memory for the encoder");
        codec_->width = encoded_width_;
        codec_->height = encoded_height_;
        codec_->pix_fmt = AV_PIX_FMT_YUV420P;
        // One tick is one frame, which lets Write use its frame counter as the timestamp.
        codec_->time_base = av_inv_q(rate);
        codec_->framerate = rate;
        codec_->gop_size = 50;
        // Such a container stores the codec headers once in its own header. The encoder must know
        // this before it is opened.
        if (format_->oformat->flags & AVFMT_GLOBALHEADER)
            codec_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (encoder->id == AV_CODEC_ID_H264) {
            // An event is saved on the consumer thread while other meteors
            // may wait: the fastest preset keeps a 40-frame full-HD clip
            // near a third of a second on one core, where "veryfast" took
            // about a second; the clips are short, so the larger file is
            // cheap.
            av_opt_set(codec_->priv_data, "preset", "ultrafast", 0);
            // The results of both calls are ignored: an H.264 encoder without these options keeps
            // its own defaults.
            av_opt_set(codec_->priv_data, "crf", "23", 0);
        } else {
            // Constant quality; the default bit rate is far too low for full HD.
            codec_->flags |= AV_CODEC_FLAG_QSCALE;
            // The quality is given in lambda units, so quantiser 4 is scaled by FF_QP2LAMBDA.
            codec_->global_quality = FF_QP2LAMBDA * 4;
        }
        const int status = avcodec_open2(codec_, encoder, nullptr);
        if (status == 0) return;
        // Each failure is kept for the final message, and the context is freed because the next
        // candidate gets a new one.
        failures +=
            std::string(failures.empty() ? "" : "; ") + encoder->name + ": " + AvError(status);
        avcodec_free_context(&codec_);
    }
    throw std::runtime_error(failures.empty() ? "no H.264 or MPEG-4 encoder available"
                                              : "no encoder could be opened (" + failures + ")");
}

const char* ClipEncoder::CodecName() const {
    return codec_ != nullptr ? codec_->codec->name : "";
}

const uint8_t* ClipEncoder::PadToEven(const uint8_t* pixels, int stride, int* padded_stride) {
    const size_t channels = request_.color ? 3 : 1;
    const size_t row = static_cast<size_t>(request_.width) * channels;
    const size_t padded_row = static_cast<size_t>(encoded_width_) * channels;
    padded_.resize(padded_row * static_cast<size_t>(encoded_height_));
    for (int y = 0; y < encoded_height_; ++y) {
        // The clamp repeats the last row: with height 5 padded to 6, y = 5 reads row 4 again.
        const uint8_t* source =
            pixels + static_cast<ptrdiff_t>(std::min(y, request_.height - 1)) * stride;
        uint8_t* target = padded_.data() + static_cast<size_t>(y) * padded_row;
        std::memcpy(target, source, row);
        // Repeats the last pixel: a BGR24 row of width 3 has 9 bytes, and bytes 6 to 8 are copied
        // to 9 to 11.
        if (padded_row > row) std::memcpy(target + row, source + row - channels, channels);
    }
    *padded_stride = static_cast<int>(padded_row);
    return padded_.data();
}

void ClipEncoder::Write(const uint8_t* pixels, int stride) {
    int source_stride = stride;
    const uint8_t* source = pixels;
    if (encoded_width_ != request_.width || encoded_height_ != request_.height)
        source = PadToEven(pixels, stride, &source_stride);
    // The encoder may still hold a reference to the last picture's planes; this gives the frame
    // new ones in that case, so a queued picture is not overwritten.
    int status = av_frame_make_writable(frame_);
    if (status < 0) Fail("cannot reuse the frame", status);
    const uint8_t* planes[1] = {source};
    const int strides[1] = {source_stride};
    sws_scale(converter_, planes, strides, 0, encoded_height_, frame_->data, frame_->linesize);
    frame_->pts = frames_written_;
    Send(frame_);
    // Counted only after Send succeeds, so a failed frame does not use up a timestamp.
    ++frames_written_;
}

void ClipEncoder::Send(AVFrame* frame) {
    int status = avcodec_send_frame(codec_, frame);
    if (status < 0) Fail("cannot encode a frame", status);
    // One frame may yield no packet or several. EAGAIN means the encoder wants more input, EOF
    // that it is drained after Finish.
    while (true) {
        status = avcodec_receive_packet(codec_, packet_);
        if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return;
        if (status < 0) Fail("cannot encode a frame", status);
        // Every frame lasts one tick; without a duration the container cuts
        // the last frame off the clip.
        if (packet_->duration <= 0) packet_->duration = 1;
        // Writing the header may have changed the stream's time base: pts 10 at 1/25 becomes 5120
        // at 1/12800.
        av_packet_rescale_ts(packet_, codec_->time_base, stream_->time_base);
        packet_->stream_index = stream_->index;
        // Takes over the packet's data and leaves the packet blank, so it needs no unref here.
        status = av_interleaved_write_frame(format_, packet_);
        if (status < 0) Fail("cannot write to '" + request_.path + "'", status);
    }
}

void ClipEncoder::Finish() {
    // A null frame starts draining; the encoder takes no further frames, so Write must not follow.
    Send(nullptr);
    int status = av_write_trailer(format_);
    if (status < 0) Fail("cannot complete '" + request_.path + "'", status);
    // Closing flushes FFmpeg's own buffer, so it has to precede the sync, and a late write error
    // shows up here.
    status = avio_closep(&format_->pb);
    if (status < 0) Fail("cannot close '" + request_.path + "'", status);
    // The bytes reach the disk before the name does, so a crash never leaves
    // the path naming a clip with holes.
    if (const int synced = SyncPath(temporary_path_, O_RDONLY); synced != 0)
        FailErrno("cannot put '" + request_.path + "' on disk", synced);
    // Both names lie in the same folder, so the rename replaces an older clip at the path in one
    // step.
    if (::rename(temporary_path_.c_str(), request_.path.c_str()) != 0)
        FailErrno("cannot move the clip to '" + request_.path + "'", errno);
    finished_ = true;
    // The clip is whole under its name now; a folder that cannot be synced
    // only leaves the name to the system's own writing.
    SyncPath(FolderOf(request_.path), O_RDONLY | O_DIRECTORY);
}

// Works on a half-built encoder, as the FFmpeg free calls accept null. stream_ belongs to format_
// and goes with it.
void ClipEncoder::Release() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    sws_freeContext(converter_);
    converter_ = nullptr;
    avcodec_free_context(&codec_);
    if (format_ != nullptr) {
        // avformat_free_context does not close the output file, so that is done first.
        if (format_->pb != nullptr) avio_closep(&format_->pb);
        avformat_free_context(format_);
        format_ = nullptr;
    }
    if (file_created_ && !finished_) ::unlink(temporary_path_.c_str());
}

}  // namespace tw::vexp_libav
