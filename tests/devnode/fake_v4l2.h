#pragma once
// A stand-in for the kernel's video-capture devices, installed in the
// plug-in's system-call table for the lifetime of a FakeV4l2 object. It keeps
// device nodes under "/dev", answers the V4L2 requests the plug-in makes, and
// plays a script of events to the capture loop.

#include <dirent.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/stat.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tw::devnode::testing {

struct FakeControl {
    std::uint32_t type = V4L2_CTRL_TYPE_INTEGER;
    std::int32_t minimum = 0;
    std::int32_t maximum = 0;
    std::int32_t step = 1;
    std::int32_t defaultValue = 0;
    std::uint32_t flags = 0;
    std::int32_t value = 0;
    std::set<std::uint32_t> menuEntries;  // entries of a menu control
    bool queryable = true;  // false: the description query fails, reads and writes still work
    bool readable = true;
    bool writable = true;
    std::vector<std::int32_t> writes;  // every value written, in order
};

struct FakeFrameSize {
    v4l2_frmsizeenum size{};  // type and discrete or stepwise
};

// Intervals of one (format, width, height); a size without an entry refuses
// the interval query.
using FakeIntervals = std::vector<v4l2_frmivalenum>;

struct FakeFormat {
    std::uint32_t pixelFormat = 0;
    std::vector<v4l2_frmsizeenum> sizes;
    std::map<std::pair<std::uint32_t, std::uint32_t>, FakeIntervals> intervals;
};

struct FakeNode {
    std::string name;  // "video0"
    bool characterDevice = true;
    bool openable = true;
    std::uint32_t capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
    std::uint32_t deviceCaps = 0;  // reported when capabilities hold V4L2_CAP_DEVICE_CAPS
    std::string card = "Fake camera";
    std::string bus;
    std::vector<FakeFormat> formats;
    std::uint32_t pixelFormat = V4L2_PIX_FMT_UYVY;  // current format
    std::uint32_t width = 640;
    std::uint32_t height = 480;
    std::uint32_t grantedBuffers = 10;  // buffers granted for any request above 0
    std::map<std::uint32_t, FakeControl> controls;
    std::vector<std::uint32_t> requestedFps;  // every frame rate asked for with S_PARM
};

// What the device does at one wait of the capture loop.
enum class FakeEvent {
    Frame,         // readable, and a buffer filled with `bytesUsed` bytes
    Timeout,       // the wait ends without data
    WaitError,     // the wait itself fails
    DequeueFails,  // readable, but the driver refuses the dequeue
    BadIndex,      // readable, and the driver names a buffer it never granted
};

struct FakeStep {
    FakeEvent event = FakeEvent::Timeout;
    std::uint32_t bytesUsed = 0;
};

// A frame as the fake handed it to the plug-in.
struct FakeDelivery {
    const unsigned char* data = nullptr;
    std::uint32_t bytesUsed = 0;
};

class FakeV4l2 {
  public:
    FakeV4l2();
    ~FakeV4l2();
    FakeV4l2(const FakeV4l2&) = delete;
    FakeV4l2& operator=(const FakeV4l2&) = delete;

    // Adds a node under "/dev" with the given name; nodes are listed in the
    // order they are added. Configure it before the plug-in opens it.
    FakeNode& AddNode(const std::string& name);
    FakeNode& Node(const std::string& name);
    void AddDirectoryEntry(const std::string& name);  // an entry that is no device
    void SetDevUnreadable() { devUnreadable_ = true; }

    // Events for the capture loop, played in order. With none left, every
    // wait times out at once, or, once idle frames are set, a frame of that
    // many bytes arrives every few milliseconds, like a camera at work.
    void Play(const std::vector<FakeStep>& steps);
    void SetIdleFrames(std::uint32_t bytesUsed);

    // Observations, safe to read while a capture thread runs.
    int OpenDescriptors() const;
    int WaitCount() const;
    int WaitTimeoutMs() const;  // the timeout of the last wait
    int CloseCount(const std::string& name) const;
    // The wait count at the first close of a node opened for capture.
    int WaitsBeforeFirstRelease() const;
    std::vector<FakeDelivery> Deliveries() const;
    int MappedBuffers() const;
    int QueuedBuffers() const;
    bool Streaming() const;
    int Requests(unsigned long request) const;
    std::vector<std::string> OpenedPaths() const;
    // The bytes of every output buffer queued with data, in order.
    std::vector<std::vector<unsigned char>> Outputs() const;

  private:
    struct Stream;
    struct OpenFile {
        int fd = -1;
        FakeNode* node = nullptr;
        std::string path;
    };

    static FakeV4l2* Instance();
    static int Open(const char* path, int flags);
    static int Close(int fd);
    static int Ioctl(int fd, unsigned long request, void* arg);
    static void* Mmap(void* address, size_t length, int protection, int flags, int fd,
                      off_t offset);
    static int Munmap(void* address, size_t length);
    static int Poll(pollfd* fds, nfds_t count, int timeoutMs);
    static int Stat(const char* path, struct stat* info);
    static int Fstat(int fd, struct stat* info);
    static ssize_t Read(int fd, void* buffer, size_t size);
    static ssize_t Write(int fd, const void* data, size_t size);
    static DIR* Opendir(const char* path);
    static dirent* Readdir(DIR* directory);
    static int Closedir(DIR* directory);

    FakeNode* FindByPath(const std::string& path);
    int HandleIoctl(OpenFile& file, unsigned long request, void* arg);
    int HandleFormat(FakeNode& node, unsigned long request, v4l2_format& format);
    int HandleControl(FakeNode& node, unsigned long request, void* arg);
    int HandleBuffers(FakeNode& node, unsigned long request, void* arg);

    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<FakeNode>> nodes_;
    std::vector<std::string> directory_;
    bool devUnreadable_ = false;
    size_t directoryCursor_ = 0;
    dirent entry_{};
    std::map<int, OpenFile> files_;
    int nextFd_ = 100;
    std::deque<FakeStep> script_;
    std::uint32_t idleFrameBytes_ = 0;
    bool pendingRead_ = false;
    FakeStep pending_;
    int waits_ = 0;
    int lastTimeoutMs_ = -2;
    int waitsBeforeFirstRelease_ = -1;
    std::map<std::string, int> closes_;
    std::vector<FakeDelivery> deliveries_;
    std::map<unsigned long, int> requests_;
    std::vector<std::string> openedPaths_;
    std::vector<std::vector<unsigned char>> outputs_;
    std::unique_ptr<Stream> stream_;
};

// Convenience builders for formats.
v4l2_frmsizeenum DiscreteSize(std::uint32_t width, std::uint32_t height);
v4l2_frmsizeenum StepwiseSize(std::uint32_t minWidth, std::uint32_t minHeight,
                              std::uint32_t maxWidth, std::uint32_t maxHeight);
v4l2_frmivalenum DiscreteInterval(std::uint32_t numerator, std::uint32_t denominator);
v4l2_frmivalenum StepwiseInterval(v4l2_fract minimum, v4l2_fract maximum);

}  // namespace tw::devnode::testing
