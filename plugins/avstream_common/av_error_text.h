// FFmpeg error codes as text, for the plug-ins' error messages and logs.
#pragma once

#include <cstddef>
#include <string>

extern "C" {
#include <libavutil/error.h>
}

namespace tw::avstream {

// FFmpeg's message for an error code, formatted into a buffer of
// `BufferBytes` bytes (longer messages are cut).
template <std::size_t BufferBytes>
std::string AvErrorText(int code) {
    char text[BufferBytes] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

}  // namespace tw::avstream
