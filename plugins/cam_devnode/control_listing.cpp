/*
 * Describes a device's exposure and gain controls as one JSON object. cam_plugin_list_controls
 * opens the node, lets DescribeExposure and DescribeGain question the driver, and has
 * AppendControlJson write each result into the same text. The controls are only read, never set. A
 * control the driver lacks still appears, marked as unsupported and with default numbers, whereas
 * a node that cannot be opened gives no text at all.
 */
#include "control_listing.h"

#include <fcntl.h>
#include <linux/videodev2.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "camera_controls.h"
#include "device_listings.h"
#include "device_node.h"

namespace tw {
namespace {

// Twelve significant digits hide the binary remainder of dividing by ten: 333 units print as 33.3,
// and whole values print without a decimal point.
std::string Number(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.12g", value);
    return text;
}

const char* Boolean(bool value) {
    return value ? "true" : "false";
}

// The driver counts exposure in units of 100 microseconds; the listing shows
// milliseconds.
CameraControlCapability DescribeExposure(int fd) {
    CameraControlCapability exposure;
    exposure.unit = "ms";
    v4l2_queryctrl control;
    if (!devnode::QueryEnabledControl(fd, V4L2_CID_EXPOSURE_ABSOLUTE, control)) return exposure;
    exposure.supported = true;
    exposure.manual_supported = true;
    exposure.min = control.minimum / 10.0;
    exposure.max = control.maximum / 10.0;
    exposure.default_value = control.default_value / 10.0;
    // The floor of 0.1 ms is one driver unit, so a reported step of 0 still gives a usable step; a
    // step of 5 gives 0.5.
    exposure.step = std::max(control.step / 10.0, 0.1);
    // The default stands in for the current value in case the read below fails.
    exposure.value = exposure.default_value;
    std::int32_t current = 0;
    if (devnode::ReadControl(fd, V4L2_CID_EXPOSURE_ABSOLUTE, current))
        exposure.value = current / 10.0;

    v4l2_queryctrl automatic;
    // Without a mode control the exposure time stays listed as manual only.
    if (!devnode::QueryEnabledControl(fd, V4L2_CID_EXPOSURE_AUTO, automatic)) return exposure;
    // One offered mode is enough, and these are the same modes ApplyExposure tries, so the listing
    // matches what an open can ask for.
    exposure.auto_supported = std::any_of(
        std::begin(devnode::kAutoExposureModes), std::end(devnode::kAutoExposureModes),
        [&](std::int32_t mode) { return devnode::ExposureModeOffered(fd, automatic, mode); });
    if (exposure.auto_supported && devnode::ReadControl(fd, V4L2_CID_EXPOSURE_AUTO, current)) {
        // Every mode but manual counts as automatic, including the two priority modes. If the mode
        // cannot be read, auto_mode stays false.
        exposure.auto_mode = current != V4L2_EXPOSURE_MANUAL;
    }
    return exposure;
}

CameraControlCapability DescribeGain(int fd) {
    CameraControlCapability gain;
    gain.unit = "raw";
    v4l2_queryctrl control;
    if (!devnode::QueryEnabledControl(fd, V4L2_CID_GAIN, control)) return gain;
    gain.supported = true;
    gain.manual_supported = true;
    gain.min = control.minimum;
    gain.max = control.maximum;
    gain.default_value = control.default_value;
    // The same lower bound of 1 that WriteControlSnapped uses, so listed steps agree with written
    // values.
    gain.step = control.step >= 2 ? control.step : 1;
    gain.value = gain.default_value;
    std::int32_t current = 0;
    if (devnode::ReadControl(fd, V4L2_CID_GAIN, current)) gain.value = current;

    v4l2_queryctrl automatic;
    // Unlike exposure, automatic gain is a plain switch, so its presence alone means support.
    gain.auto_supported = devnode::QueryEnabledControl(fd, V4L2_CID_AUTOGAIN, automatic);
    if (gain.auto_supported && devnode::ReadControl(fd, V4L2_CID_AUTOGAIN, current)) {
        gain.auto_mode = current != 0;
    }
    return gain;
}

}  // namespace

// The name and unit are written without escaping, so they must hold no quotes, backslashes or
// control characters.
void AppendControlJson(std::string& text, const char* name, const CameraControlCapability& control,
                       bool leadingComma) {
    if (leadingComma) text += ',';
    text += '"';
    text += name;
    text += "\":{\"supported\":";
    text += Boolean(control.supported);
    text += ",\"min\":" + Number(control.min);
    text += ",\"max\":" + Number(control.max);
    text += ",\"step\":" + Number(control.step);
    text += ",\"default\":" + Number(control.default_value);
    text += ",\"value\":" + Number(control.value);
    text += ",\"auto_supported\":";
    text += Boolean(control.auto_supported);
    text += ",\"manual_supported\":";
    text += Boolean(control.manual_supported);
    text += ",\"auto\":";
    text += Boolean(control.auto_mode);
    text += ",\"unit\":\"";
    // Appending a null pointer to a string is undefined, hence the fallback.
    text += control.unit ? control.unit : "raw";
    text += "\"}";
}

namespace devnode {

std::optional<std::string> cam_plugin_list_controls(const char* device) {
    const ScopedNode node = OpenDeviceNode(DevicePathFromId(device), O_RDWR | O_NONBLOCK);
    if (!node.isOpen()) return std::nullopt;
    std::string text = "{";
    // Exposure opens the object and takes no comma; gain follows it and needs one.
    AppendControlJson(text, "exposure", DescribeExposure(node.fd()), false);
    AppendControlJson(text, "gain", DescribeGain(node.fd()), true);
    return text + '}';
}

}  // namespace devnode
}  // namespace tw
