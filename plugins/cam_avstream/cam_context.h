// The camera context of the FFmpeg camera plug-in: the open source, its
// decoder and scaler and the capture thread, with the flags, the capture
// state and the error text the host reads through the plug-in table.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "plugin_host/plugin_api/cam_plugin_api.h"
#include "plugin_host/plugin_api/capture_state_cell.h"
#include "plugin_host/plugin_api/plugin_error_state.h"
#include "plugins/avstream_common/scaler_colour.h"

struct AVBufferRef;
struct AVCodecContext;
struct AVFormatContext;
struct AVIOContext;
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
    // The span of the deadline last armed, and of the last deadline that
    // aborted a call (0 once a stop or an interrupted open aborted one
    // since): FFmpeg reports either abort as the same error, which a
    // failure caused by the silence of the source should not read as.
    std::atomic<long long> deadline_span_us{0};
    mutable std::atomic<long long> silence_us{0};
    // `opening` is set while open runs. interrupt_open sets
    // `open_interrupted` at any time, also before the open it means has
    // begun; the next open's end or a close clears it. While both are set,
    // the interrupt test aborts whatever the opening waits for; capture never
    // reads the request, so one left over cannot end it.
    std::atomic<bool> opening{false};
    std::atomic<bool> open_interrupted{false};
    // A file scan's cancel flag, looked at by the interrupt test; null for a
    // camera.
    const volatile std::int32_t* scan_cancel = nullptr;
    // A named pipe or device, read through `local_io` over `local_fd` (opened
    // without blocking, so that a pipe without a writer cannot hang open);
    // -1 and null for every other source.
    int local_fd = -1;
    AVIOContext* local_io = nullptr;
    // Bytes came from `local_fd` since it was opened: an empty read is then
    // the writer's end, not a writer yet to come.
    bool local_data_seen = false;
    CamFrameCallback frame_callback = nullptr;
    void* callback_user = nullptr;
    // The host's lender for the grey pictures of file scans; `lend` is null
    // while the host lends nothing.
    CamPictureLender picture_lender{};
    std::string source;
    int requested_width = 0;
    int requested_height = 0;
    int requested_fps = 30;
    // What the scaler was last told about colours; belongs with `scaler`.
    tw::avstream::AppliedColourDetails applied_colour;
    tarnwatch::plugin::PluginErrorState error_state;
    // What get_capture_state reports to any host thread.
    tarnwatch::plugin::CaptureStateCell capture_state;
};
