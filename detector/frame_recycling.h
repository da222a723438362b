// Grey frame images used again instead of freed and allocated anew. A file
// scan makes a frame of a few megabytes for every picture and lets go of
// about one for every picture; the allocator hands memory that has waited a
// little back to the system, so a new image came back page by page, each
// page a fault, and that cost a scan more than the detector's passes.
//
// A recycling frame gives its grey image to a process-wide store when its
// last holder lets go of it (on whichever thread that is), and the next
// RecycledGray of the same size takes it from there. The store keeps images
// only while a GrayRecycling lives (a scan holds one), at most kKeptBytes of
// them, the most recent; the rest are freed, and so are the kept ones when
// the last GrayRecycling goes. Thread-safe.
#pragma once

#include <cstddef>
#include <memory>

#include "meteor.h"

namespace tw::motion {

// While one lives, images given back are kept for RecycledGray.
class GrayRecycling {
  public:
    // Room for the frames that come back at once: a meteor's kept frames
    // (sixty-odd for a two-second one) when they are written to disk, with
    // the frames in flight. A cap of 64 images dropped about twenty of every
    // meteor's, and the next meteor made as many anew, each page of them a
    // fault in the scan's thread. The store only ever holds images that
    // were all in use a moment before, so it adds nothing to a scan's peak;
    // 291 images at 1280 x 720, 129 at 1920 x 1080.
    static constexpr std::size_t kKeptBytes = std::size_t{256} << 20;

    GrayRecycling();
    ~GrayRecycling();
    GrayRecycling(const GrayRecycling&) = delete;
    GrayRecycling& operator=(const GrayRecycling&) = delete;
};

// An owned grey 8-bit image of this size, its pixels not set: a kept one of
// this size when there is one, else a new one; an image without pixels when
// memory cannot be had.
Simd::Motion::twFrame::View RecycledGray(std::size_t width, std::size_t height);

// A new frame with no image whose grey image, when it is owned and grey
// 8-bit, is given back when the frame goes.
std::shared_ptr<Simd::Motion::twFrame> RecyclingFrame();

}  // namespace tw::motion
