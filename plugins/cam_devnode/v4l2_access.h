#pragma once
// Owners of one device: a capture (frames in) or an output (frames out). The
// device is open, and for streaming already running, from creation to deletion.

#include <poll.h>
#include <sys/time.h>

#include <memory>

#include "v4l2_device.h"

namespace tw::devnode {

class V4l2Access {
  public:
    explicit V4l2Access(std::unique_ptr<V4l2Device> device);
    virtual ~V4l2Access();
    V4l2Access(const V4l2Access&) = delete;
    V4l2Access& operator=(const V4l2Access&) = delete;

    bool isReady() { return device_->isReady(); }
    int getFd() const { return device_->getFd(); }
    int getBufferSize() const { return device_->getBufferSize(); }
    unsigned int getFormat() const { return device_->getFormat(); }
    unsigned int getWidth() const { return device_->getWidth(); }
    unsigned int getHeight() const { return device_->getHeight(); }

  protected:
    // Waits for the events on the descriptor; positive when they came, 0 on
    // timeout, negative on error. A null timeout waits without limit.
    int waitFor(short events, const timeval* timeout);

    std::unique_ptr<V4l2Device> device_;
};

class V4l2Capture : public V4l2Access {
  public:
    // Null when the device cannot be opened, lacks the capabilities, refuses
    // the format or cannot stream.
    static std::unique_ptr<V4l2Capture> create(const V4L2DeviceParameters& parameters);

    int isReadable(const timeval* timeout) { return waitFor(POLLIN, timeout); }
    size_t read(unsigned char* buffer, size_t size) { return device_->readInternal(buffer, size); }
    size_t read(const FrameCallback& callback) { return device_->readInternal(callback); }

  private:
    using V4l2Access::V4l2Access;
};

class V4l2Output : public V4l2Access {
  public:
    static std::unique_ptr<V4l2Output> create(const V4L2DeviceParameters& parameters);

    int isWritable(const timeval* timeout) { return waitFor(POLLOUT, timeout); }
    size_t write(const unsigned char* data, size_t size) {
        return device_->writeInternal(data, size);
    }
    bool startPartialWrite() { return device_->startPartialWrite(); }
    size_t writePartial(const unsigned char* data, size_t size) {
        return device_->writePartialInternal(data, size);
    }
    bool endPartialWrite() { return device_->endPartialWrite(); }

  private:
    using V4l2Access::V4l2Access;
};

}  // namespace tw::devnode
