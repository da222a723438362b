// Network sources of the FFmpeg plug-ins and the deadlines that bound their
// blocking I/O. Files are read without deadlines; a stalled server or a
// dropped connection would otherwise block a read for good. Deadlines are
// microseconds of FFmpeg's monotonic clock (av_gettime_relative).
#pragma once

#include <string>
#include <string_view>

namespace tw::avstream {

inline constexpr long long kOpenInputDeadlineUs = 8'000'000;
inline constexpr long long kStreamInfoDeadlineUs = 5'000'000;
inline constexpr long long kFirstFrameDeadlineUs = 5'000'000;
inline constexpr long long kPacketReadDeadlineUs = 2'000'000;

// True for sources that begin with a network scheme ("rtsp://", "rtsps://",
// "rtmp://", "http://", "https://"; case-sensitive). Everything else is a
// file.
bool IsNetworkSource(std::string_view source);

// True for a local path that names something other than a regular file (a
// FIFO, whose open blocks until a writer comes; a device, which may never
// end; a folder). Readers of recorded clips refuse those.
bool IsLocalNonFile(const std::string& source);

}  // namespace tw::avstream
