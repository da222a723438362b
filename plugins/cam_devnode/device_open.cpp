/*
 * Stores the host's open arguments in the context and creates a memory-mapped streaming capture
 * from the stored fields alone, so a reopening needs no arguments. Exposure and gain come last
 * because they need the new capture's descriptor.
 */
#include <fcntl.h>

#include "camera_controls.h"
#include "device_node.h"
#include "plugin_context.h"
#include "plugin_host/plugin_api/plugin_log.h"

namespace tw::devnode {

using tarnwatch::plugin::plog;

bool cam_plugin_open(CamPluginCtx* ctx, const char* device, std::int32_t width, std::int32_t height,
                     std::int32_t fps, const char* options) {
    ctx->format = OptionsAskForMjpeg(options) ? "MJPEG" : "UYVY";
    ctx->width = width;
    ctx->height = height;
    // Rates of 0 and -5 both become 30, so the device code never receives the 0 that would skip
    // its rate request.
    ctx->fps = fps < 1 ? 30 : fps;
    ctx->deviceId = device ? device : "";
    ctx->controlOptions = ParseCameraControlOptions(options);
    return open_capture(ctx);
}

bool open_capture(CamPluginCtx* ctx) {
    // The old capture must give up its buffers and descriptor first: a V4L2 driver can answer
    // "busy" while another descriptor still holds the stream.
    ctx->capture.reset();
    const unsigned int pixelFormat =
        ctx->format == "MJPEG" ? V4L2_PIX_FMT_MJPEG : V4L2_PIX_FMT_UYVY;
    const std::string path = "/dev/video" + ctx->deviceId;
    // Only a device number names a node; any other text would let a
    // configuration reach arbitrary paths.
    if (IsAllDigits(ctx->deviceId)) {
        const V4L2DeviceParameters parameters(
            path.c_str(), pixelFormat, static_cast<unsigned int>(ctx->width),
            static_cast<unsigned int>(ctx->height), ctx->fps, IOTYPE_MMAP, 1, O_RDWR | O_NONBLOCK);
        ctx->capture = V4l2Capture::create(parameters);
    }
    if (!ctx->capture) {
        plog(2, "[cam_devnode] Failed to open %s", path.c_str());
        return false;
    }
    const int fd = ctx->capture->getFd();
    if (fd != -1) {
        ApplyExposure(fd, ctx->controlOptions);
        ApplyGain(fd, ctx->controlOptions);
    }
    return true;
}

}  // namespace tw::devnode
