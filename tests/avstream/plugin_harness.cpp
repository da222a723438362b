/*
 * Gives tests the plug-in tables, contexts bound to object lifetime, and a recorder for frames.
 * The first `CameraApi` or `ReaderApi` call loads the plug-in folder; later calls look up the same
 * manager. `PictureRecorder` copies each frame under a mutex-guarded list and notifies the
 * waiters.
 */
#include "plugin_harness.h"

#include <stdexcept>
#include <string>

#include "plugin_host/plugin_manager.h"

namespace tw::avstream_test {

namespace {

PluginManager& LoadedPlugins() {
    static PluginManager* manager = [] {
        // Never deleted, so the tables remain usable even by contexts destroyed during static
        // destruction.
        auto* loaded = new PluginManager();
        loaded->LoadDir(TW_PLUGIN_DIR);
        return loaded;
    }();
    return *manager;
}

}  // namespace

const CamPluginApiV1& CameraApi() {
    const auto* entry = LoadedPlugins().cameras.Get("LIBAV");
    if (entry == nullptr)
        throw std::runtime_error("camera plug-in LIBAV not loaded from " TW_PLUGIN_DIR);
    return entry->api;
}

const VReaderPluginApiV1& ReaderApi() {
    const auto* entry = LoadedPlugins().video_readers.Get("LIBAV");
    if (entry == nullptr)
        throw std::runtime_error("video reader LIBAV not loaded from " TW_PLUGIN_DIR);
    return entry->api;
}

CameraContext::CameraContext() {
    // Both a non-zero status and a null context count as failure, so a constructed object always
    // holds a context.
    if (CameraApi().create(&ctx_) != 0 || ctx_ == nullptr)
        throw std::runtime_error("camera create failed");
}

CameraContext::~CameraContext() {
    CameraApi().destroy(ctx_);
}

ReaderContext::ReaderContext() {
    if (ReaderApi().create(&ctx_) != 0 || ctx_ == nullptr)
        throw std::runtime_error("reader create failed");
}

ReaderContext::~ReaderContext() {
    ReaderApi().destroy(ctx_);
}

void PictureRecorder::Callback(void* user, const std::uint8_t* data, std::int32_t size_or_stride,
                               std::int32_t width, std::int32_t height, std::int32_t format) {
    auto* self = static_cast<PictureRecorder*>(user);
    Picture picture;
    picture.stride = size_or_stride;
    picture.width = width;
    picture.height = height;
    picture.format = format;
    // `data` must hold stride times height bytes, row padding included: 192 × 48 copies 9216.
    // Copying before the lock keeps the locked part short.
    picture.bytes.assign(data, data + static_cast<std::size_t>(size_or_stride) * height);
    {
        std::lock_guard lock(self->mutex_);
        self->pictures_.push_back(std::move(picture));
    }
    self->added_.notify_all();
}

std::vector<Picture> PictureRecorder::Pictures() const {
    std::lock_guard lock(mutex_);
    return pictures_;
}

std::size_t PictureRecorder::Count() const {
    std::lock_guard lock(mutex_);
    return pictures_.size();
}

bool PictureRecorder::WaitForCount(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Uses at least, not exactly, as several pictures may arrive before the waiter wakes.
    return added_.wait_for(lock, timeout, [&] { return pictures_.size() >= count; });
}

void PictureRecorder::Clear() {
    std::lock_guard lock(mutex_);
    pictures_.clear();
}

}  // namespace tw::avstream_test
