/*
 * Each transfer is one system call on fd_ with the caller's own buffer; a short count is returned,
 * not retried.
 */
#include "v4l2_read_write_device.h"

#include "sys_calls.h"

namespace tw::devnode {

size_t V4l2ReadWriteDevice::writeInternal(const unsigned char* data, size_t size) {
    return static_cast<size_t>(Sys().write(fd_, data, size));
}

size_t V4l2ReadWriteDevice::readInternal(unsigned char* buffer, size_t size) {
    return static_cast<size_t>(Sys().read(fd_, buffer, size));
}

}  // namespace tw::devnode
