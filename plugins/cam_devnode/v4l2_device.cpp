/*
 * Opens a V4L2 node, checks its capabilities, settles pixel format and size with the driver and
 * requests a frame rate. The outcome is kept in the descriptor, format, size and buffer-size
 * fields, so the getters describe the device only after a successful init. The transfer, start and
 * stop methods are defaults for derived devices to override: transfers fail, while start and stop
 * succeed without doing anything.
 */
#include "v4l2_device.h"

#include "sys_calls.h"

namespace tw::devnode {

V4L2DeviceParameters::V4L2DeviceParameters(const char* deviceName, unsigned int format,
                                           unsigned int width, unsigned int height, int fps,
                                           V4l2IoType ioType, int verbosity, int openFlags)
    : deviceName(deviceName ? deviceName : ""),
      width(width),
      height(height),
      fps(fps),
      ioType(ioType),
      verbosity(verbosity),
      openFlags(openFlags) {
    if (format != 0) formats.push_back(format);
}

V4l2Device::V4l2Device(const V4L2DeviceParameters& parameters, v4l2_buf_type bufferType)
    : parameters_(parameters), bufferType_(bufferType) {}

// Only the descriptor is released here. A derived device must end its streaming in its own
// destructor, which runs earlier.
V4l2Device::~V4l2Device() {
    close();
}

void V4l2Device::close() {
    if (fd_ != -1) Sys().close(fd_);
    // Resetting to -1 makes a repeated close do nothing; a derived destructor may already have
    // called it.
    fd_ = -1;
}

// Only character devices are opened: a wrong path must never create, truncate
// or otherwise touch a regular file.
bool V4l2Device::init(unsigned int mandatoryCapabilities) {
    struct stat info {};
    const char* path = parameters_.deviceName.c_str();
    if (Sys().stat(path, &info) == 0 && S_ISCHR(info.st_mode)) {
        return initdevice(path, mandatoryCapabilities);
    }
    fd_ = -1;
    return false;
}

bool V4l2Device::initdevice(const char* path, unsigned int mandatoryCapabilities) {
    fd_ = Sys().open(path, parameters_.openFlags);
    if (fd_ < 0) {
        // Other methods compare with -1 exactly, so every negative result is stored as that value.
        fd_ = -1;
        return false;
    }
    if (checkCapabilities(fd_, mandatoryCapabilities) != 0 || !configureFormat()) {
        close();
        return false;
    }
    // A rate of 0 leaves the driver's timing alone. The request's result is not checked, so a
    // device without rate control still opens.
    if (parameters_.fps != 0) configureParam();
    return true;
}

int V4l2Device::checkCapabilities(int fd, unsigned int mandatoryCapabilities) {
    v4l2_capability capability{};
    if (Sys().ioctl(fd, VIDIOC_QUERYCAP, &capability) != 0) return -1;
    // Every mandatory bit must be set; a device with capture but no streaming fails a request for
    // both.
    return (capability.capabilities & mandatoryCapabilities) == mandatoryCapabilities ? 0 : -1;
}

void V4l2Device::recordFormat(const v4l2_format& format) {
    format_ = format.fmt.pix.pixelformat;
    width_ = format.fmt.pix.width;
    height_ = format.fmt.pix.height;
    bufferSize_ = static_cast<int>(format.fmt.pix.sizeimage);
}

bool V4l2Device::queryFormat() {
    v4l2_format format{};
    format.type = bufferType_;
    if (Sys().ioctl(fd_, VIDIOC_G_FMT, &format) != 0) return false;
    recordFormat(format);
    return true;
}

bool V4l2Device::configureFormat() {
    // Records the current settings, which replace whatever the parameters leave at 0. If this
    // fails and no format was requested, the list stays empty and the setup fails.
    queryFormat();
    std::list<unsigned int> wanted = parameters_.formats;
    if (wanted.empty() && format_ != 0) wanted.push_back(format_);
    if (wanted.empty()) return false;

    // Each dimension falls back separately: asking for 1280 by 0 on a device set to 640 by 480
    // requests 1280 by 480.
    const unsigned int width = parameters_.width != 0 ? parameters_.width : width_;
    const unsigned int height = parameters_.height != 0 ? parameters_.height : height_;
    bool configured = false;
    // List order is preference order; the first format the driver accepts ends the search.
    for (unsigned int format : wanted) {
        if (configureFormat(format, width, height)) {
            configured = true;
            break;
        }
    }
    if (!configured) return false;
    // The image size S_FMT answers is not trusted; read the format back.
    queryFormat();
    return true;
}

bool V4l2Device::configureFormat(unsigned int format, unsigned int width, unsigned int height) {
    v4l2_format wanted{};
    wanted.type = bufferType_;
    // Starting from the current settings keeps the fields not changed below at values the driver
    // itself reported.
    if (Sys().ioctl(fd_, VIDIOC_G_FMT, &wanted) != 0) return false;
    if (width != 0) wanted.fmt.pix.width = width;
    if (height != 0) wanted.fmt.pix.height = height;
    if (format != 0) wanted.fmt.pix.pixelformat = format;
    if (Sys().ioctl(fd_, VIDIOC_S_FMT, &wanted) != 0) return false;
    // The driver may report success yet substitute another pixel format. That counts as a refusal,
    // since the frames would not be in the format asked for.
    if (wanted.fmt.pix.pixelformat != format) return false;
    // The driver may settle on another size; its answer is the size we have.
    recordFormat(wanted);
    return true;
}

// The driver may pick another rate; that is accepted as it is.
void V4l2Device::configureParam() {
    v4l2_streamparm parameter{};
    parameter.type = bufferType_;
    v4l2_fract& timePerFrame = bufferType_ == V4L2_BUF_TYPE_VIDEO_OUTPUT
                                   ? parameter.parm.output.timeperframe
                                   : parameter.parm.capture.timeperframe;
    // The field is a frame's duration, not its rate: 30 frames per second is written as 1/30 of a
    // second.
    timePerFrame.numerator = 1;
    timePerFrame.denominator = static_cast<unsigned int>(parameters_.fps);
    Sys().ioctl(fd_, VIDIOC_S_PARM, &parameter);
}

size_t V4l2Device::writeInternal(const unsigned char*, size_t) {
    return kIoFailed;
}
bool V4l2Device::startPartialWrite() {
    return false;
}
size_t V4l2Device::writePartialInternal(const unsigned char*, size_t) {
    return kIoFailed;
}
bool V4l2Device::endPartialWrite() {
    return false;
}
size_t V4l2Device::readInternal(unsigned char*, size_t) {
    return kIoFailed;
}
size_t V4l2Device::readInternal(const FrameCallback&) {
    return kIoFailed;
}
bool V4l2Device::isReady() {
    return fd_ != -1;
}
bool V4l2Device::start() {
    return true;
}
bool V4l2Device::stop() {
    return true;
}

// The lowest byte is the first letter: 0x47504A4D yields 4D, 4A, 50, 47, which is "MJPG". A zero
// byte ends the text, so format 0 gives an empty string.
std::string V4l2Device::fourcc(unsigned int format) {
    std::string text;
    for (int shift = 0; shift < 32; shift += 8) {
        const char letter = static_cast<char>((format >> shift) & 0xFF);
        if (letter == '\0') break;
        text.push_back(letter);
    }
    return text;
}

// Packs up to four characters, first one lowest, and ignores the rest: "Y8" gives 0x59 | 0x38 << 8
// = 0x3859. The unsigned char cast stops a negative char from setting the higher bytes.
unsigned int V4l2Device::fourcc(const char* text) {
    if (text == nullptr) return 0;
    unsigned int format = 0;
    for (int i = 0; i < 4 && text[i] != '\0'; ++i) {
        format |= static_cast<unsigned int>(static_cast<unsigned char>(text[i])) << (8 * i);
    }
    return format;
}

}  // namespace tw::devnode
