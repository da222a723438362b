// Decoding packets of the camera plug-in's source into packed BGR24 pictures
// and handing them to whatever consumes them (the host's frame callback, a
// file scan). A file scan may take pictures without colour as grey pictures
// instead, with the pixels the host would compute from their BGR24 form
// (neutral_grey.h). One decoder per camera context. The capture thread
// decodes and converts; a file scan decodes on one thread and converts on
// another, each with buffers of its own, and only the converting thread
// touches the context's scaler.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>

#include "neutral_grey.h"
#include "plugin_host/plugin_api/cam_plugin_api.h"

struct AVFrame;
struct AVPacket;
struct CamPluginCtx;

namespace tw::cam_avstream {

// A decoded picture, top row first: packed BGR24, or grey one byte per
// pixel (`format` says which, a FramePixelFormat). Valid until the next
// picture is converted into the same buffers.
struct DecodedPicture {
    const std::uint8_t* data;
    int stride;
    int width;
    int height;
    int format;
};

// Hands a picture to a host frame callback.
inline void HandToHost(CamFrameCallback callback, void* user, const DecodedPicture& picture) {
    callback(user, picture.data, picture.stride, picture.width, picture.height, picture.format);
}

// Non-owning reference to whatever consumes `Item`s (a lambda, usually);
// cheaper than std::function, which may allocate for every call site.
template <typename Item>
class SinkRef {
  public:
    // Implicit, like a function reference; the consumer must outlive the call
    // the sink is passed to.
    template <typename Consumer>
    requires(!std::is_same_v<std::remove_cvref_t<Consumer>, SinkRef> &&
             std::is_invocable_v<Consumer&, Item>) SinkRef(Consumer&& consumer)
        : consumer_(const_cast<void*>(static_cast<const void*>(std::addressof(consumer)))),
          call_([](void* self, Item item) {
              (*static_cast<std::remove_reference_t<Consumer>*>(self))(item);
          }) {}

    void operator()(Item item) const { call_(consumer_, item); }

  private:
    void* consumer_;
    void (*call_)(void*, Item);
};

// Converted pictures, and decoded frames before conversion (in memory, with
// the colour range filled in; the frame is emptied after the call).
using PictureSink = SinkRef<const DecodedPicture&>;
using FrameSink = SinkRef<AVFrame&>;

struct FramePtrDeleter {
    void operator()(AVFrame* frame) const;
};
struct PacketPtrDeleter {
    void operator()(AVPacket* packet) const;
};
using FramePtr = std::unique_ptr<AVFrame, FramePtrDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketPtrDeleter>;

// Where a grey picture is to be written: rows `stride` bytes apart.
struct GreyTarget {
    std::uint8_t* data;
    int stride;
};

// One picture buffer with room for a packed BGR24 picture; it holds either
// that or a grey picture, rows without padding either way, or a grey picture
// in memory a host lent (CamPictureLender), which it gives back unless it was
// handed over.
class PictureBuffer {
  public:
    PictureBuffer() = default;
    ~PictureBuffer();
    PictureBuffer(const PictureBuffer&) = delete;
    PictureBuffer& operator=(const PictureBuffer&) = delete;

    // Makes the buffer hold a width × height picture, reallocating only when
    // the size changes. False when the size cannot be represented.
    bool Reserve(int width, int height);
    std::uint8_t* const* planes() { return planes_; }
    const int* line_sizes() const { return line_sizes_; }
    // What the buffer holds from now on; BGR24 until told otherwise. Lent
    // memory it holds is given back.
    void HoldGrey(bool grey);
    // Where the grey picture of the reserved size goes: memory `lender`
    // lends when there is a lender and it lends, else the buffer's own.
    GreyTarget GreyTargetFrom(const CamPictureLender* lender);
    // The picture went to the host's frame callback: lent memory it was in
    // is the host's now.
    void HandedOver() { lent_ = nullptr; }
    DecodedPicture Picture() const;

  private:
    void GiveBack();

    std::uint8_t* buffer_ = nullptr;
    std::uint8_t* planes_[4] = {};
    int line_sizes_[4] = {};
    int width_ = 0;
    int height_ = 0;
    bool grey_ = false;
    std::uint8_t* lent_ = nullptr;  // the grey picture, when it is in lent memory
    int lent_stride_ = 0;
    const CamPictureLender* lender_ = nullptr;  // who lent `lent_`
};

// What decides how the scaler converts a picture.
struct ScalerSetup {
    int format = -1;  // AVPixelFormat as the scaler is told it
    int width = 0;
    int height = 0;
    int coefficients = -1;  // SWS_CS_*
    bool full_range = false;
    bool operator==(const ScalerSetup&) const = default;
};

// The packet, frames and BGR24 output that one decoding loop reuses from
// picture to picture. Throws std::bad_alloc when FFmpeg cannot allocate.
class DecodeBuffers {
  public:
    DecodeBuffers();
    DecodeBuffers(const DecodeBuffers&) = delete;
    DecodeBuffers& operator=(const DecodeBuffers&) = delete;

    AVPacket* packet() const { return packet_.get(); }
    AVFrame* frame() const { return frame_.get(); }
    AVFrame* transfer() const { return transfer_.get(); }

    // Makes the output hold a width × height BGR24 picture, reallocating only
    // when the size changes. False when the size cannot be represented.
    bool ReserveOutput(int width, int height) { return output_.Reserve(width, height); }
    std::uint8_t* const* planes() { return output_.planes(); }
    const int* line_sizes() const { return output_.line_sizes(); }
    void OutputGrey(bool grey) { output_.HoldGrey(grey); }
    GreyTarget OutputGreyTarget() { return output_.GreyTargetFrom(lender_); }
    DecodedPicture Output() const { return output_.Picture(); }
    // The output went to the host's frame callback: lent memory it was in is
    // the host's now.
    void OutputHandedOver() { output_.HandedOver(); }

    // The best-effort timestamp of the frame last taken out of the decoder,
    // in the stream's time base (AV_NOPTS_VALUE when it has none); valid
    // while its picture is handed over.
    std::int64_t picture_timestamp() const { return picture_timestamp_; }
    void set_picture_timestamp(std::int64_t timestamp) { picture_timestamp_ = timestamp; }

    // Off by default: the live capture keeps BGR24 for every picture.
    void DeliverNeutralAsGrey(bool on) { neutral_as_grey_ = on; }
    // Grey pictures go into memory `lender` lends (null: the output's own);
    // the lender must outlive these buffers and every buffer swapped out.
    void LendGreyFrom(const CamPictureLender* lender) { lender_ = lender; }
    bool neutral_as_grey() const { return neutral_as_grey_; }
    // The luma-to-grey mapping of `scaler` as `setup` describes it, learnt on
    // the first call after the set-up changed; null when it cannot be learnt.
    const LumaToGrey* LumaMapFor(SwsContext* scaler, const ScalerSetup& setup);

  private:
    PacketPtr packet_;
    FramePtr frame_;
    FramePtr transfer_;
    PictureBuffer output_;
    std::int64_t picture_timestamp_ = 0;
    bool neutral_as_grey_ = false;
    const CamPictureLender* lender_ = nullptr;
    bool learnt_ = false;
    ScalerSetup learnt_setup_;
    LumaToGrey luma_map_;
};

// Sends `packet` (null: end of stream) to the context's decoder. When the
// decoder's output is full it first takes out the frames waiting there (they
// go to `sink`), then offers the packet again, so no packet is lost.
bool SendPacket(CamPluginCtx* ctx, const AVPacket* packet, DecodeBuffers& buffers, FrameSink sink);
// The same with the frames converted (ConvertFrame) into pictures for `sink`.
bool SendPacket(CamPluginCtx* ctx, const AVPacket* packet, DecodeBuffers& buffers,
                PictureSink sink);

enum class Received {
    kPicture,  // a picture (or frame) went to the sink
    kSkipped,  // a frame came out but could not be downloaded or converted
    kNothing,  // the decoder had nothing to give (try again, end, or error)
};

// Takes one frame out of the decoder, in memory (a hardware frame is
// downloaded), and hands it to `sink`.
Received ReceiveFrame(CamPluginCtx* ctx, DecodeBuffers& buffers, FrameSink sink);

// Converts `frame`, as ReceiveFrame hands it over, into the output of
// `buffers`: BGR24, or grey (see DeliverNeutralAsGrey). Uses and keeps the
// context's scaler, so only one thread converts for a context. Leaves the
// frame empty. False when it cannot be converted.
bool ConvertFrame(CamPluginCtx* ctx, AVFrame& frame, DecodeBuffers& buffers);

// Takes one frame out of the decoder, converts it and hands the picture to
// `sink`.
Received ReceivePicture(CamPluginCtx* ctx, DecodeBuffers& buffers, PictureSink sink);

// One packet in, then one picture taken out; a picture the decoder still
// holds comes out after a later packet (or when draining). True when a
// picture reached `sink`.
bool decode_frame_bgr(CamPluginCtx* ctx, const AVPacket* packet, DecodeBuffers& buffers,
                      PictureSink sink);

}  // namespace tw::cam_avstream
