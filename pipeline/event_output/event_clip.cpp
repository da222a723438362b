/*
 * Turns the kept frames of one meteor into a clip through the video exporter. WriteEventClip
 * chooses colour or grey once for the whole clip, begins it, lets SendFrames pass the frames on,
 * and ends it; after a successful BeginEvent, every failure leads to AbortEvent. For each frame
 * ClipPixels returns either the frame's own image or one of two reused working images, so the
 * pixels must be sent before the next frame is prepared.
 */
#include "event_clip.h"

#include <spdlog/spdlog.h>

#include <new>

#include "config/config.h"
#include "event_images.h"
#include "pipeline/text_overlay.h"
#include "pipeline/video_exporter.h"

using View = Simd::View<Simd::MiAllocator>;
using Simd::Motion::twFrame;

namespace {

// Clip rate when the source reported none.
constexpr double kDefaultClipFps = 25.0;

bool SameSize(const View& image, const View& stack) {
    return image.width == stack.width && image.height == stack.height;
}

// A colour image of another size or format does not count, and ClipPixels then falls back to the
// grey one.
bool UsableColour(const twFrame& frame, const View& stack) {
    return frame.color != nullptr && HasPixels(*frame.color) &&
           frame.color->format == View::Bgr24 && SameSize(*frame.color, stack);
}

// Makes `work` an owned image of that size and format unless it is one.
View& WorkingImage(View& work, const View& stack, View::Format format) {
    // All frames sent have the stack's size, so each working image is allocated on first use and
    // then reused.
    if (work.data == nullptr || !SameSize(work, stack) || work.format != format)
        work.Recreate(stack.width, stack.height, format);
    // The exception passes through SendFrames to WriteEventClip, which aborts the clip and throws
    // it on.
    if (work.data == nullptr) throw std::bad_alloc();
    return work;
}

// The text is drawn on a copy so that the meteor's own frames keep their pixels unmarked.
View& StampedCopy(View& work, const View& source, const std::string& text) {
    View& copy = WorkingImage(work, source, source.format);
    SimdCopy(source.data, source.stride, source.width, source.height, source.PixelSize(), copy.data,
             copy.stride);
    StampWatermark(copy, text);
    return copy;
}

// The pixels to send for one frame, with the watermark when there is text.
const View& ClipPixels(const twFrame& frame, bool color, const View& stack, const std::string& text,
                       View& bgr_work, View& gray_work) {
    if (!color) return text.empty() ? frame.gray : StampedCopy(gray_work, frame.gray, text);
    if (UsableColour(frame, stack))
        return text.empty() ? *frame.color : StampedCopy(bgr_work, *frame.color, text);
    // The clip was begun as colour, so a frame without a usable colour image is sent as BGR made
    // from its grey pixels.
    View& bgr = WorkingImage(bgr_work, stack, View::Bgr24);
    SimdGrayToBgr(frame.gray.data, frame.gray.width, frame.gray.height, frame.gray.stride, bgr.data,
                  bgr.stride);
    StampWatermark(bgr, text);
    return bgr;
}

// Sends every frame of the stack's size; false after a refused frame.
bool SendFrames(VideoExporter& exporter, const Simd::Motion::Meteor& meteor, bool color,
                const View& stack, const DetectContext& ctx, const std::string& camera_name) {
    const Config& config = *ctx.cfg;
    View bgr_work;
    View gray_work;
    bool first = true;
    for (const auto& frame : meteor.frames) {
        // A skipped frame is not replaced, so the clip gets shorter. If all are skipped the result
        // is still true, and the clip is ended without a frame.
        if (frame == nullptr || !HasPixels(frame->gray) || !SameSize(frame->gray, stack)) continue;
        // A frame without a time of its own, zero or below, shows the meteor's event time.
        const std::string text =
            config.overlayWatermark
                ? BuildWatermarkText(config.station.name, camera_name,
                                     frame->time > 0 ? frame->time : meteor.eventTime)
                : std::string();
        const View& pixels = ClipPixels(*frame, color, stack, text, bgr_work, gray_work);
        if (!exporter.WriteFrame(
                {pixels.data, static_cast<int32_t>(pixels.stride), meteor.eventTime}))
            return false;
        // Called once per clip, after the first frame the exporter accepted, which need not be the
        // first in meteor.frames.
        if (first && ctx.after_save_step) ctx.after_save_step("clip frame");
        first = false;
    }
    return true;
}

}  // namespace

bool WriteEventClip(Simd::Motion::Meteor& meteor, const DetectContext& ctx, const View& stack,
                    const std::string& stem, const OutputPath& out, std::string* error) {
    if (error != nullptr) error->clear();
    VideoExporter* exporter = ctx.video_exporter;
    if (exporter == nullptr || !exporter->Configured() || meteor.frames.empty() ||
        !HasPixels(stack))
        return false;

    bool color = false;
    // One usable colour image is enough: with 1 among 50 frames, the clip is colour and the other
    // 49 are converted.
    for (const auto& frame : meteor.frames) color = color || (frame && UsableColour(*frame, stack));
    VideoExporter::BeginRequest request;
    request.stem = stem;
    request.fps = meteor.fps > 0 ? meteor.fps : kDefaultClipFps;
    request.width = static_cast<int32_t>(stack.width);
    request.height = static_cast<int32_t>(stack.height);
    request.color = color ? 1 : 0;
    request.camera_id = meteor.camid;
    request.event_id = meteor.id;
    request.event_time = meteor.eventTime;
    VideoExporter::Result result;
    // A clip that could not be begun is not aborted; the function just reports the error.
    if (!exporter->BeginEvent(request, &result)) {
        spdlog::error("Open video exporter failed: {}", result.error);
        if (error != nullptr) *error = result.error;
        return false;
    }

    bool sent = false;
    try {
        sent = SendFrames(*exporter, meteor, color, stack, ctx, out.camera_name);
    } catch (...) {
        // The exporter must not stay in the middle of a clip.
        exporter->AbortEvent();
        // Thrown on after the abort, so the caller sees the original exception; error stays empty
        // in this case.
        throw;
    }
    if (!sent) {
        // The exporter's message is fetched before the abort, while it still concerns the refused
        // frame.
        if (error != nullptr) *error = exporter->LastError();
        exporter->AbortEvent();
        spdlog::error("Write video frame failed");
        return false;
    }
    if (!exporter->EndEvent(&result)) {
        exporter->AbortEvent();
        spdlog::error("Finalize video export failed: {}", result.error);
        if (error != nullptr) *error = result.error;
        return false;
    }
    meteor.video = result.path;
    // An empty path counts as no clip even though EndEvent succeeded; error is then empty as well.
    return !meteor.video.empty();
}
