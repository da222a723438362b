#pragma once
// One camera context of the plug-in, as the host holds it between create and
// destroy.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "camera_control_options.h"
#include "plugin_host/plugin_api/cam_plugin_api.h"
#include "plugin_host/plugin_api/capture_state_cell.h"
#include "plugin_host/plugin_api/plugin_error_state.h"
#include "v4l2_access.h"

struct CamPluginCtx {
    // Null when closed or while the capture thread reconnects. Written by the
    // capture thread while running, otherwise only by open and close.
    std::unique_ptr<tw::devnode::V4l2Capture> capture;
    std::thread captureThread;
    // Set by start, cleared only by stop.
    std::atomic<bool> running{false};
    CamFrameCallback frameCallback = nullptr;
    void* callbackUser = nullptr;
    // As passed to open; 0 keeps the device's current size.
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t fps = 30;
    // The device number as text: "0" names /dev/video0.
    std::string deviceId;
    // "MJPEG" or "UYVY".
    std::string format;
    tw::CameraControlOptions controlOptions;
    tarnwatch::plugin::PluginErrorState errorState;
    // What get_capture_state reports to any host thread.
    tarnwatch::plugin::CaptureStateCell captureState;
};

namespace tw::devnode {

// Fills the context from open's arguments and opens the device.
bool cam_plugin_open(CamPluginCtx* ctx, const char* device, std::int32_t width, std::int32_t height,
                     std::int32_t fps, const char* options);
// (Re)opens the context's device: releases any capture first, then creates a
// streaming capture and applies the exposure and gain wishes. Used by open
// and by every reconnection attempt.
bool open_capture(CamPluginCtx* ctx);

// The capture thread's body; runs until stop clears `running`.
void RunCaptureThread(CamPluginCtx* ctx);

}  // namespace tw::devnode
