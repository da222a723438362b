/*
 * Feeds packets to the context's decoder and turns the frames that come out into pictures for a
 * sink. ReceiveFrame brings each frame into memory and notes its timestamp. ConvertFrame then
 * writes it to the buffers' output, through the context's scaler or, for a colourless picture when
 * grey delivery is on, through a learnt luma table. The calls that take a picture sink are the
 * frame calls with ConvertFrame wrapped around the sink, which lets a caller decode and convert
 * separately. A PictureBuffer owns the output and tracks whether the picture lies in its own
 * memory or in lent memory.
 */
#include "bgr_decoder.h"

#include <cstddef>
#include <new>
#include <utility>

#include "cam_context.h"
#include "plugins/avstream_common/scaler_colour.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

namespace tw::cam_avstream {

namespace {

// SWS_BILINEAR: the output has the source's size, so the filter only matters
// for chroma.
constexpr int kScalerFlags = SWS_BILINEAR;
// The scaler's vector code writes whole blocks: for a width that is not a
// multiple of its block (330 pixels, say) it stores a few bytes past the
// last row, which were the next allocation's.
constexpr int kScalerOverrunBytes = 64;

// The scaler's coefficient set (SWS_CS_*) for a picture's colour space.
int CoefficientsFor(AVColorSpace colour_space) {
    switch (colour_space) {
        case AVCOL_SPC_BT709:
            return SWS_CS_ITU709;
        case AVCOL_SPC_FCC:
            return SWS_CS_FCC;
        case AVCOL_SPC_SMPTE240M:
            return SWS_CS_SMPTE240M;
        case AVCOL_SPC_BT2020_NCL:
        case AVCOL_SPC_BT2020_CL:
            return SWS_CS_BT2020;
        // Untagged pictures (AVCOL_SPC_UNSPECIFIED) end up here too and are converted as BT.601.
        default:
            return SWS_CS_ITU601;
    }
}

// Puts the frame last taken out of the decoder, `buffers.frame()`, in memory
// (a hardware frame is downloaded) with its colour range filled in from the
// decoder's. The frame is left empty on failure.
bool MakeFrameReady(CamPluginCtx* ctx, DecodeBuffers& buffers) {
    AVFrame* picture = buffers.frame();
    // In software decoding the field is -1, which is AV_PIX_FMT_NONE, so no picture with a real
    // format takes this branch.
    if (picture->format == ctx->hw_pixel_format) {
        AVFrame* transfer = buffers.transfer();
        av_frame_unref(transfer);
        const bool downloaded = av_hwframe_transfer_data(transfer, picture, 0) >= 0;
        // The download brings only the pixels. Without the properties the colour space tag would
        // be lost, and CoefficientsFor would fall back to BT.601.
        if (downloaded) av_frame_copy_props(transfer, picture);
        av_frame_unref(picture);
        if (!downloaded) {
            av_frame_unref(transfer);
            return false;
        }
        // The target of a move must be empty, hence the unref above; the move leaves `transfer`
        // empty as well.
        av_frame_move_ref(picture, transfer);
    }
    // Read here, on the decoding thread: the decoder's own fields are not
    // for a thread that converts while it decodes.
    if (picture->color_range == AVCOL_RANGE_UNSPECIFIED)
        picture->color_range = ctx->decoder->color_range;
    return true;
}

}  // namespace

bool ConvertFrame(CamPluginCtx* ctx, AVFrame& frame, DecodeBuffers& buffers) {
    AVFrame* picture = &frame;
    const tw::avstream::ScalerSource source =
        tw::avstream::ScalerSourceFor(static_cast<AVPixelFormat>(picture->format));
    // Either sign is enough: a "J" format counts as full range even when the picture's tag says
    // otherwise.
    const bool full_range = source.full_range || picture->color_range == AVCOL_RANGE_JPEG;

    bool converted = false;
    // Returns the same scaler while size and format stay the same, otherwise frees it and builds
    // another. The old pointer may be dead afterwards, so the result replaces it even when null.
    ctx->scaler = sws_getCachedContext(ctx->scaler, picture->width, picture->height, source.format,
                                       picture->width, picture->height, AV_PIX_FMT_BGR24,
                                       kScalerFlags, nullptr, nullptr, nullptr);
    if (ctx->scaler != nullptr && buffers.ReserveOutput(picture->width, picture->height)) {
        const ScalerSetup setup{source.format, picture->width, picture->height,
                                CoefficientsFor(picture->colorspace), full_range};
        tw::avstream::ApplyColourDetails(ctx->scaler, setup.coefficients, full_range,
                                         ctx->applied_colour);
        // The map is learnt from the scaler itself, so the colour details must be applied before
        // this. Null leads to the ordinary BGR24 conversion.
        const LumaToGrey* luma_map = buffers.neutral_as_grey() && HasNeutralChroma(*picture)
                                         ? buffers.LumaMapFor(ctx->scaler, setup)
                                         : nullptr;
        // Needed for BGR24 too: it gives back the memory lent for the previous picture, which
        // Picture() would otherwise still report.
        buffers.OutputGrey(luma_map != nullptr);
        if (luma_map != nullptr) {
            const GreyTarget target = buffers.OutputGreyTarget();
            luma_map->Apply(*picture, target.data, target.stride);
            converted = true;
        } else {
            // sws_scale returns the number of rows written, so zero counts as a failure like a
            // negative error.
            converted = sws_scale(ctx->scaler, picture->data, picture->linesize, 0, picture->height,
                                  buffers.planes(), buffers.line_sizes()) > 0;
        }
    }
    av_frame_unref(picture);
    return converted;
}

void FramePtrDeleter::operator()(AVFrame* frame) const {
    av_frame_free(&frame);
}

void PacketPtrDeleter::operator()(AVPacket* packet) const {
    av_packet_free(&packet);
}

DecodeBuffers::DecodeBuffers()
    : packet_(av_packet_alloc()), frame_(av_frame_alloc()), transfer_(av_frame_alloc()) {
    // Members already built are destroyed when this throws, so a partial allocation does not leak.
    if (!packet_ || !frame_ || !transfer_) throw std::bad_alloc();
}

PictureBuffer::~PictureBuffer() {
    GiveBack();
    av_freep(&buffer_);
}

void PictureBuffer::GiveBack() {
    // After HandedOver `lent_` is null, so memory the host has taken over is not given back a
    // second time.
    if (lent_ != nullptr) lender_->give_back(lender_->user, lent_);
    lent_ = nullptr;
}

void PictureBuffer::HoldGrey(bool grey) {
    GiveBack();
    grey_ = grey;
}

GreyTarget PictureBuffer::GreyTargetFrom(const CamPictureLender* lender) {
    GiveBack();
    if (lender != nullptr && lender->lend != nullptr) {
        std::int32_t stride = 0;
        std::uint8_t* lent = lender->lend(lender->user, width_, height_, &stride);
        // For a 330-pixel row a stride of 330 or 384 is accepted, while 320 is refused and the
        // buffer's own memory is used.
        if (lent != nullptr && stride >= width_) {
            lent_ = lent;
            lent_stride_ = stride;
            lender_ = lender;
            return {lent_, lent_stride_};
        }
        // A stride too short for a row is no use; the memory goes back.
        if (lent != nullptr) lender->give_back(lender->user, lent);
    }
    // A grey picture needs a third of the BGR24 size, so it fits in the reserved buffer with rows
    // `width_` bytes apart.
    return {planes_[0], width_};
}

bool PictureBuffer::Reserve(int width, int height) {
    if (buffer_ != nullptr && width == width_ && height == height_) return true;
    // Negative when width × height × 3 does not fit: never allocate then.
    const int size = av_image_get_buffer_size(AV_PIX_FMT_BGR24, width, height, 1);
    if (size < 0) return false;
    GiveBack();
    av_freep(&buffer_);
    // Cleared before allocating, so that a failed allocation leaves no size on record for memory
    // already freed.
    width_ = 0;
    height_ = 0;
    buffer_ =
        static_cast<std::uint8_t*>(av_malloc(static_cast<std::size_t>(size) + kScalerOverrunBytes));
    if (buffer_ == nullptr) return false;
    // Alignment 1 means rows without padding: a width of 330 gives a line size of 990 bytes.
    av_image_fill_arrays(planes_, line_sizes_, buffer_, AV_PIX_FMT_BGR24, width, height, 1);
    width_ = width;
    height_ = height;
    return true;
}

DecodedPicture PictureBuffer::Picture() const {
    if (lent_ != nullptr) return {lent_, lent_stride_, width_, height_, FRAME_PIXEL_FORMAT_GRAY8};
    if (grey_) return {planes_[0], width_, width_, height_, FRAME_PIXEL_FORMAT_GRAY8};
    return {planes_[0], line_sizes_[0], width_, height_, FRAME_PIXEL_FORMAT_BGR24};
}

const LumaToGrey* DecodeBuffers::LumaMapFor(SwsContext* scaler, const ScalerSetup& setup) {
    // A failed attempt is remembered as well: `learnt_` becomes true with an invalid map, so
    // learning is not retried for each picture until the set-up changes.
    if (!learnt_ || !(learnt_setup_ == setup)) {
        luma_map_ = LumaToGrey::Learn(scaler, static_cast<AVPixelFormat>(setup.format), setup.width,
                                      setup.height);
        learnt_setup_ = setup;
        learnt_ = true;
    }
    return luma_map_.valid() ? &luma_map_ : nullptr;
}

bool SendPacket(CamPluginCtx* ctx, const AVPacket* packet, DecodeBuffers& buffers, FrameSink sink) {
    while (true) {
        const int sent = avcodec_send_packet(ctx->decoder, packet);
        if (sent != AVERROR(EAGAIN)) return sent >= 0;
        // Skipped frames count too, since they also make room in the decoder.
        bool took_any = false;
        while (ReceiveFrame(ctx, buffers, sink) != Received::kNothing) took_any = true;
        // A decoder that neither takes input nor gives output would loop here
        // forever.
        if (!took_any) return false;
    }
}

Received ReceiveFrame(CamPluginCtx* ctx, DecodeBuffers& buffers, FrameSink sink) {
    if (avcodec_receive_frame(ctx->decoder, buffers.frame()) < 0) return Received::kNothing;
    // Read before the sink runs, because ConvertFrame empties the frame.
    buffers.set_picture_timestamp(buffers.frame()->best_effort_timestamp);
    if (!MakeFrameReady(ctx, buffers)) return Received::kSkipped;
    sink(*buffers.frame());
    av_frame_unref(buffers.frame());
    return Received::kPicture;
}

bool SendPacket(CamPluginCtx* ctx, const AVPacket* packet, DecodeBuffers& buffers,
                PictureSink sink) {
    // The lambda takes an AVFrame&, so this calls the FrameSink overload, not itself. A frame that
    // fails to convert is dropped without changing the result.
    return SendPacket(ctx, packet, buffers, [&](AVFrame& frame) {
        if (ConvertFrame(ctx, frame, buffers)) sink(buffers.Output());
    });
}

Received ReceivePicture(CamPluginCtx* ctx, DecodeBuffers& buffers, PictureSink sink) {
    bool converted = false;
    const Received received = ReceiveFrame(ctx, buffers, [&](AVFrame& frame) {
        converted = ConvertFrame(ctx, frame, buffers);
        if (converted) sink(buffers.Output());
    });
    // ReceiveFrame's kPicture only says that a frame reached the lambda; a failed conversion turns
    // it into kSkipped.
    return received == Received::kPicture && !converted ? Received::kSkipped : received;
}

bool decode_frame_bgr(CamPluginCtx* ctx, const AVPacket* packet, DecodeBuffers& buffers,
                      PictureSink sink) {
    bool delivered = false;
    auto count = [&](const DecodedPicture& picture) {
        delivered = true;
        sink(picture);
    };
    // Pictures may have gone out while room was made for the packet, so a failed send can still
    // return true.
    if (!SendPacket(ctx, packet, buffers, count)) return delivered;
    ReceivePicture(ctx, buffers, count);
    return delivered;
}

}  // namespace tw::cam_avstream
