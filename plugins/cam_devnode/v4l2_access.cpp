/*
 * Builds the streaming or read/write device that the parameters ask for and hands it, already
 * initialised, to the capture or output that owns it. Both factories share one path and differ in
 * buffer type and direction capability; an unknown I/O type or a failed init ends as null.
 */
#include "v4l2_access.h"

#include <algorithm>
#include <climits>

#include "sys_calls.h"
#include "v4l2_mmap_device.h"
#include "v4l2_read_write_device.h"

namespace tw::devnode {
namespace {

std::unique_ptr<V4l2Device> MakeDevice(const V4L2DeviceParameters& parameters,
                                       v4l2_buf_type bufferType, unsigned int directionCapability) {
    std::unique_ptr<V4l2Device> device;
    // Init demands the direction bit and the I/O method's bit together: a mapped capture needs
    // both video capture and streaming.
    unsigned int mandatory = directionCapability;
    switch (parameters.ioType) {
        case IOTYPE_MMAP:
            device = std::make_unique<V4l2MmapDevice>(parameters, bufferType);
            mandatory |= V4L2_CAP_STREAMING;
            break;
        case IOTYPE_READWRITE:
            device = std::make_unique<V4l2ReadWriteDevice>(parameters, bufferType);
            mandatory |= V4L2_CAP_READWRITE;
            break;
        default:
            return nullptr;
    }
    if (!device->init(mandatory)) return nullptr;
    return device;
}

// Microseconds round up so that a tiny wait does not become 0: 1 µs gives (1 + 999) / 1000 = 1 ms,
// and 2 s plus 500 µs gives 2001 ms. The cap keeps a huge wait from turning negative, which poll
// takes as no limit.
int TimeoutMilliseconds(const timeval* timeout) {
    if (timeout == nullptr) return -1;
    const long long milliseconds =
        static_cast<long long>(timeout->tv_sec) * 1000 + (timeout->tv_usec + 999) / 1000;
    return static_cast<int>(std::min<long long>(milliseconds, INT_MAX));
}

}  // namespace

V4l2Access::V4l2Access(std::unique_ptr<V4l2Device> device) : device_(std::move(device)) {}
V4l2Access::~V4l2Access() = default;

// poll rather than select: select cannot watch descriptors of 1024 and up.
int V4l2Access::waitFor(short events, const timeval* timeout) {
    pollfd watched{device_->getFd(), events, 0};
    const int result = Sys().poll(&watched, 1, TimeoutMilliseconds(timeout));
    // poll reports an invalid descriptor as a positive result, which callers would otherwise take
    // for readiness.
    if (result > 0 && (watched.revents & POLLNVAL) != 0) return -1;
    return result;
}

std::unique_ptr<V4l2Capture> V4l2Capture::create(const V4L2DeviceParameters& parameters) {
    auto device = MakeDevice(parameters, V4L2_BUF_TYPE_VIDEO_CAPTURE, V4L2_CAP_VIDEO_CAPTURE);
    if (!device) return nullptr;
    return std::unique_ptr<V4l2Capture>(new V4l2Capture(std::move(device)));
}

std::unique_ptr<V4l2Output> V4l2Output::create(const V4L2DeviceParameters& parameters) {
    auto device = MakeDevice(parameters, V4L2_BUF_TYPE_VIDEO_OUTPUT, V4L2_CAP_VIDEO_OUTPUT);
    if (!device) return nullptr;
    return std::unique_ptr<V4l2Output>(new V4l2Output(std::move(device)));
}

}  // namespace tw::devnode
