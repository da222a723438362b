#pragma once
// One V4L2 device node: what to open and how, and the format and frame-rate
// negotiation shared by the streaming and the read/write devices.

#include <linux/videodev2.h>

#include <cstddef>
#include <functional>
#include <list>
#include <string>

namespace tw::devnode {

enum V4l2IoType { IOTYPE_READWRITE = 0, IOTYPE_MMAP = 1 };

struct V4L2DeviceParameters {
    // A zero format leaves the wanted-format list empty: the device's current
    // format is then used.
    V4L2DeviceParameters(const char* deviceName, unsigned int format, unsigned int width,
                         unsigned int height, int fps, V4l2IoType ioType, int verbosity,
                         int openFlags);

    std::string deviceName;
    std::list<unsigned int> formats;
    unsigned int width;
    unsigned int height;
    int fps;
    V4l2IoType ioType;
    int verbosity;
    int openFlags;
};

// Bytes of one frame as the driver filled them; valid only during the call.
using FrameCallback = std::function<void(const unsigned char* data, size_t bytesUsed)>;

// Byte counts returned by the read and write operations; all ones means the
// operation failed or is not possible for the device.
inline constexpr size_t kIoFailed = static_cast<size_t>(-1);

class V4l2Device {
  public:
    V4l2Device(const V4L2DeviceParameters& parameters, v4l2_buf_type bufferType);
    V4l2Device(const V4l2Device&) = delete;
    V4l2Device& operator=(const V4l2Device&) = delete;

    virtual bool init(unsigned int mandatoryCapabilities);
    virtual size_t writeInternal(const unsigned char* data, size_t size);
    virtual bool startPartialWrite();
    virtual size_t writePartialInternal(const unsigned char* data, size_t size);
    virtual bool endPartialWrite();
    virtual size_t readInternal(unsigned char* buffer, size_t size);
    virtual size_t readInternal(const FrameCallback& callback);
    virtual ~V4l2Device();
    virtual bool isReady();
    virtual bool start();
    virtual bool stop();

    void close();
    bool queryFormat();
    static int checkCapabilities(int fd, unsigned int mandatoryCapabilities);
    static std::string fourcc(unsigned int format);
    static unsigned int fourcc(const char* text);

    int getFd() const { return fd_; }
    v4l2_buf_type getBufferType() const { return bufferType_; }
    int getBufferSize() const { return bufferSize_; }
    unsigned int getFormat() const { return format_; }
    unsigned int getWidth() const { return width_; }
    unsigned int getHeight() const { return height_; }

  protected:
    V4L2DeviceParameters parameters_;
    int fd_ = -1;
    v4l2_buf_type bufferType_;
    int bufferSize_ = 0;
    unsigned int format_ = 0;
    unsigned int width_ = 0;
    unsigned int height_ = 0;
    v4l2_buffer partialWriteBuffer_{};
    bool partialWriteInProgress_ = false;

  private:
    bool initdevice(const char* path, unsigned int mandatoryCapabilities);
    bool configureFormat();
    bool configureFormat(unsigned int format, unsigned int width, unsigned int height);
    void configureParam();
    void recordFormat(const v4l2_format& format);
};

}  // namespace tw::devnode
