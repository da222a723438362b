// The kinds of source the FFmpeg plug-ins read and the deadlines that bound
// their blocking I/O. Opening any source has a deadline, since a network
// server, a UDP port without a sender or a pipe without a writer may never
// answer; reads of a network source have one too, so that a stalled stream
// turns into a reconnection. Deadlines are microseconds of FFmpeg's
// monotonic clock (av_gettime_relative).
#pragma once

#include <string>
#include <string_view>

namespace tw::avstream {

inline constexpr long long kOpenInputDeadlineUs = 8'000'000;
inline constexpr long long kStreamInfoDeadlineUs = 5'000'000;
inline constexpr long long kFirstFrameDeadlineUs = 5'000'000;
inline constexpr long long kPacketReadDeadlineUs = 2'000'000;

// How a source is read.
enum class SourceKind {
    kFile,         // a regular file, or anything FFmpeg opens by a protocol of its own
    kLocalStream,  // a local path that is not a regular file: a named pipe, a device
    kNetwork,      // a network URL: deadlines on every read, reconnection after a loss
};

// True for sources that begin with a network scheme ("rtsp://", "rtsps://",
// "rtmp://", "http://", "https://", "udp://", "tcp://", "rtp://", "srt://";
// case-sensitive). Everything else is a file.
bool IsNetworkSource(std::string_view source);

// The local path a source names: the source itself when it has no URL
// scheme, the rest after "file:" (or "file://"); empty for any other URL.
std::string LocalPathOf(std::string_view source);

// The source's kind; a local path is looked at in the file system (a path
// that does not exist counts as a file, whose opening then fails at once).
SourceKind ClassifySource(const std::string& source);

// True for a local path that names something other than a regular file (a
// FIFO, whose open blocks until a writer comes; a device, which may never
// end; a folder). Readers of recorded clips refuse those.
bool IsLocalNonFile(const std::string& source);

}  // namespace tw::avstream
