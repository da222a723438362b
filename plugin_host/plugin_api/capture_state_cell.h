// Support code for camera plug-ins: a context's capture state (a
// CamCaptureState code) and the reason for it, written by the plug-in's own
// threads and read by get_capture_state on any host thread. Guarded by its
// own mutex; the reason is a short text in English.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "cam_plugin_api.h"

namespace tarnwatch::plugin {

class CaptureStateCell {
  public:
    void Set(CamCaptureState state, std::string reason = {});
    CamCaptureState Get(std::string* reason) const;
    // The get_capture_state slot over a context's cell: the code, and the
    // reason copied into `reason` (cut to `reason_bytes` − 1 bytes, always
    // terminated; nothing is written when `reason` is null or
    // `reason_bytes` is 0). A null cell (a null context) reports
    // CAM_CAPTURE_IDLE without a reason. Never throws.
    static std::int32_t Report(const CaptureStateCell* cell, char* reason,
                               std::uint32_t reason_bytes) noexcept;

  private:
    mutable std::mutex mutex_;
    CamCaptureState state_ = CAM_CAPTURE_IDLE;
    std::string reason_;
};

}  // namespace tarnwatch::plugin
