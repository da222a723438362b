/*
 * Holds the function table through which device code reaches the system, filled at first from the
 * C library. The active table is a separate copy, so the library table remains available for
 * restoring it. Replacement is a plain assignment without a lock.
 */
#include "sys_calls.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace tw::devnode {
namespace {

// The C library declares open and ioctl as variadic, so their addresses do not match the table's
// fixed signatures.
int LibcOpen(const char* path, int flags) {
    return ::open(path, flags);
}
int LibcIoctl(int fd, unsigned long request, void* arg) {
    return ::ioctl(fd, request, arg);
}
int LibcStat(const char* path, struct stat* info) {
    return ::stat(path, info);
}
int LibcFstat(int fd, struct stat* info) {
    return ::fstat(fd, info);
}

const SysCalls kLibc{.open = LibcOpen,
                     .close = ::close,
                     .ioctl = LibcIoctl,
                     .mmap = ::mmap,
                     .munmap = ::munmap,
                     .poll = ::poll,
                     .stat = LibcStat,
                     .fstat = LibcFstat,
                     .read = ::read,
                     .write = ::write,
                     .opendir = ::opendir,
                     .readdir = ::readdir,
                     .closedir = ::closedir};

// Must stay below kLibc: initialisation within a file follows the order of definition.
SysCalls g_sys = kLibc;

}  // namespace

const SysCalls& Sys() {
    return g_sys;
}
void SetSysCalls(const SysCalls& calls) {
    g_sys = calls;
}
const SysCalls& LibcSysCalls() {
    return kLibc;
}

}  // namespace tw::devnode
