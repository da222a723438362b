#pragma once
// Turning device texts into device-node paths, and opening nodes safely.

#include <string>
#include <string_view>

namespace tw::devnode {

bool IsAllDigits(std::string_view text);

// "/dev/videoN" for the device texts "N", "videoN" and "/dev/videoN" (N one or
// more decimal digits). Any other text, including null and empty, gives the
// empty path: a text from a configuration or a page must not reach other
// files.
std::string DevicePathFromId(const char* id);

// A node opened for a short query; closed when it goes out of scope.
class ScopedNode {
  public:
    explicit ScopedNode(int fd) : fd_(fd) {}
    ~ScopedNode();
    ScopedNode(const ScopedNode&) = delete;
    ScopedNode& operator=(const ScopedNode&) = delete;

    int fd() const { return fd_; }
    bool isOpen() const { return fd_ >= 0; }

  private:
    int fd_;
};

// Opens the path with the flags only when it is a character device, so that
// no ioctl is ever sent to another kind of file; closed (fd -1) otherwise.
ScopedNode OpenDeviceNode(const std::string& path, int flags);

}  // namespace tw::devnode
