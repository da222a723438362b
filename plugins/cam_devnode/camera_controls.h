#pragma once
// Exposure and gain controls of an open device: queries shared by the control
// listing and the settings applied at every open.

#include <linux/videodev2.h>

#include <cstdint>

#include "camera_control_options.h"

namespace tw::devnode {

// The control's description when the driver has it and it is not disabled.
bool QueryEnabledControl(int fd, std::uint32_t id, v4l2_queryctrl& control);
bool ReadControl(int fd, std::uint32_t id, std::int32_t& value);

// Whether the exposure-auto control offers the automatic mode: within its
// range and, for a menu, an existing entry.
bool ExposureModeOffered(int fd, const v4l2_queryctrl& control, std::int32_t mode);

// The automatic exposure modes in order of preference: fully automatic,
// aperture priority, shutter priority.
inline constexpr std::int32_t kAutoExposureModes[] = {
    V4L2_EXPOSURE_AUTO, V4L2_EXPOSURE_APERTURE_PRIORITY, V4L2_EXPOSURE_SHUTTER_PRIORITY};

// Fits the value to the control's range and step (when the driver describes
// an enabled control) and writes it; true when the write succeeded.
bool WriteControlSnapped(int fd, std::uint32_t id, double value);

// Both only act when the options name "exposure_auto" or "gain_auto"; a wish
// the device cannot meet is logged and never fails the open.
void ApplyExposure(int fd, const CameraControlOptions& options);
void ApplyGain(int fd, const CameraControlOptions& options);

}  // namespace tw::devnode
