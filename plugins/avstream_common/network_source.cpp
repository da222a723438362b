#include "network_source.h"

#include <sys/stat.h>

#include <array>

namespace tw::avstream {

namespace {

constexpr std::array<std::string_view, 5> kNetworkPrefixes = {"rtsp://", "rtsps://", "rtmp://",
                                                              "http://", "https://"};

}  // namespace

bool IsNetworkSource(std::string_view source) {
    for (const std::string_view prefix : kNetworkPrefixes) {
        if (source.starts_with(prefix)) return true;
    }
    return false;
}

bool IsLocalNonFile(const std::string& source) {
    struct stat info {};
    return !IsNetworkSource(source) && ::stat(source.c_str(), &info) == 0 && !S_ISREG(info.st_mode);
}

}  // namespace tw::avstream
