#include <chrono>
#include <climits>
#include <exception>
#include <string>

#include "plugin_context.h"
#include "plugin_host/plugin_api/capture_reason.h"
#include "plugin_host/plugin_api/plugin_log.h"
#include "plugin_host/plugin_api/reconnection_backoff.h"

namespace tw::devnode {
namespace {

using tarnwatch::plugin::FillReason;
using tarnwatch::plugin::plog;

// Waits and reads in a row that hand over nothing before the device counts
// as lost.
constexpr int kLossThreshold = 3;
constexpr time_t kWaitSeconds = 10;

struct CaptureCounters {
    ReconnectionBackoff schedule;
    int timeouts = 0;
    int failedReads = 0;
};

// Hands one driver buffer to the host without copying it. Frames are
// described with the size the driver settled on, which is the size of its
// buffers; a UYVY buffer too short for that size is skipped, since the host
// copies stride x height bytes.
void DeliverFrame(CamPluginCtx* ctx, bool mjpeg, const unsigned char* data, size_t bytesUsed) {
    const V4l2Capture& capture = *ctx->capture;
    const auto width = static_cast<std::int32_t>(capture.getWidth());
    const auto height = static_cast<std::int32_t>(capture.getHeight());
    if (bytesUsed == 0 || bytesUsed > INT32_MAX) return;
    if (mjpeg) {
        ctx->frameCallback(ctx->callbackUser, data, static_cast<std::int32_t>(bytesUsed), width,
                           height, FRAME_PIXEL_FORMAT_MJPEG);
        return;
    }
    const std::int32_t stride = width * 2;
    if (bytesUsed < static_cast<size_t>(stride) * static_cast<size_t>(height)) return;
    ctx->frameCallback(ctx->callbackUser, data, stride, width, height, FRAME_PIXEL_FORMAT_UYVY);
}

// One wait for the device and, when it is readable, one read. False when the
// device counts as lost, with the cause in *cause.
bool CaptureOnce(CamPluginCtx* ctx, CaptureCounters& counters, const FrameCallback& deliver,
                 std::string* cause) {
    timeval limit{kWaitSeconds, 0};
    const int readable = ctx->capture->isReadable(&limit);
    if (readable < 0) {
        *cause = tarnwatch::plugin::kReasonDeviceWaitFailed;
        return false;
    }
    if (readable == 0) {
        *cause = FillReason(tarnwatch::plugin::kReasonNoFrameFor,
                            {std::to_string(kLossThreshold * kWaitSeconds)});
        return ++counters.timeouts < kLossThreshold;
    }
    counters.timeouts = 0;
    const size_t bytes = ctx->capture->read(deliver);
    if (bytes != 0 && bytes != kIoFailed) {
        counters.failedReads = 0;
        return true;
    }
    *cause =
        FillReason(tarnwatch::plugin::kReasonReadsGaveNoFrame, {std::to_string(kLossThreshold)});
    return ++counters.failedReads < kLossThreshold;
}

// Releases the lost device and tries to get it back on the schedule. False
// when capture stopped meanwhile.
bool Reconnect(CamPluginCtx* ctx, CaptureCounters& counters, const std::string& cause) {
    ctx->capture.reset();
    const auto stillRunning = [ctx] { return ctx->running.load(); };
    std::string reason = cause;
    while (stillRunning()) {
        const std::chrono::seconds delay = counters.schedule.NextDelay();
        plog(2, "[cam_devnode] capture lost for /dev/video%s; reconnecting in %llds",
             ctx->deviceId.c_str(), static_cast<long long>(delay.count()));
        ctx->captureState.Set(CAM_CAPTURE_RECONNECTING,
                              FillReason(tarnwatch::plugin::kReasonNextAttempt,
                                         {reason, std::to_string(delay.count())}));
        if (!ReconnectionBackoff::WaitWhile(delay, stillRunning)) return false;
        ctx->captureState.Set(CAM_CAPTURE_RECONNECTING,
                              FillReason(tarnwatch::plugin::kReasonReopening, {reason}));
        if (open_capture(ctx)) {
            counters.schedule.Reset();
            counters.timeouts = 0;
            counters.failedReads = 0;
            plog(2, "[cam_devnode] reconnected /dev/video%s", ctx->deviceId.c_str());
            ctx->captureState.Set(CAM_CAPTURE_RUNNING);
            return true;
        }
        reason = FillReason(tarnwatch::plugin::kReasonDeviceOpenFailed, {ctx->deviceId});
    }
    return false;
}

}  // namespace

void RunCaptureThread(CamPluginCtx* ctx) {
    CaptureCounters counters;
    const bool mjpeg = ctx->format == "MJPEG";
    const FrameCallback deliver = [ctx, mjpeg](const unsigned char* data, size_t bytesUsed) {
        DeliverFrame(ctx, mjpeg, data, bytesUsed);
    };
    while (ctx->running) {
        // An exception (say, memory running out while reopening) must not end
        // the process; the next round reconnects on the schedule.
        try {
            std::string cause = tarnwatch::plugin::kReasonDeviceClosed;
            const bool captured = ctx->capture && CaptureOnce(ctx, counters, deliver, &cause);
            if (!captured && !Reconnect(ctx, counters, cause)) return;
        } catch (const std::exception& error) {
            plog(4, "[cam_devnode] capture error: %s", error.what());
        } catch (...) {
            plog(4, "[cam_devnode] capture error: unknown exception");
        }
    }
}

}  // namespace tw::devnode
