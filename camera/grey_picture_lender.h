// The grey images a file scan lends the camera plug-in to decode into, so
// that a picture reaches the detector without the host copying it: the scan
// thread's copy out of the plug-in's buffer cost more than every detector
// stage that thread runs, on light video. Each lent image comes from the
// recycled grey images (detector/frame_recycling.h); the frame callback
// claims the one a picture arrived in. The plug-in lends and gives back on
// its decoding thread while the callback claims on the scan's: thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "frame_conversion.h"
#include "plugin_host/plugin_api/cam_plugin_api.h"

class GreyPictureLender {
  public:
    GreyPictureLender();
    // Frees the images still lent: the plug-in gives back or hands over every
    // image before its scan returns, so only a faulty plug-in leaves any.
    ~GreyPictureLender() = default;
    GreyPictureLender(const GreyPictureLender&) = delete;
    GreyPictureLender& operator=(const GreyPictureLender&) = delete;

    // The record for the plug-in's lend_pictures; valid while this lives.
    const CamPictureLender& record() const { return record_; }

    // The image whose pixels begin at `data`, now the caller's, when it is
    // one this lender lent; else an image without pixels.
    FrameView Claim(const std::uint8_t* data);

    // Images lent and neither claimed nor given back.
    std::size_t Outstanding();

  private:
    static std::uint8_t* Lend(void* user, std::int32_t width, std::int32_t height,
                              std::int32_t* out_stride);
    static void GiveBack(void* user, std::uint8_t* data);
    // Takes the lent image at `data` out of the list; an image without pixels
    // when it is not there.
    FrameView Take(const std::uint8_t* data);

    CamPictureLender record_;
    std::mutex mutex_;
    // A handful at a time: the pictures between the plug-in's decoder and
    // the frame callback.
    std::vector<FrameView> lent_;
};
