/*
 * Streams frames through driver buffers mapped into this process. Starting requests the buffers,
 * maps and queues them, then turns streaming on; a transfer dequeues one buffer, copies or lends
 * its bytes and queues it again, so the buffers keep circulating. Stopping turns streaming off,
 * unmaps and releases. These steps share the buffer table and its count, and nothing here locks
 * them, so the caller must serialise calls on one device.
 */
#include "v4l2_mmap_device.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sys_calls.h"

namespace tw::devnode {

V4l2MmapDevice::V4l2MmapDevice(const V4L2DeviceParameters& parameters, v4l2_buf_type bufferType)
    : V4l2Device(parameters, bufferType) {}

// A device whose open already failed has nothing to stop, and must not
// report kernel errors for it.
V4l2MmapDevice::~V4l2MmapDevice() {
    if (fd_ != -1) stop();
    close();
}

// Streaming runs from the moment the device is initialised.
bool V4l2MmapDevice::init(unsigned int mandatoryCapabilities) {
    // When start fails the descriptor stays open, so the destructor still runs stop and releases
    // whatever was already mapped.
    return V4l2Device::init(mandatoryCapabilities) && start();
}

bool V4l2MmapDevice::isReady() {
    return bufferCount_ > 0 && fd_ != -1;
}

bool V4l2MmapDevice::start() {
    v4l2_requestbuffers request{};
    request.count = kBufferCount;
    request.type = bufferType_;
    request.memory = V4L2_MEMORY_MMAP;
    if (Sys().ioctl(fd_, VIDIOC_REQBUFS, &request) != 0) {
        // EINVAL only says that the device cannot stream through mapped memory.
        if (errno != EINVAL) perror("VIDIOC_REQBUFS");
        return false;
    }

    bool success = true;
    bufferCount_ = 0;
    // A driver may grant more than asked for; the table holds kBufferCount.
    const unsigned int granted = std::min(request.count, kBufferCount);
    for (unsigned int index = 0; index < granted; ++index) {
        // The slot is counted before the driver is queried, so table entry i belongs to driver
        // buffer i even after a failure. A failed slot keeps a null start, which stop skips when
        // unmapping.
        MappedBuffer& mapped = buffers_[bufferCount_++];
        mapped = MappedBuffer{};
        v4l2_buffer buffer{};
        buffer.type = bufferType_;
        buffer.memory = V4L2_MEMORY_MMAP;
        buffer.index = index;
        if (Sys().ioctl(fd_, VIDIOC_QUERYBUF, &buffer) != 0) {
            perror("VIDIOC_QUERYBUF");
            success = false;
            continue;
        }
        const size_t length = buffer.length != 0 ? buffer.length : buffer.bytesused;
        // The mapping is shared so that driver and program see the same bytes. The offset is the
        // driver's token for this buffer, obtained from the query above.
        void* start = Sys().mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_,
                                 static_cast<off_t>(buffer.m.offset));
        if (start == MAP_FAILED) {
            perror("mmap");
            success = false;
            continue;
        }
        mapped.start = static_cast<unsigned char*>(start);
        mapped.length = length;
    }

    // Buffers are queued before streaming starts: a capture needs empty ones to fill, and an
    // output can only dequeue what was queued.
    for (unsigned int index = 0; index < bufferCount_; ++index) {
        v4l2_buffer buffer{};
        buffer.type = bufferType_;
        buffer.memory = V4L2_MEMORY_MMAP;
        buffer.index = index;
        if (Sys().ioctl(fd_, VIDIOC_QBUF, &buffer) != 0) {
            perror("VIDIOC_QBUF");
            success = false;
        }
    }

    int type = bufferType_;
    if (Sys().ioctl(fd_, VIDIOC_STREAMON, &type) != 0) {
        perror("VIDIOC_STREAMON");
        return false;
    }
    return success;
}

bool V4l2MmapDevice::stop() {
    bool success = true;
    int type = bufferType_;
    // Streaming ends first so that the driver no longer uses the buffers when they are unmapped. A
    // failure is remembered, but the later steps still run to release as much as possible.
    if (Sys().ioctl(fd_, VIDIOC_STREAMOFF, &type) != 0) {
        perror("VIDIOC_STREAMOFF");
        success = false;
    }
    for (unsigned int index = 0; index < bufferCount_; ++index) {
        MappedBuffer& mapped = buffers_[index];
        if (mapped.start != nullptr && Sys().munmap(mapped.start, mapped.length) != 0) {
            perror("munmap");
            success = false;
        }
        mapped = MappedBuffer{};
    }
    v4l2_requestbuffers release{};
    // A count of 0 asks the driver to free its buffers. This follows the unmapping because a
    // driver may refuse while mappings exist.
    release.count = 0;
    release.type = bufferType_;
    release.memory = V4L2_MEMORY_MMAP;
    if (Sys().ioctl(fd_, VIDIOC_REQBUFS, &release) != 0) {
        perror("VIDIOC_REQBUFS");
        success = false;
    }
    bufferCount_ = 0;
    return success;
}

bool V4l2MmapDevice::dequeue(v4l2_buffer& buffer) {
    buffer = v4l2_buffer{};
    buffer.type = bufferType_;
    buffer.memory = V4L2_MEMORY_MMAP;
    // On a non-blocking descriptor this fails at once when no buffer is ready, so callers should
    // wait for readiness first.
    if (Sys().ioctl(fd_, VIDIOC_DQBUF, &buffer) != 0) {
        perror("VIDIOC_DQBUF");
        return false;
    }
    return true;
}

bool V4l2MmapDevice::enqueue(v4l2_buffer& buffer) {
    if (Sys().ioctl(fd_, VIDIOC_QBUF, &buffer) != 0) {
        perror("VIDIOC_QBUF");
        return false;
    }
    return true;
}

size_t V4l2MmapDevice::readInternal(const FrameCallback& callback) {
    if (bufferCount_ == 0) return 0;
    v4l2_buffer buffer;
    if (!dequeue(buffer)) return kIoFailed;
    // The index comes from the driver and is checked before it selects a table entry.
    if (buffer.index >= bufferCount_) return 0;
    // The callback reads the mapped memory itself, not a copy. The buffer is queued only
    // afterwards, so the driver cannot refill it during the call.
    callback(buffers_[buffer.index].start, buffer.bytesused);
    if (!enqueue(buffer)) return kIoFailed;
    return buffer.bytesused;
}

size_t V4l2MmapDevice::readInternal(unsigned char* destination, size_t size) {
    if (bufferCount_ == 0) return 0;
    v4l2_buffer buffer;
    if (!dequeue(buffer)) return kIoFailed;
    if (buffer.index >= bufferCount_) return 0;
    // A frame larger than the destination is cut: 5000 bytes read into 4096 return 4096, and the
    // rest is given up when the buffer is queued again.
    const size_t count = std::min<size_t>(size, buffer.bytesused);
    std::memcpy(destination, buffers_[buffer.index].start, count);
    if (!enqueue(buffer)) return kIoFailed;
    return count;
}

size_t V4l2MmapDevice::writeInternal(const unsigned char* data, size_t size) {
    if (bufferCount_ == 0) return 0;
    v4l2_buffer buffer;
    if (!dequeue(buffer)) return kIoFailed;
    if (buffer.index >= bufferCount_) return 0;
    const MappedBuffer& mapped = buffers_[buffer.index];
    const size_t count = std::min(size, mapped.length);
    std::memcpy(mapped.start, data, count);
    // Tells the driver how many bytes are valid, so that leftovers of an earlier, longer frame are
    // not counted.
    buffer.bytesused = static_cast<unsigned int>(count);
    if (!enqueue(buffer)) return kIoFailed;
    return count;
}

// A partial write fills one output buffer from empty over several calls.
bool V4l2MmapDevice::startPartialWrite() {
    // There is one saved buffer, hence one partial write at a time; a second start returns false
    // and leaves the first intact.
    if (bufferCount_ == 0 || partialWriteInProgress_) return false;
    if (!dequeue(partialWriteBuffer_)) return false;
    if (partialWriteBuffer_.index >= bufferCount_) return false;
    // This field doubles as the write position, so any length left by the dequeue must be cleared.
    partialWriteBuffer_.bytesused = 0;
    partialWriteInProgress_ = true;
    return true;
}

size_t V4l2MmapDevice::writePartialInternal(const unsigned char* data, size_t size) {
    if (!partialWriteInProgress_) return 0;
    const MappedBuffer& mapped = buffers_[partialWriteBuffer_.index];
    const size_t used = partialWriteBuffer_.bytesused;
    // Only the remaining room is filled: with 900 of 1000 bytes used, a 300-byte piece stores and
    // returns 100, and the next call returns 0.
    const size_t count = std::min(size, mapped.length - used);
    std::memcpy(mapped.start + used, data, count);
    partialWriteBuffer_.bytesused = static_cast<unsigned int>(used + count);
    return count;
}

bool V4l2MmapDevice::endPartialWrite() {
    if (!partialWriteInProgress_) return false;
    // Cleared before queueing, so a failed enqueue also ends this write and a new one can be
    // started.
    partialWriteInProgress_ = false;
    return enqueue(partialWriteBuffer_);
}

}  // namespace tw::devnode
