// The context of the FFmpeg video-reader plug-in: the open file, its decoder
// and the buffer of the last picture handed to the host.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "plugins/avstream_common/cut_file.h"
#include "plugins/avstream_common/frame_rate.h"
#include "plugins/avstream_common/scaler_colour.h"

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

// One open video file being read picture by picture. Closed when `format` is
// null.
struct VReaderPluginCtx {
    AVFormatContext* format = nullptr;
    AVCodecContext* decoder = nullptr;
    SwsContext* scaler = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    int video_stream_index = -1;
    int width = 0;
    int height = 0;
    double fps = tw::avstream::kFallbackFps;
    // The decoder has no more pictures to give, or will have none once drained.
    bool end_reached = false;
    bool flush_sent = false;
    std::int64_t pictures_delivered = 0;
    // The video packets read so far, against the frames the stream states.
    tw::avstream::CutFileWatch cut_watch;
    // Why the file ended early, once its end showed it cut: told as a failed
    // read after the pictures it did hold.
    std::string cut_reason;
    // A network source: its blocking reads run under deadlines.
    bool network = false;
    // Time (av_gettime_relative, microseconds) after which FFmpeg's pending
    // I/O is aborted; 0 for none. FFmpeg may ask from threads of its own.
    std::atomic<std::int64_t> deadline{0};
    // The RGB24 picture handed to the host: height × stride bytes.
    std::vector<std::uint8_t> picture;
    int stride = 0;
    std::string error_text;
    std::int32_t last_status = 0;
    // What the scaler was last told about colours; belongs with `scaler`.
    tw::avstream::AppliedColourDetails applied_colour;
};
