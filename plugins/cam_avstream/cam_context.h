// The camera context of the FFmpeg camera plug-in: the open source, its
// decoder and scaler and the capture thread, with the flags and error text the
// host reads through the plug-in table.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "plugin_host/plugin_api/cam_plugin_api.h"
#include "plugin_host/plugin_api/plugin_error_state.h"
#include "plugins/avstream_common/scaler_colour.h"

struct AVBufferRef;
struct AVCodecContext;
struct AVFormatContext;
struct SwsContext;

// One camera context: a network stream or video file, its decoder and the
// capture thread that feeds the host. Closed when `format` is null.
struct CamPluginCtx {
    AVFormatContext* format = nullptr;
    AVCodecContext* decoder = nullptr;
    SwsContext* scaler = nullptr;
    int video_stream_index = -1;
    AVBufferRef* hw_device = nullptr;
    // AVPixelFormat in which the hardware decoder delivers pictures; -1 when
    // decoding in software.
    int hw_pixel_format = -1;
    std::thread capture_thread;
    std::atomic<bool> running{false};
    std::atomic<bool> stop_requested{false};
    // Absolute time (av_gettime_relative, microseconds) after which a
    // blocking FFmpeg call is aborted; 0 means none. Atomic because FFmpeg
    // may run the interrupt test on threads of its own (the "async"
    // protocol does).
    std::atomic<std::int64_t> deadline{0};
    CamFrameCallback frame_callback = nullptr;
    void* callback_user = nullptr;
    std::string source;
    int requested_width = 0;
    int requested_height = 0;
    int requested_fps = 30;
    // What the scaler was last told about colours; belongs with `scaler`.
    tw::avstream::AppliedColourDetails applied_colour;
    tarnwatch::plugin::PluginErrorState error_state;
};
