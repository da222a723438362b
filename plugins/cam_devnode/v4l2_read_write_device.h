#pragma once
// Frames moved with plain read and write calls on the device node.

#include "v4l2_device.h"

namespace tw::devnode {

class V4l2ReadWriteDevice : public V4l2Device {
  public:
    using V4l2Device::readInternal;
    using V4l2Device::V4l2Device;

    size_t writeInternal(const unsigned char* data, size_t size) override;
    size_t readInternal(unsigned char* buffer, size_t size) override;
};

}  // namespace tw::devnode
