/*
 * Builds two JSON listings: the capture devices found in "/dev", and the modes of one chosen
 * device. For devices, each matching node name is opened and questioned, and the results are
 * sorted by number. For modes, three nested enumerations run from pixel format to frame size to
 * frame interval, each raising an index until the driver refuses it, and AddFormatEntry gathers
 * the results without duplicates. Nothing is cached, so each call shows the devices as they are at
 * that moment.
 */
#include "device_listings.h"

#include <fcntl.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <string_view>
#include <tuple>
#include <utility>

#include "device_node.h"
#include "json_text.h"
#include "sys_calls.h"

namespace tw::devnode {
namespace {

// The rate listed when the driver names none or gives an interval that yields no rate.
constexpr std::int32_t kDefaultFps = 30;

constexpr std::string_view kNodePrefix = "video";

// A video node: "video" followed by decimal digits and nothing else.
struct VideoNode {
    std::string name;
    // Kept as written, because the listing uses it as the id: "video007" has digits "007" but
    // number 7.
    std::string digits;
    std::int32_t number = 0;
};

std::optional<VideoNode> ParseVideoNodeName(std::string_view name) {
    if (!name.starts_with(kNodePrefix)) return std::nullopt;
    const std::string_view digits = name.substr(kNodePrefix.size());
    if (!IsAllDigits(digits)) return std::nullopt;
    std::int32_t number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // A number beyond 32 bits, as in "video9999999999", makes from_chars report an error, and the
    // name is passed over.
    if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return VideoNode{std::string(name), std::string(digits), number};
}

// The video nodes in "/dev", in the order the directory yields them; none
// when the directory cannot be read.
std::vector<VideoNode> VideoNodes() {
    std::vector<VideoNode> nodes;
    DIR* directory = Sys().opendir("/dev");
    if (directory == nullptr) return nodes;
    // Closes the directory on every way out, including an exception while the list grows.
    const std::unique_ptr<DIR, void (*)(DIR*)> closer(directory, [](DIR* d) { Sys().closedir(d); });
    while (const dirent* entry = Sys().readdir(directory)) {
        // A later readdir may overwrite the entry, so the parsed node holds its own copies of the
        // name.
        if (auto node = ParseVideoNodeName(entry->d_name)) nodes.push_back(std::move(*node));
    }
    return nodes;
}

// The node's entry in the device listing, when it captures video.
std::optional<V4l2DeviceInfo> DescribeNode(const VideoNode& node) {
    const std::string path = "/dev/" + node.name;
    v4l2_capability capability{};
    {
        // The inner block ends the node's lifetime once capability is filled; the rest works on
        // that copy.
        const ScopedNode opened = OpenDeviceNode(path, O_RDONLY | O_NONBLOCK);
        if (!opened.isOpen() || !QueryCaptureNode(opened.fd(), capability)) return std::nullopt;
    }
    std::string shown = BoundedString(capability.card, sizeof capability.card);
    if (shown.empty()) shown = path;
    const std::string bus = BoundedString(capability.bus_info, sizeof capability.bus_info);
    // Card "Cam" on bus "usb-1" shows as "Cam (usb-1)", which tells two cameras of the same model
    // apart. With an empty card it is "/dev/video0 (usb-1)".
    if (!bus.empty()) shown += " (" + bus + ")";
    return V4l2DeviceInfo{node.number, node.digits, shown};
}

// Rounds the rate of an interval of numerator/denominator seconds to a whole
// number of frames per second.
std::int32_t IntervalRate(const v4l2_fract& interval) {
    // Avoids dividing by zero; AddFormatEntry turns the 0 into the default rate.
    if (interval.numerator == 0 || interval.denominator == 0) return 0;
    // Adding half the divisor makes the integer division round to nearest: 1001/30000 s gives
    // (30000 + 500) / 1001 = 30, where plain division would give 29.
    return static_cast<std::int32_t>((interval.denominator + interval.numerator / 2) /
                                     interval.numerator);
}

void AddFrameSizes(int fd, std::vector<V4l2FormatInfo>& modes, std::uint32_t pixelFormat,
                   const std::string& format) {
    for (std::uint32_t index = 0;; ++index) {
        v4l2_frmsizeenum size{};
        size.index = index;
        size.pixel_format = pixelFormat;
        if (Sys().ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) != 0) return;
        if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
            AddFrameIntervals(fd, modes, pixelFormat, format, size.discrete.width,
                              size.discrete.height);
            continue;
        }
        // A range: only its ends are listed.
        AddFrameIntervals(fd, modes, pixelFormat, format, size.stepwise.min_width,
                          size.stepwise.min_height);
        AddFrameIntervals(fd, modes, pixelFormat, format, size.stepwise.max_width,
                          size.stepwise.max_height);
        // A range is described in full at index 0, so there is no further index to ask for. If
        // both ends are equal, AddFormatEntry drops the second.
        return;
    }
}

// The modes of the two pixel formats the plug-in delivers.
void AddCaptureModes(int fd, std::vector<V4l2FormatInfo>& modes) {
    for (std::uint32_t index = 0;; ++index) {
        v4l2_fmtdesc description{};
        description.index = index;
        description.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        // Failure is the normal end of the enumeration. Other pixel formats fall through below and
        // are not listed.
        if (Sys().ioctl(fd, VIDIOC_ENUM_FMT, &description) != 0) return;
        if (description.pixelformat == V4L2_PIX_FMT_UYVY) {
            AddFrameSizes(fd, modes, description.pixelformat, "UYVY");
        } else if (description.pixelformat == V4L2_PIX_FMT_MJPEG) {
            AddFrameSizes(fd, modes, description.pixelformat, "MJPEG");
        }
    }
}

std::string WriteDevices(const std::vector<V4l2DeviceInfo>& devices) {
    std::string text = "[";
    for (const V4l2DeviceInfo& device : devices) {
        // More than the opening bracket means an entry came before. An empty list becomes "[]".
        if (text.size() > 1) text += ',';
        text += "{\"id\":\"" + JsonEscape(device.id) + "\",\"name\":\"" + JsonEscape(device.name) +
                "\"}";
    }
    return text + "]";
}

std::string WriteModes(const std::vector<V4l2FormatInfo>& modes) {
    std::string text = "[";
    for (const V4l2FormatInfo& mode : modes) {
        if (text.size() > 1) text += ',';
        text += "{\"width\":" + std::to_string(mode.width) +
                ",\"height\":" + std::to_string(mode.height) +
                ",\"fps\":" + std::to_string(mode.fps) + ",\"format\":\"" +
                JsonEscape(mode.format) + "\"}";
    }
    return text + "]";
}

}  // namespace

bool QueryCaptureNode(int fd, v4l2_capability& capability) {
    capability = v4l2_capability{};
    if (Sys().ioctl(fd, VIDIOC_QUERYCAP, &capability) != 0) return false;
    // capabilities covers the whole physical device, device_caps just this node. A camera's
    // metadata node would pass by the first, so the second is used whenever the driver says it is
    // filled in.
    const std::uint32_t caps = (capability.capabilities & V4L2_CAP_DEVICE_CAPS) != 0
                                   ? capability.device_caps
                                   : capability.capabilities;
    return (caps & V4L2_CAP_VIDEO_CAPTURE) != 0;
}

void AddFormatEntry(std::vector<V4l2FormatInfo>& modes, std::int32_t width, std::int32_t height,
                    std::int32_t fps, const std::string& format) {
    // Also drops driver sizes above the signed 32-bit range, which turn negative when the callers
    // convert them.
    if (width < 1 || height < 1) return;
    // Done before the duplicate check, so that a missing rate and a real 30 become one entry.
    if (fps < 1) fps = kDefaultFps;
    // Duplicates are expected: intervals of 1/30 s and 1001/30000 s both round to 30.
    const bool listed = std::any_of(modes.begin(), modes.end(), [&](const V4l2FormatInfo& mode) {
        return mode.width == width && mode.height == height && mode.fps == fps &&
               mode.format == format;
    });
    if (!listed) modes.push_back({width, height, fps, format});
}

void AddFrameIntervals(int fd, std::vector<V4l2FormatInfo>& modes, std::uint32_t pixelFormat,
                       const std::string& format, std::uint32_t width, std::uint32_t height) {
    const auto add = [&](std::int32_t fps) {
        AddFormatEntry(modes, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height),
                       fps, format);
    };
    for (std::uint32_t index = 0;; ++index) {
        v4l2_frmivalenum interval{};
        interval.index = index;
        interval.pixel_format = pixelFormat;
        interval.width = width;
        interval.height = height;
        if (Sys().ioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &interval) != 0) {
            // Refusal at index 0 means the driver names no intervals for this size, yet the size
            // still has to be listed. At a later index it only marks the end.
            if (index == 0) add(kDefaultFps);
            return;
        }
        if (interval.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
            add(IntervalRate(interval.discrete));
            continue;
        }
        // A range: the shortest interval is the highest rate.
        add(IntervalRate(interval.stepwise.min));
        // With intervals from 1/60 s to 1/5 s, the two entries are 60 and 5; rates in between are
        // not listed.
        add(IntervalRate(interval.stepwise.max));
        return;
    }
}

std::optional<std::string> cam_plugin_list_devices() {
    std::vector<V4l2DeviceInfo> devices;
    for (const VideoNode& node : VideoNodes()) {
        // Nodes that cannot be opened or do not capture video are left out quietly, so the result
        // is "[]" rather than nullopt when none remain.
        if (auto device = DescribeNode(node)) devices.push_back(std::move(*device));
    }
    // Directory order is arbitrary, hence the sort. Being stable, it keeps that order for names
    // with equal numbers, such as "video1" and "video01".
    std::stable_sort(
        devices.begin(), devices.end(),
        [](const V4l2DeviceInfo& a, const V4l2DeviceInfo& b) { return a.number < b.number; });
    return WriteDevices(devices);
}

std::optional<std::string> cam_plugin_list_formats(const char* device) {
    std::vector<V4l2FormatInfo> modes;
    {
        const ScopedNode node = OpenDeviceNode(DevicePathFromId(device), O_RDONLY | O_NONBLOCK);
        v4l2_capability capability{};
        // nullopt means the device could not be used; a capture device with neither supported
        // format gives "[]" instead.
        if (!node.isOpen() || !QueryCaptureNode(node.fd(), capability)) return std::nullopt;
        AddCaptureModes(node.fd(), modes);
    }

    // Largest and fastest first; at equal size and rate "MJPEG" before "UYVY".
    std::sort(modes.begin(), modes.end(), [](const V4l2FormatInfo& a, const V4l2FormatInfo& b) {
        // Swapping a and b sorts sizes and rates downwards while the format name sorts upwards.
        // Width decides first, so 1920x1080 at 5 precedes 1280x720 at 60. AddFormatEntry leaves no
        // two equal entries, so the order is fully determined.
        return std::tie(b.width, b.height, b.fps, a.format) <
               std::tie(a.width, a.height, a.fps, b.format);
    });
    return WriteModes(modes);
}

}  // namespace tw::devnode
