/*
 * Replaces the system calls of the plugin with in-memory video devices, so tests need no hardware.
 * Constructing a FakeV4l2 installs its static functions; they find the one live instance, lock its
 * mutex and answer from the nodes a test has added. Ioctl counts a request and passes it on to the
 * handlers for formats, controls or buffers. For capture, VIDIOC_REQBUFS creates the shared
 * stream, Poll takes the next scripted step and leaves it pending, and VIDIOC_DQBUF consumes it.
 * Tests then read the recorded counts, paths and frames.
 */
#include "fake_v4l2.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "plugins/cam_devnode/sys_calls.h"

namespace tw::devnode::testing {
namespace {

// The system call functions are static and reach their state through this pointer. They use it
// unchecked, so they may run only while a fake exists.
FakeV4l2* g_instance = nullptr;
std::mutex g_instanceMutex;

// Gives a buffer its mmap offset: buffer 2 gets 0x200000, and Mmap divides by the stride to get 2
// back. The offset is just a token, so a buffer larger than the stride does not run into the next
// one.
constexpr off_t kOffsetStride = 0x100000;
// A non-null token for the open folder. Readdir and Closedir ignore their argument, so it is not
// dereferenced.
DIR* const kDevDirectory = reinterpret_cast<DIR*>(0x1);

// Reports an error as libc does, through errno and -1, so a handler can return the result
// directly.
int Fail(int error) {
    errno = error;
    return -1;
}

}  // namespace

// Buffers and queue of the one streaming session. Close sets fd to -1 but keeps the object, so
// mappings can still be released and counted after the descriptor is gone.
struct FakeV4l2::Stream {
    int fd = -1;
    FakeNode* node = nullptr;
    std::vector<std::vector<unsigned char>> buffers;
    // Start addresses given out by Mmap and not yet unmapped. What is left here at the end of a
    // test is a leaked mapping.
    std::set<const void*> mapped;
    // Buffer indexes in the order they were queued; dequeuing takes the front.
    std::deque<std::uint32_t> queued;
    bool streaming = false;
    std::uint32_t framesDelivered = 0;
};

FakeV4l2::FakeV4l2() {
    std::lock_guard lock(g_instanceMutex);
    // Throws before the calls are replaced, so the fake already in place keeps working.
    if (g_instance != nullptr) throw std::logic_error("one FakeV4l2 at a time");
    g_instance = this;
    SetSysCalls(SysCalls{.open = Open,
                         .close = Close,
                         .ioctl = Ioctl,
                         .mmap = Mmap,
                         .munmap = Munmap,
                         .poll = Poll,
                         .stat = Stat,
                         .fstat = Fstat,
                         .read = Read,
                         .write = Write,
                         .opendir = Opendir,
                         .readdir = Readdir,
                         .closedir = Closedir});
}

FakeV4l2::~FakeV4l2() {
    std::lock_guard lock(g_instanceMutex);
    // The libc calls return before the instance pointer is cleared, so later calls do not reach a
    // fake that no longer exists.
    SetSysCalls(LibcSysCalls());
    g_instance = nullptr;
}

FakeV4l2* FakeV4l2::Instance() {
    return g_instance;
}

// Nodes are held by pointer, so the returned reference stays valid when more nodes are added.
// Changes made through it bypass the mutex, so make them while no other thread is using the node.
FakeNode& FakeV4l2::AddNode(const std::string& name) {
    std::lock_guard lock(mutex_);
    nodes_.push_back(std::make_unique<FakeNode>());
    nodes_.back()->name = name;
    directory_.push_back(name);
    return *nodes_.back();
}

FakeNode& FakeV4l2::Node(const std::string& name) {
    std::lock_guard lock(mutex_);
    for (auto& node : nodes_) {
        if (node->name == name) return *node;
    }
    throw std::out_of_range(name);
}

// Adds a name with no node behind it: it shows up in the folder, but Stat and Open fail on it with
// ENOENT.
void FakeV4l2::AddDirectoryEntry(const std::string& name) {
    std::lock_guard lock(mutex_);
    directory_.push_back(name);
}

// Appends to the script, so several calls play one after the other. Poll uses up one step per
// call.
void FakeV4l2::Play(const std::vector<FakeStep>& steps) {
    std::lock_guard lock(mutex_);
    script_.insert(script_.end(), steps.begin(), steps.end());
}

// Once the script has run out, Poll reports a frame of this size each time. With 0 it reports a
// timeout.
void FakeV4l2::SetIdleFrames(std::uint32_t bytesUsed) {
    std::lock_guard lock(mutex_);
    idleFrameBytes_ = bytesUsed;
}

int FakeV4l2::OpenDescriptors() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(files_.size());
}

int FakeV4l2::WaitCount() const {
    std::lock_guard lock(mutex_);
    return waits_;
}

int FakeV4l2::WaitTimeoutMs() const {
    std::lock_guard lock(mutex_);
    return lastTimeoutMs_;
}

int FakeV4l2::CloseCount(const std::string& name) const {
    std::lock_guard lock(mutex_);
    // Looks up without inserting, as the method is const; a node that was not closed yet gives 0.
    const auto found = closes_.find(name);
    return found == closes_.end() ? 0 : found->second;
}

int FakeV4l2::WaitsBeforeFirstRelease() const {
    std::lock_guard lock(mutex_);
    return waitsBeforeFirstRelease_;
}

// The list is a copy, but its entries are built from the addresses of stream buffers, so they are
// good for comparing with mapped memory and lose their target when the buffers are freed.
std::vector<FakeDelivery> FakeV4l2::Deliveries() const {
    std::lock_guard lock(mutex_);
    return deliveries_;
}

int FakeV4l2::MappedBuffers() const {
    std::lock_guard lock(mutex_);
    return stream_ ? static_cast<int>(stream_->mapped.size()) : 0;
}

int FakeV4l2::QueuedBuffers() const {
    std::lock_guard lock(mutex_);
    return stream_ ? static_cast<int>(stream_->queued.size()) : 0;
}

bool FakeV4l2::Streaming() const {
    std::lock_guard lock(mutex_);
    return stream_ && stream_->streaming;
}

// Failed requests count too, because Ioctl counts before it handles. Requests on an unknown
// descriptor do not.
int FakeV4l2::Requests(unsigned long request) const {
    std::lock_guard lock(mutex_);
    const auto found = requests_.find(request);
    return found == requests_.end() ? 0 : found->second;
}

std::vector<std::vector<unsigned char>> FakeV4l2::Outputs() const {
    std::lock_guard lock(mutex_);
    return outputs_;
}

std::vector<std::string> FakeV4l2::OpenedPaths() const {
    std::lock_guard lock(mutex_);
    return openedPaths_;
}

// The caller holds mutex_. The path is compared as text with nothing resolved, so
// "/dev/../dev/video0" finds no node.
FakeNode* FakeV4l2::FindByPath(const std::string& path) {
    for (auto& node : nodes_) {
        if ("/dev/" + node->name == path) return node.get();
    }
    return nullptr;
}

int FakeV4l2::Open(const char* path, int) {
    FakeV4l2& fake = *Instance();
    std::lock_guard lock(fake.mutex_);
    // Recorded before the lookup, so paths that fail to open are kept as well.
    fake.openedPaths_.push_back(path);
    FakeNode* node = fake.FindByPath(path);
    if (node == nullptr) return Fail(ENOENT);
    if (!node->openable) return Fail(EBUSY);
    // Numbers are not reused, so a descriptor used after its close gets EBADF and cannot hit a
    // newer file by chance.
    const int fd = fake.nextFd_++;
    fake.files_[fd] = OpenFile{fd, node, path};
    return fd;
}

int FakeV4l2::Close(int fd) {
    FakeV4l2& fake = *Instance();
    std::lock_guard lock(fake.mutex_);
    const auto file = fake.files_.find(fd);
    if (file == fake.files_.end()) return Fail(EBADF);
    ++fake.closes_[file->second.node->name];
    if (fake.stream_ && fake.stream_->fd == fd) {
        // Notes how many waits had happened when a descriptor owning the stream was first closed.
        // The negative value means not yet, and later closes leave the number alone.
        if (fake.waitsBeforeFirstRelease_ < 0) fake.waitsBeforeFirstRelease_ = fake.waits_;
        // Marks the stream as ownerless: mappings survive, and the next VIDIOC_REQBUFS may replace
        // it.
        fake.stream_->fd = -1;
        fake.stream_->streaming = false;
        fake.stream_->queued.clear();
    }
    fake.files_.erase(file);
    return 0;
}

int FakeV4l2::Stat(const char* path, struct stat* info) {
    FakeV4l2& fake = *Instance();
    std::lock_guard lock(fake.mutex_);
    const FakeNode* node = fake.FindByPath(path);
    if (node == nullptr) return Fail(ENOENT);
    *info = {};
    info->st_mode = node->characterDevice ? S_IFCHR | 0660 : S_IFREG | 0644;
    return 0;
}

int FakeV4l2::Fstat(int fd, struct stat* info) {
    FakeV4l2& fake = *Instance();
    std::lock_guard lock(fake.mutex_);
    const auto file = fake.files_.find(fd);
    if (file == fake.files_.end()) return Fail(EBADF);
    *info = {};
    info->st_mode = file->second.node->characterDevice ? S_IFCHR | 0660 : S_IFREG | 0644;
    return 0;
}

ssize_t FakeV4l2::Read(int fd, void* buffer, size_t size) {
    FakeV4l2& fake = *Instance();
    std::lock_guard lock(fake.mutex_);
    if (fake.files_.count(fd) == 0) return Fail(EBADF);
    // Fills the whole request with one fixed byte, so there are no short reads and callers get the
    // same data on each run.
    std::memset(buffer, 0x5A, size);
    return static_cast<ssize_t>(size);
}

// Accepts the full size and drops the data. Outputs holds only what was queued through
// VIDIOC_QBUF.
ssize_t FakeV4l2::Write(int fd, const void*, size_t size) {
    FakeV4l2& fake = *Instance();
    std::lock_guard lock(fake.mutex_);
    if (fake.files_.count(fd) == 0) return Fail(EBADF);
    return static_cast<ssize_t>(size);
}

DIR* FakeV4l2::Opendir(const char* path) {
    FakeV4l2& fake = *Instance();
    std::lock_guard lock(fake.mutex_);
    if (std::string(path) != "/dev" || fake.devUnreadable_) {
        errno = EACCES;
        return nullptr;
    }
    // There is one cursor for the fake, so a folder must be read to its end before it is opened
    // again.
    fake.directoryCursor_ = 0;
    return kDevDirectory;
}

dirent* FakeV4l2::Readdir(DIR*) {
    FakeV4l2& fake = *Instance();
    std::lock_guard lock(fake.mutex_);
    if (fake.directoryCursor_ >= fake.directory_.size()) return nullptr;
    // The single entry is reused, so a caller must copy the name before the next call. Clearing it
    // first also leaves a terminator after a name cut to fit, and a file type of DT_UNKNOWN.
    fake.entry_ = {};
    const std::string& name = fake.directory_[fake.directoryCursor_++];
    std::strncpy(fake.entry_.d_name, name.c_str(), sizeof fake.entry_.d_name - 1);
    return &fake.entry_;
}

int FakeV4l2::Closedir(DIR*) {
    return 0;
}

void* FakeV4l2::Mmap(void*, size_t length, int, int, int fd, off_t offset) {
    FakeV4l2& fake = *Instance();
    std::lock_guard lock(fake.mutex_);
    Stream* stream = fake.stream_.get();
    const size_t index = static_cast<size_t>(offset / kOffsetStride);
    if (stream == nullptr || stream->fd != fd || index >= stream->buffers.size() ||
        length > stream->buffers[index].size()) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    // Returns the buffer storage itself, not a copy, so frames written by VIDIOC_DQBUF appear in
    // the mapping, and bytes written there by the user are what VIDIOC_QBUF captures.
    void* start = stream->buffers[index].data();
    stream->mapped.insert(start);
    return start;
}

int FakeV4l2::Munmap(void* address, size_t) {
    FakeV4l2& fake = *Instance();
    std::lock_guard lock(fake.mutex_);
    // The address must be one that Mmap returned. Erasing it makes a second unmap of the same
    // address fail with EINVAL.
    if (!fake.stream_ || fake.stream_->mapped.erase(address) == 0) return Fail(EINVAL);
    return 0;
}

int FakeV4l2::Poll(pollfd* fds, nfds_t count, int timeoutMs) {
    FakeV4l2& fake = *Instance();
    // A unique_lock, since the lock is let go during the sleep below.
    std::unique_lock lock(fake.mutex_);
    if (count != 1 || fake.files_.count(fds[0].fd) == 0) return Fail(EINVAL);
    ++fake.waits_;
    fake.lastTimeoutMs_ = timeoutMs;
    fds[0].revents = 0;
    FakeStep step;
    if (!fake.script_.empty()) {
        step = fake.script_.front();
        fake.script_.pop_front();
    } else if (fake.idleFrameBytes_ > 0) {
        step = {FakeEvent::Frame, fake.idleFrameBytes_};
        // Other threads can queue buffers or stop the stream during this sleep. The pause of at
        // least 2 ms keeps a capture loop from spinning, at 500 frames a second or fewer.
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        lock.lock();
    } else {
        // Reports the timeout at once without waiting for timeoutMs, which keeps tests fast.
        return 0;
    }
    switch (step.event) {
        case FakeEvent::Timeout:
            return 0;
        case FakeEvent::WaitError:
            return Fail(EIO);
        default:
            // Frames, failing dequeues and bad indexes all look readable here. The difference
            // shows when VIDIOC_DQBUF reads the pending step.
            fake.pending_ = step;
            fake.pendingRead_ = true;
            fds[0].revents = POLLIN;
            return 1;
    }
}

int FakeV4l2::Ioctl(int fd, unsigned long request, void* arg) {
    FakeV4l2& fake = *Instance();
    std::lock_guard lock(fake.mutex_);
    const auto file = fake.files_.find(fd);
    if (file == fake.files_.end()) return Fail(EBADF);
    ++fake.requests_[request];
    return fake.HandleIoctl(file->second, request, arg);
}

int FakeV4l2::HandleIoctl(OpenFile& file, unsigned long request, void* arg) {
    FakeNode& node = *file.node;
    switch (request) {
        case VIDIOC_QUERYCAP: {
            auto& capability = *static_cast<v4l2_capability*>(arg);
            capability = {};
            // Copies no more than the field holds. Shorter texts end at the zeros set above, while
            // one of 32 bytes fills bus_info with no terminator, as the device test wants.
            std::memcpy(capability.card, node.card.data(),
                        std::min(node.card.size(), sizeof capability.card));
            std::memcpy(capability.bus_info, node.bus.data(),
                        std::min(node.bus.size(), sizeof capability.bus_info));
            capability.capabilities = node.capabilities;
            capability.device_caps = node.deviceCaps;
            return 0;
        }
        case VIDIOC_G_FMT:
        case VIDIOC_S_FMT:
            return HandleFormat(node, request, *static_cast<v4l2_format*>(arg));
        case VIDIOC_S_PARM: {
            const auto& parameter = *static_cast<v4l2_streamparm*>(arg);
            const v4l2_fract& perFrame = parameter.parm.capture.timeperframe;
            // Whole frames by integer division: 1/30 gives 30 and 1001/30000 gives 29. A zero
            // numerator is recorded as 0 instead of dividing by it.
            node.requestedFps.push_back(
                perFrame.numerator ? perFrame.denominator / perFrame.numerator : 0);
            return 0;
        }
        case VIDIOC_ENUM_FMT: {
            auto& description = *static_cast<v4l2_fmtdesc*>(arg);
            // EINVAL past the last index is how V4L2 ends an enumeration; sizes and intervals end
            // the same way.
            if (description.index >= node.formats.size()) return Fail(EINVAL);
            description.pixelformat = node.formats[description.index].pixelFormat;
            return 0;
        }
        case VIDIOC_ENUM_FRAMESIZES: {
            auto& size = *static_cast<v4l2_frmsizeenum*>(arg);
            for (const FakeFormat& format : node.formats) {
                if (format.pixelFormat != size.pixel_format || size.index >= format.sizes.size())
                    continue;
                // The assignment below overwrites the struct, the question included, so the index
                // is saved first and put back.
                const std::uint32_t index = size.index;
                size = format.sizes[index];
                size.index = index;
                size.pixel_format = format.pixelFormat;
                return 0;
            }
            return Fail(EINVAL);
        }
        case VIDIOC_ENUM_FRAMEINTERVALS: {
            auto& interval = *static_cast<v4l2_frmivalenum*>(arg);
            for (const FakeFormat& format : node.formats) {
                if (format.pixelFormat != interval.pixel_format) continue;
                const auto found = format.intervals.find({interval.width, interval.height});
                if (found == format.intervals.end() || interval.index >= found->second.size())
                    break;
                // Keeps the question, because the stored interval has no format, size or index of
                // its own and would wipe them from the answer.
                const v4l2_frmivalenum asked = interval;
                interval = found->second[asked.index];
                interval.index = asked.index;
                interval.pixel_format = asked.pixel_format;
                interval.width = asked.width;
                interval.height = asked.height;
                return 0;
            }
            return Fail(EINVAL);
        }
        case VIDIOC_QUERYCTRL:
        case VIDIOC_QUERYMENU:
        case VIDIOC_G_CTRL:
        case VIDIOC_S_CTRL:
            return HandleControl(node, request, arg);
        default: {
            // Streaming requests belong to the descriptor that asked for buffers.
            if (request == VIDIOC_REQBUFS && (!stream_ || stream_->fd == -1)) {
                // Reached when there is no stream or its owner has closed. Old buffers and mapping
                // records go with the replaced object. While an owner is open, its stream stays.
                stream_ = std::make_unique<Stream>();
                stream_->node = &node;
                stream_->fd = file.fd;
            }
            return HandleBuffers(node, request, arg);
        }
    }
}

// Both requests answer with the current format of the node; VIDIOC_S_FMT first moves it to the
// closest match. The caller must read the reply, as it can differ from what was asked.
int FakeV4l2::HandleFormat(FakeNode& node, unsigned long request, v4l2_format& format) {
    if (format.type != V4L2_BUF_TYPE_VIDEO_CAPTURE && format.type != V4L2_BUF_TYPE_VIDEO_OUTPUT) {
        return Fail(EINVAL);
    }
    if (request == VIDIOC_S_FMT) {
        const auto offered = std::find_if(
            node.formats.begin(), node.formats.end(),
            [&](const FakeFormat& f) { return f.pixelFormat == format.fmt.pix.pixelformat; });
        // Like a driver: an unknown format is replaced by one it has, and the
        // size by the nearest one it offers.
        const FakeFormat* chosen = offered != node.formats.end() ? &*offered
                                   : node.formats.empty()        ? nullptr
                                                                 : &node.formats.front();
        if (chosen != nullptr) {
            node.pixelFormat = chosen->pixelFormat;
            std::uint64_t best = UINT64_MAX;
            for (const v4l2_frmsizeenum& size : chosen->sizes) {
                // Ranges are skipped, so a format without discrete sizes leaves the width and
                // height of the node as they were.
                if (size.type != V4L2_FRMSIZE_TYPE_DISCRETE) continue;
                // Signed 64-bit, so a smaller offered size gives a negative difference and does
                // not wrap. For 1000x700 asked, 640x480 scores 360² + 220² = 178000 and 1280x720
                // scores 280² + 20² = 78800, so the latter wins.
                const auto dw =
                    static_cast<std::int64_t>(size.discrete.width) - format.fmt.pix.width;
                const auto dh =
                    static_cast<std::int64_t>(size.discrete.height) - format.fmt.pix.height;
                const auto distance = static_cast<std::uint64_t>(dw * dw + dh * dh);
                // Strictly less, so on a tie the size listed first stays.
                if (distance < best) {
                    best = distance;
                    node.width = size.discrete.width;
                    node.height = size.discrete.height;
                }
            }
        }
    }
    format.fmt.pix.pixelformat = node.pixelFormat;
    format.fmt.pix.width = node.width;
    format.fmt.pix.height = node.height;
    // Counts two bytes per pixel whatever the format: 640x480 gives 1280 bytes a line and 614400
    // for the image, the same size VIDIOC_REQBUFS allocates.
    format.fmt.pix.bytesperline = node.width * 2;
    format.fmt.pix.sizeimage = node.width * node.height * 2;
    return 0;
}

int FakeV4l2::HandleControl(FakeNode& node, unsigned long request, void* arg) {
    // The requests pass different structs, so the id must be read through the type that matches
    // the request.
    const std::uint32_t id = request == VIDIOC_QUERYMENU   ? static_cast<v4l2_querymenu*>(arg)->id
                             : request == VIDIOC_QUERYCTRL ? static_cast<v4l2_queryctrl*>(arg)->id
                                                           : static_cast<v4l2_control*>(arg)->id;
    const auto found = node.controls.find(id);
    if (found == node.controls.end()) return Fail(EINVAL);
    FakeControl& control = found->second;
    switch (request) {
        case VIDIOC_QUERYCTRL: {
            if (!control.queryable) return Fail(EINVAL);
            auto& description = *static_cast<v4l2_queryctrl*>(arg);
            description.type = control.type;
            description.minimum = control.minimum;
            description.maximum = control.maximum;
            description.step = control.step;
            description.default_value = control.defaultValue;
            description.flags = control.flags;
            return 0;
        }
        case VIDIOC_QUERYMENU:
            // Answers only whether the entry exists; its name is not filled in.
            return control.menuEntries.count(static_cast<v4l2_querymenu*>(arg)->index)
                       ? 0
                       : Fail(EINVAL);
        case VIDIOC_G_CTRL:
            if (!control.readable) return Fail(EIO);
            static_cast<v4l2_control*>(arg)->value = control.value;
            return 0;
        default: {
            if (!control.writable) return Fail(EACCES);
            const std::int32_t value = static_cast<v4l2_control*>(arg)->value;
            // The value is logged and stored without a range check, so a test sees exactly what
            // was written and VIDIOC_G_CTRL returns it afterwards.
            control.writes.push_back(value);
            control.value = value;
            return 0;
        }
    }
}

int FakeV4l2::HandleBuffers(FakeNode& node, unsigned long request, void* arg) {
    Stream* stream = stream_.get();
    // The single stream serves one node; buffer requests from another node fail with EINVAL.
    if (stream == nullptr || stream->node != &node) return Fail(EINVAL);
    switch (request) {
        case VIDIOC_REQBUFS: {
            auto& buffers = *static_cast<v4l2_requestbuffers*>(arg);
            if (buffers.memory != V4L2_MEMORY_MMAP) return Fail(EINVAL);
            // Frees the storage behind earlier mappings while their addresses stay in mapped, so
            // callers unmap before asking again. A count of 0 stops after this step.
            stream->buffers.clear();
            stream->queued.clear();
            if (buffers.count > 0) {
                // The node decides the count, whatever was asked, so callers must use the number
                // written back.
                buffers.count = node.grantedBuffers;
                // The size comes from the current format, so VIDIOC_S_FMT has to come first; a
                // later format change does not resize these buffers.
                stream->buffers.assign(
                    node.grantedBuffers,
                    std::vector<unsigned char>(size_t{node.width} * node.height * 2));
            }
            return 0;
        }
        case VIDIOC_QUERYBUF: {
            auto& buffer = *static_cast<v4l2_buffer*>(arg);
            if (buffer.index >= stream->buffers.size()) return Fail(EINVAL);
            buffer.length = static_cast<std::uint32_t>(stream->buffers[buffer.index].size());
            buffer.m.offset = static_cast<std::uint32_t>(buffer.index * kOffsetStride);
            return 0;
        }
        case VIDIOC_QBUF: {
            const auto& buffer = *static_cast<v4l2_buffer*>(arg);
            if (buffer.index >= stream->buffers.size()) return Fail(EINVAL);
            // Allowed before VIDIOC_STREAMON, so a caller can fill the queue and then start.
            stream->queued.push_back(buffer.index);
            if (buffer.type == V4L2_BUF_TYPE_VIDEO_OUTPUT && buffer.bytesused > 0) {
                const unsigned char* data = stream->buffers[buffer.index].data();
                // Copied at queue time, so the record stays intact when the buffer is reused.
                outputs_.emplace_back(data, data + buffer.bytesused);
            }
            return 0;
        }
        case VIDIOC_STREAMON:
            stream->streaming = true;
            return 0;
        case VIDIOC_STREAMOFF:
            stream->streaming = false;
            // Stopping empties the queue, so buffers must be queued again before the next start
            // delivers frames.
            stream->queued.clear();
            return 0;
        case VIDIOC_DQBUF: {
            auto& buffer = *static_cast<v4l2_buffer*>(arg);
            if (buffer.type == V4L2_BUF_TYPE_VIDEO_OUTPUT) {
                // An output buffer comes back as soon as it was queued.
                if (!stream->streaming || stream->queued.empty()) return Fail(EAGAIN);
                buffer.index = stream->queued.front();
                buffer.bytesused = 0;
                stream->queued.pop_front();
                return 0;
            }
            if (!stream->streaming || !pendingRead_ || pending_.event == FakeEvent::DequeueFails ||
                stream->queued.empty()) {
                // The pending step is used up on failure too, so the caller has to go back to Poll
                // and cannot retry the same frame.
                pendingRead_ = false;
                return Fail(EAGAIN);
            }
            pendingRead_ = false;
            if (pending_.event == FakeEvent::BadIndex) {
                // Five past the count, so with 4 buffers the index is 9. No queued buffer is
                // taken, which lets a test check that the caller tests the index before using it.
                buffer.index = static_cast<std::uint32_t>(stream->buffers.size()) + 5;
                buffer.bytesused = 0;
                return 0;
            }
            buffer.index = stream->queued.front();
            stream->queued.pop_front();
            std::vector<unsigned char>& bytes = stream->buffers[buffer.index];
            // A scripted size beyond the buffer is cut to its length, so the fill below stays
            // inside.
            buffer.bytesused = std::min<std::uint32_t>(pending_.bytesUsed,
                                                       static_cast<std::uint32_t>(bytes.size()));
            // Fills the frame with its running number, 1 for the first, so tests can tell frames
            // apart. The number is cut to a byte, so frame 256 is filled with 0. Bytes after
            // bytesused keep their old content.
            std::fill_n(bytes.begin(), buffer.bytesused,
                        static_cast<unsigned char>(++stream->framesDelivered));
            deliveries_.push_back({bytes.data(), buffer.bytesused});
            return 0;
        }
        default:
            return Fail(ENOTTY);
    }
}

v4l2_frmsizeenum DiscreteSize(std::uint32_t width, std::uint32_t height) {
    v4l2_frmsizeenum size{};
    size.type = V4L2_FRMSIZE_TYPE_DISCRETE;
    size.discrete = {width, height};
    return size;
}

v4l2_frmsizeenum StepwiseSize(std::uint32_t minWidth, std::uint32_t minHeight,
                              std::uint32_t maxWidth, std::uint32_t maxHeight) {
    v4l2_frmsizeenum size{};
    size.type = V4L2_FRMSIZE_TYPE_STEPWISE;
    // The V4L2 struct takes all width fields before the height fields, unlike the parameters, with
    // a step of 8 for both.
    size.stepwise = {minWidth, maxWidth, 8, minHeight, maxHeight, 8};
    return size;
}

v4l2_frmivalenum DiscreteInterval(std::uint32_t numerator, std::uint32_t denominator) {
    v4l2_frmivalenum interval{};
    interval.type = V4L2_FRMIVAL_TYPE_DISCRETE;
    interval.discrete = {numerator, denominator};
    return interval;
}

// Intervals are times, so the minimum is the highest rate: 1/60 to 1/5 covers 60 down to 5 fps.
v4l2_frmivalenum StepwiseInterval(v4l2_fract minimum, v4l2_fract maximum) {
    v4l2_frmivalenum interval{};
    interval.type = V4L2_FRMIVAL_TYPE_STEPWISE;
    interval.stepwise = {minimum, maximum, {1, 1}};
    return interval;
}

}  // namespace tw::devnode::testing
