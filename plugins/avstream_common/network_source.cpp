/*
 * Sorts a source string into network, local stream or regular file. The network prefixes are
 * tested first, so such a URL never reaches the file system; what remains is reduced to a local
 * path and looked up with stat.
 */
#include "network_source.h"

#include <sys/stat.h>

#include <array>

namespace tw::avstream {

namespace {

constexpr std::array<std::string_view, 9> kNetworkPrefixes = {"rtsp://", "rtsps://", "rtmp://",
                                                              "http://", "https://", "udp://",
                                                              "tcp://",  "rtp://",   "srt://"};

// A URL scheme as FFmpeg reads one: letters, digits, '+', '-' or '.' before
// the first ':', beginning with a letter.
bool HasScheme(std::string_view source) {
    const std::size_t colon = source.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    // The first character has a stricter rule than the rest, so "/tmp/a:b" has no scheme and stays
    // a path.
    if (!letter(source[0])) return false;
    for (std::size_t i = 1; i < colon; ++i) {
        const char c = source[i];
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

}  // namespace

bool IsNetworkSource(std::string_view source) {
    for (const std::string_view prefix : kNetworkPrefixes) {
        if (source.starts_with(prefix)) return true;
    }
    return false;
}

std::string LocalPathOf(std::string_view source) {
    if (source.starts_with("file://")) return std::string(source.substr(7));
    if (source.starts_with("file:")) return std::string(source.substr(5));
    if (HasScheme(source)) return {};
    return std::string(source);
}

SourceKind ClassifySource(const std::string& source) {
    if (IsNetworkSource(source)) return SourceKind::kNetwork;
    const std::string path = LocalPathOf(source);
    struct stat info {};
    // An empty path means a URL of another scheme and skips stat. A folder exists but is not
    // regular, so it falls through to kLocalStream.
    if (path.empty() || ::stat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode))
        return SourceKind::kFile;
    return SourceKind::kLocalStream;
}

bool IsLocalNonFile(const std::string& source) {
    return ClassifySource(source) == SourceKind::kLocalStream;
}

}  // namespace tw::avstream
