#pragma once
// The device, format and control listings: compact JSON texts that the host's
// camera pages parse. No value means "no text" (the listing failed).

#include <linux/videodev2.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tw::devnode {

struct V4l2DeviceInfo {
    std::int32_t number = 0;
    std::string id;
    std::string name;
};

struct V4l2FormatInfo {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t fps = 0;
    std::string format;
};

// The node's capabilities when it captures video, judged by its own device
// capabilities where the driver reports them (so metadata nodes drop out).
bool QueryCaptureNode(int fd, v4l2_capability& capability);

// Adds one mode unless it is empty or already listed; a rate below 1 is
// listed as 30.
void AddFormatEntry(std::vector<V4l2FormatInfo>& modes, std::int32_t width, std::int32_t height,
                    std::int32_t fps, const std::string& format);
// Adds the modes of one frame size, one per rate the driver offers for it.
void AddFrameIntervals(int fd, std::vector<V4l2FormatInfo>& modes, std::uint32_t pixelFormat,
                       const std::string& format, std::uint32_t width, std::uint32_t height);

std::optional<std::string> cam_plugin_list_devices();
std::optional<std::string> cam_plugin_list_formats(const char* device);
std::optional<std::string> cam_plugin_list_controls(const char* device);

}  // namespace tw::devnode
