#pragma once
// Streaming through driver buffers mapped into our memory: a frame is handed
// to the reader straight from the driver's buffer and given back right after.

#include <cstddef>

#include "v4l2_device.h"

namespace tw::devnode {

class V4l2MmapDevice : public V4l2Device {
  public:
    // Buffers requested from the driver, and the most we map when it grants more.
    static constexpr unsigned int kBufferCount = 10;

    V4l2MmapDevice(const V4L2DeviceParameters& parameters, v4l2_buf_type bufferType);

    bool init(unsigned int mandatoryCapabilities) override;
    size_t writeInternal(const unsigned char* data, size_t size) override;
    bool startPartialWrite() override;
    size_t writePartialInternal(const unsigned char* data, size_t size) override;
    bool endPartialWrite() override;
    size_t readInternal(unsigned char* buffer, size_t size) override;
    size_t readInternal(const FrameCallback& callback) override;
    ~V4l2MmapDevice() override;
    bool isReady() override;
    bool start() override;
    bool stop() override;

    unsigned int getBufferCount() const { return bufferCount_; }

  private:
    struct MappedBuffer {
        unsigned char* start = nullptr;
        size_t length = 0;
    };

    // Dequeues one filled (capture) or free (output) buffer; false after
    // reporting the failure.
    bool dequeue(v4l2_buffer& buffer);
    bool enqueue(v4l2_buffer& buffer);

    unsigned int bufferCount_ = 0;
    MappedBuffer buffers_[kBufferCount];
};

}  // namespace tw::devnode
