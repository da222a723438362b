#pragma once
// Drives the plug-in through its function table, as the host does, and
// records what it logs and the frames it delivers.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugin_host/plugin_api/cam_plugin_api.h"

extern "C" const char* plugin_info();
extern "C" std::int32_t cam_plugin_get_api_v1(std::uint32_t host_minor, CamPluginApiV1* table);

namespace tw::devnode::testing {

struct LogLine {
    int level = 0;
    std::string text;
    std::chrono::steady_clock::time_point when;
};

// Installs itself as the plug-in's log callback while it lives.
class LogRecorder {
  public:
    explicit LogRecorder(const CamPluginApiV1& api);
    ~LogRecorder();

    std::vector<LogLine> Lines() const;
    bool Contains(int level, const std::string& text) const;
    // Waits until the n-th line (1-based) equal to `text` arrives.
    bool WaitFor(const std::string& text, int occurrence, std::chrono::milliseconds limit,
                 LogLine* found = nullptr) const;

  private:
    static void Callback(void* user, std::int32_t level, const char* text);

    const CamPluginApiV1& api_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<LogLine> lines_;
};

struct FrameCall {
    const std::uint8_t* data = nullptr;
    std::int32_t sizeOrStride = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t format = -1;
};

class FrameRecorder {
  public:
    static void Callback(void* user, const std::uint8_t* data, std::int32_t sizeOrStride,
                         std::int32_t width, std::int32_t height, std::int32_t format);
    std::vector<FrameCall> Calls() const;
    bool WaitForCount(size_t count, std::chrono::milliseconds limit) const;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<FrameCall> calls_;
};

// The plug-in's complete table, fetched as the host fetches it.
CamPluginApiV1 FetchTable();

// A context for one test; destroyed with the test.
class Camera {
  public:
    explicit Camera(const CamPluginApiV1& api);
    ~Camera();
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    CamPluginCtx* ctx() const { return ctx_; }
    std::string LastError() const;
    std::int32_t Open(const char* device, std::int32_t width, std::int32_t height, std::int32_t fps,
                      const char* options);
    std::int32_t Start(FrameRecorder& frames);
    void Stop();
    void Close();

  private:
    const CamPluginApiV1& api_;
    CamPluginCtx* ctx_ = nullptr;
};

// A listing call with its outcome; the text is released as the host does.
struct ListingResult {
    std::int32_t status = -1;
    bool hasText = false;
    std::string text;
    std::string error;
};

enum class Listing { Devices, Formats, Controls };
ListingResult RunListing(const CamPluginApiV1& api, Listing listing, const char* device = nullptr);

// Polls `condition` until it holds or the limit passes.
template <typename Condition>
bool Eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace tw::devnode::testing
