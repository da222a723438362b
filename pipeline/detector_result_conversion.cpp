// Meteors from a detector plug-in's result records. Everything is copied: the
// records' memory belongs to the plug-in and is reused by its next call.
#include <spdlog/spdlog.h>

#include <cstring>

#include "plugin_detector_backend.h"

namespace {

using Simd::Motion::Meteor;
using Simd::Motion::twFrame;
using View = Simd::View<Simd::MiAllocator>;

// Copies row by row because the two images may pad their rows differently. With row_bytes 5 and a
// source stride of 8, rows start at offsets 0, 8 and 16, and the 3 padding bytes of each are left
// behind. The caller must make sure that row_bytes fits both strides.
void CopyRows(const uint8_t* source, int32_t source_stride, View& target, size_t row_bytes) {
    for (size_t y = 0; y < target.height; ++y)
        std::memcpy(target.Row(y), source + static_cast<ptrdiff_t>(y) * source_stride, row_bytes);
}

// A frame with its own grey copy, and a colour copy when the colour rows are
// complete; null for a frame without usable grey pixels.
std::shared_ptr<twFrame> CopyFrame(const DetFrame& source) {
    if (source.gray == nullptr || source.width <= 0 || source.height <= 0 ||
        source.gray_stride < source.width)
        return nullptr;
    auto frame = std::make_shared<twFrame>(source.width, source.height, View::Gray8);
    if (frame->gray.data == nullptr) return nullptr;  // more memory than there is
    CopyRows(source.gray, source.gray_stride, frame->gray, static_cast<size_t>(source.width));
    // The product is taken in 64 bits so that a huge width cannot overflow it. A width of 640
    // needs a stride of at least 1920 bytes; with less, the frame stays grey.
    if (source.bgr != nullptr && int64_t{source.bgr_stride} >= 3 * int64_t{source.width}) {
        auto color = std::make_shared<View>(source.width, source.height, View::Bgr24);
        // When there is no memory for the colour copy, the frame is still returned with its grey
        // pixels.
        if (color->data != nullptr) {
            CopyRows(source.bgr, source.bgr_stride, *color, 3 * static_cast<size_t>(source.width));
            frame->color = std::move(color);
        }
    }
    return frame;
}

}  // namespace

// Makes one meteor per record, in the plug-in's order. A missing track or frame list leaves that
// part empty and does not drop the meteor; a null or empty record list gives an empty result. The
// type serves only to name the plug-in in the warning.
IDetectorBackend::Meteors PluginDetectorBackend::ConvertResult(const DetResult& result,
                                                               const std::string& type) {
    Meteors meteors;
    if (result.items == nullptr || result.count <= 0) return meteors;
    for (int32_t i = 0; i < result.count; ++i) {
        const DetMeteor& source = result.items[i];
        auto meteor = std::make_shared<Meteor>();
        meteor->monotonic = source.flag0 != 0;
        meteor->bboxCompact = source.flag1 != 0;
        meteor->beginX = source.begin_x;
        meteor->beginY = source.begin_y;
        meteor->endX = source.end_x;
        meteor->endY = source.end_y;
        meteor->eventTime = source.time;
        meteor->duration = source.duration;
        meteor->speed = source.speed;
        meteor->length = source.length;
        meteor->pixelSpeed = source.pixel_speed;
        meteor->fps = static_cast<float>(source.fps);
        meteor->box = Simd::Rectangle<long>(source.left, source.top, source.right, source.bottom);
        if (source.track != nullptr && source.track_count > 0) {
            meteor->track.reserve(static_cast<size_t>(source.track_count));
            for (int32_t k = 0; k < source.track_count; ++k) {
                const DetTrackPoint& p = source.track[k];
                Simd::Motion::TPoint point;
                // The label is set to 0 for each point, not taken from the record.
                point.label = 0;
                point.rect = Simd::Rectangle<long>(p.left, p.top, p.right, p.bottom);
                point.time = p.time;
                point.centre = Simd::Point<long>(p.x, p.y);
                point.bmax = p.bmax;
                point.bavg = p.bavg;
                point.bsum = p.bsum;
                point.bcnt = p.bcnt;
                meteor->track.push_back(point);
            }
        }
        // Only the pointer needs a check here: with a zero or negative frame_count the loop does
        // not run.
        if (source.frames != nullptr) {
            for (int32_t k = 0; k < source.frame_count; ++k) {
                auto frame = CopyFrame(source.frames[k]);
                // A skipped frame leaves no gap, so positions in meteor->frames can differ from
                // the plug-in's. With frame 1 of 0 to 2 invalid, the plug-in's frame 2 ends up at
                // position 1; the warning gives the plug-in's index.
                if (frame) {
                    meteor->frames.push_back(std::move(frame));
                } else {
                    spdlog::warn(
                        "PluginDetectorBackend: ignoring invalid frame {} in result from '{}'", k,
                        type);
                }
            }
        }
        // The meteor is kept even when none of its frames was usable, so code that reads the
        // result must cope with empty frames.
        meteors.push_back(std::move(meteor));
    }
    return meteors;
}
