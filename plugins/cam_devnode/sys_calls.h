#pragma once
// Every kernel call the plug-in makes on device nodes goes through this table.
// It defaults to the C library; a test replaces it to stand in for a
// video-capture device, which most build machines do not have.

#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

namespace tw::devnode {

struct SysCalls {
    int (*open)(const char* path, int flags);
    int (*close)(int fd);
    int (*ioctl)(int fd, unsigned long request, void* arg);
    void* (*mmap)(void* address, size_t length, int protection, int flags, int fd, off_t offset);
    int (*munmap)(void* address, size_t length);
    int (*poll)(pollfd* fds, nfds_t count, int timeout_ms);
    int (*stat)(const char* path, struct stat* info);
    int (*fstat)(int fd, struct stat* info);
    ssize_t (*read)(int fd, void* buffer, size_t size);
    ssize_t (*write)(int fd, const void* data, size_t size);
    DIR* (*opendir)(const char* path);
    dirent* (*readdir)(DIR* directory);
    int (*closedir)(DIR* directory);
};

// The table in use. Replace it only while no device is open.
const SysCalls& Sys();
void SetSysCalls(const SysCalls& calls);
const SysCalls& LibcSysCalls();

}  // namespace tw::devnode
