// Grey frame images used again instead of freed and allocated anew. A file
// scan makes a frame of a few megabytes for every picture and lets one go
// for every picture; the allocator hands memory that has waited a little
// back to the system, so every new image came back page by page, each page
// a fault, which cost a scan more than the detector's passes over it.
//
// A recycling frame gives its grey image to a small process-wide store when
// its last holder lets go of it (on whichever thread that is); the next
// RecycledGray of the same size takes it from there. The store keeps a few
// images at most, the most recent ones; the rest are freed. Thread-safe.
#pragma once

#include <cstddef>
#include <memory>

#include "meteor.h"

namespace tw::motion {

// An owned grey 8-bit image of this size, its pixels not set: one that a
// recycling frame gave back, when the store holds one of this size, else a
// new one; an image without pixels when memory cannot be had.
Simd::Motion::twFrame::View RecycledGray(std::size_t width, std::size_t height);

// A new frame with no image whose grey image, owned and grey 8-bit, goes to
// the store when the frame goes.
std::shared_ptr<Simd::Motion::twFrame> RecyclingFrame();

}  // namespace tw::motion
