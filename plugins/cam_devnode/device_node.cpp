/*
 * Reduces a device text to its digits, rebuilds the node path from them and opens that path in an
 * owner that closes the descriptor on scope exit. A rejected text becomes an empty path, which
 * yields a closed node without any system call.
 */
#include "device_node.h"

#include <sys/stat.h>

#include <algorithm>

#include "sys_calls.h"

namespace tw::devnode {

bool IsAllDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string DevicePathFromId(const char* id) {
    if (id == nullptr) return {};
    std::string_view number(id);
    // At most one prefix is removed: "video2" leaves "2", while "videovideo2" leaves "video2" and
    // is rejected.
    for (std::string_view prefix : {"/dev/video", "video"}) {
        if (number.starts_with(prefix)) {
            number.remove_prefix(prefix.size());
            break;
        }
    }
    if (!IsAllDigits(number)) return {};
    return "/dev/video" + std::string(number);
}

ScopedNode::~ScopedNode() {
    if (fd_ >= 0) Sys().close(fd_);
}

ScopedNode OpenDeviceNode(const std::string& path, int flags) {
    if (path.empty()) return ScopedNode(-1);
    const int fd = Sys().open(path.c_str(), flags);
    if (fd < 0) return ScopedNode(-1);
    struct stat info {};
    // Checking the open descriptor judges the very file that was opened, even if the path has
    // changed since.
    if (Sys().fstat(fd, &info) != 0 || !S_ISCHR(info.st_mode)) {
        Sys().close(fd);
        return ScopedNode(-1);
    }
    return ScopedNode(fd);
}

}  // namespace tw::devnode
