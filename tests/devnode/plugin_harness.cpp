/*
 * Turns the plug-in's C callbacks and function table into C++ objects a test can query. A static
 * callback recovers its recorder from the user pointer, appends under that recorder's mutex and
 * then signals, while the test thread reads copies or waits on the same condition variable. A
 * recorder must therefore outlive the calls that carry its address.
 */
#include "plugin_harness.h"

#include <algorithm>

namespace tw::devnode::testing {

// The table is held by reference and used again in the destructor, so the caller's table must
// outlive this object.
LogRecorder::LogRecorder(const CamPluginApiV1& api) : api_(api) {
    api_.set_log(Callback, this);
}

LogRecorder::~LogRecorder() {
    api_.set_log(nullptr, nullptr);
}

void LogRecorder::Callback(void* user, std::int32_t level, const char* text) {
    auto* self = static_cast<LogRecorder*>(user);
    {
        std::lock_guard lock(self->mutex_);
        self->lines_.push_back({level, text, std::chrono::steady_clock::now()});
    }
    // Signalling after the lock is released lets a woken waiter take the mutex at once.
    self->changed_.notify_all();
}

std::vector<LogLine> LogRecorder::Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

bool LogRecorder::Contains(int level, const std::string& text) const {
    std::lock_guard lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const LogLine& line) {
        return line.level == level && line.text == text;
    });
}

bool LogRecorder::WaitFor(const std::string& text, int occurrence, std::chrono::milliseconds limit,
                          LogLine* found) const {
    std::unique_lock lock(mutex_);
    // Every wake recounts from the first line, so lines logged before the call count too. With
    // lines A, B, A and occurrence 2, the third line satisfies the wait.
    return changed_.wait_for(lock, limit, [&] {
        int seen = 0;
        for (const LogLine& line : lines_) {
            if (line.text == text && ++seen == occurrence) {
                if (found != nullptr) *found = line;
                return true;
            }
        }
        return false;
    });
}

void FrameRecorder::Callback(void* user, const std::uint8_t* data, std::int32_t sizeOrStride,
                             std::int32_t width, std::int32_t height, std::int32_t format) {
    auto* self = static_cast<FrameRecorder*>(user);
    {
        std::lock_guard lock(self->mutex_);
        // Only the address is stored, not the bytes, so compare pointers and do not read through
        // them later.
        self->calls_.push_back({data, sizeOrStride, width, height, format});
    }
    self->changed_.notify_all();
}

std::vector<FrameCall> FrameRecorder::Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

bool FrameRecorder::WaitForCount(size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return calls_.size() >= count; });
}

CamPluginApiV1 FetchTable() {
    CamPluginApiV1 table{};
    table.struct_size = sizeof table;
    cam_plugin_get_api_v1(PLUGIN_HOST_API_MINOR, &table);
    return table;
}

Camera::Camera(const CamPluginApiV1& api) : api_(api) {
    api_.create(&ctx_);
}

Camera::~Camera() {
    // A context that was never created stays null and is not destroyed.
    if (ctx_ != nullptr) api_.destroy(ctx_);
}

std::string Camera::LastError() const {
    return api_.get_last_error(ctx_);
}

std::int32_t Camera::Open(const char* device, std::int32_t width, std::int32_t height,
                          std::int32_t fps, const char* options) {
    return api_.open(ctx_, device, width, height, fps, options);
}

std::int32_t Camera::Start(FrameRecorder& frames) {
    // The recorder's address is the user pointer, so it must live until capture has stopped.
    return api_.start(ctx_, FrameRecorder::Callback, &frames);
}

void Camera::Stop() {
    api_.stop(ctx_);
}

void Camera::Close() {
    api_.close(ctx_);
}

ListingResult RunListing(const CamPluginApiV1& api, Listing listing, const char* device) {
    CamPluginCtx* ctx = nullptr;
    api.create(&ctx);
    char* text = nullptr;
    ListingResult result;
    switch (listing) {
        case Listing::Devices:
            result.status = api.list_devices(ctx, &text);
            break;
        case Listing::Formats:
            result.status = api.list_formats(ctx, device, &text);
            break;
        case Listing::Controls:
            result.status = api.list_controls(ctx, device, &text);
            break;
    }
    // The error is copied into the result while its context still exists.
    result.error = api.get_last_error(ctx);
    api.destroy(ctx);
    // The host may destroy the context before it reads the text.
    if (text != nullptr) {
        result.hasText = true;
        result.text = text;
        api.free_string(text);
    }
    return result;
}

}  // namespace tw::devnode::testing
