/*
 * Reads, checks and writes V4L2 controls on a descriptor the caller has already opened.
 * ApplyExposure and ApplyGain turn parsed options into writes: they set the automatic or manual
 * mode first and a manual value after it. Their writes go through WriteControlSnapped, which asks
 * the driver for the range just before writing, so no description is kept between calls.
 */
#include "camera_controls.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "plugin_host/plugin_api/plugin_log.h"
#include "sys_calls.h"

namespace tw::devnode {

using tarnwatch::plugin::plog;

bool QueryEnabledControl(int fd, std::uint32_t id, v4l2_queryctrl& control) {
    control = v4l2_queryctrl{};
    control.id = id;
    return Sys().ioctl(fd, VIDIOC_QUERYCTRL, &control) == 0 &&
           (control.flags & V4L2_CTRL_FLAG_DISABLED) == 0;
}

// On failure value stays untouched, so a caller can keep a fallback in place.
bool ReadControl(int fd, std::uint32_t id, std::int32_t& value) {
    v4l2_control control{};
    control.id = id;
    if (Sys().ioctl(fd, VIDIOC_G_CTRL, &control) != 0) return false;
    value = control.value;
    return true;
}

bool ExposureModeOffered(int fd, const v4l2_queryctrl& control, std::int32_t mode) {
    if (mode < control.minimum || mode > control.maximum) return false;
    // A menu can have gaps inside its range, so the driver is asked about the single entry.
    if (control.type != V4L2_CTRL_TYPE_MENU) return true;
    v4l2_querymenu entry{};
    entry.id = control.id;
    entry.index = static_cast<std::uint32_t>(mode);
    return Sys().ioctl(fd, VIDIOC_QUERYMENU, &entry) == 0;
}

bool WriteControlSnapped(int fd, std::uint32_t id, double value) {
    v4l2_queryctrl description;
    if (QueryEnabledControl(fd, id, description)) {
        const double minimum = description.minimum;
        const double maximum = description.maximum;
        // A step of 0 or less counts as 1, which keeps the division below away from zero.
        const double step = description.step >= 2 ? description.step : 1;
        // Steps are counted from the minimum, not from zero: with range 3 to 2047 and step 4, 100
        // gives 24.25, so 24 steps and 99. The second clamp is needed because rounding can pass
        // the end: with range 0 to 10 and step 4, 10 becomes 3 steps, or 12, and is cut to 10.
        const double steps = std::round((std::clamp(value, minimum, maximum) - minimum) / step);
        value = std::clamp(minimum + steps * step, minimum, maximum);
    }
    // An undescribed control takes the value as it is, but never one that
    // does not fit the driver's 32-bit field.
    constexpr double kLowest = std::numeric_limits<std::int32_t>::min();
    constexpr double kHighest = std::numeric_limits<std::int32_t>::max();
    v4l2_control control{};
    control.id = id;
    control.value = static_cast<std::int32_t>(std::clamp(value, kLowest, kHighest));
    return Sys().ioctl(fd, VIDIOC_S_CTRL, &control) == 0;
}

namespace {

void ApplyAutomaticExposure(int fd) {
    v4l2_queryctrl control;
    if (QueryEnabledControl(fd, V4L2_CID_EXPOSURE_AUTO, control)) {
        for (std::int32_t mode : kAutoExposureModes) {
            // An offered mode can still be refused when written; the loop then tries the next one.
            if (ExposureModeOffered(fd, control, mode) &&
                WriteControlSnapped(fd, V4L2_CID_EXPOSURE_AUTO, mode)) {
                return;
            }
        }
    }
    plog(1, "[cam_devnode] Automatic exposure is not supported");
}

}  // namespace

void ApplyExposure(int fd, const CameraControlOptions& options) {
    if (!options.exposure_auto_present) return;
    if (options.exposure_auto) {
        ApplyAutomaticExposure(fd);
        return;
    }
    // Manual mode goes first because a driver may refuse or ignore an exposure time while
    // automatic exposure runs. The result is not checked, so a device without this control still
    // gets its time.
    WriteControlSnapped(fd, V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL);
    if (!options.exposure_ms_present) return;
    // The driver counts exposure in units of 100 microseconds.
    const double units = std::round(options.exposure_ms * 10.0);
    // For example, 33.33 ms gives 333.3, rounded to 333 units, which are then fitted to the
    // control's own step.
    if (!WriteControlSnapped(fd, V4L2_CID_EXPOSURE_ABSOLUTE, units)) {
        plog(3, "[cam_devnode] Failed to set manual exposure");
    }
}

void ApplyGain(int fd, const CameraControlOptions& options) {
    if (!options.gain_auto_present) return;
    if (options.gain_auto) {
        if (!WriteControlSnapped(fd, V4L2_CID_AUTOGAIN, 1)) {
            plog(1, "[cam_devnode] Automatic gain is not supported");
        }
        return;
    }
    WriteControlSnapped(fd, V4L2_CID_AUTOGAIN, 0);
    // Rounding here matters for an undescribed control, where the integer cast would otherwise cut
    // 7.9 to 7 instead of giving 8.
    if (options.gain_present && !WriteControlSnapped(fd, V4L2_CID_GAIN, std::round(options.gain))) {
        plog(3, "[cam_devnode] Failed to set manual gain");
    }
}

}  // namespace tw::devnode
