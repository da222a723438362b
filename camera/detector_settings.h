// How a camera's configuration becomes the settings of its detector back-end:
// the detector options record and the named options sent after it, for live
// detection and for an offline scan of a video file.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "config/cam_cfg.h"
#include "detector/meteor.h"

using BackendOptionList = std::vector<std::pair<std::string, std::string>>;

// The frame rate a camera's frame counts are based on: its configured rate,
// or `fallback` when that is not positive.
int EffectiveFrameRate(const CamCfg& camera, int fallback);

// The integer part of `seconds` × `rate` (in single precision), clamped to
// lowest..highest; a product that is not a number gives `lowest`.
int BufferFrames(float seconds, int rate, int lowest, int highest);

// The detector settings of a live camera: the configured detection values
// over the detector's defaults, with the frame buffer sized from the buffer
// time (3 to 60 frames) and the trajectory limit from the buffer.
Simd::Motion::Options BuildDetectorOptions(const CamCfg& camera);

// The eight named options a live camera's back-end gets after Configure,
// in the order they are sent.
BackendOptionList LiveBackendOptions(const CamCfg& camera);

// The options an offline scan sends first: "FrameBufferCount" (the buffer time
// at the file rate `rate`, 10 to 60 frames), then the live keys with the rate
// as the hint and the result mode "finish".
BackendOptionList ScanBackendOptions(const CamCfg& camera, int rate);
