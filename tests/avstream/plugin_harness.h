// The built FFmpeg plug-ins loaded through the host's loader, with contexts
// that clean up after themselves, for the plug-in tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "plugin_host/plugin_api/cam_plugin_api.h"
#include "plugin_host/plugin_api/vreader_plugin_api.h"

namespace tw::avstream_test {

// The tables of the built plug-ins, loaded once per process by the host's
// own loader from the build's plug-in folder.
const CamPluginApiV1& CameraApi();
const VReaderPluginApiV1& ReaderApi();

// A camera context, destroyed when the object goes.
class CameraContext {
  public:
    CameraContext();
    ~CameraContext();
    CameraContext(const CameraContext&) = delete;
    CameraContext& operator=(const CameraContext&) = delete;

    CamPluginCtx* get() const { return ctx_; }
    const char* LastError() const { return CameraApi().get_last_error(ctx_); }

  private:
    CamPluginCtx* ctx_ = nullptr;
};

// A reader context, destroyed when the object goes.
class ReaderContext {
  public:
    ReaderContext();
    ~ReaderContext();
    ReaderContext(const ReaderContext&) = delete;
    ReaderContext& operator=(const ReaderContext&) = delete;

    VReaderPluginCtx* get() const { return ctx_; }
    const char* LastError() const { return ReaderApi().get_last_error(ctx_); }

  private:
    VReaderPluginCtx* ctx_ = nullptr;
};

// One picture as a frame callback received it, bytes copied.
struct Picture {
    std::int32_t stride = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t format = -1;
    std::vector<std::uint8_t> bytes;

    // Blue, green and red of the pixel at (x, y) of a BGR24 picture.
    const std::uint8_t* Pixel(int x, int y) const { return bytes.data() + y * stride + x * 3; }
};

// Keeps every picture handed to `Callback` (a CamFrameCallback whose user
// pointer is the recorder), from any thread.
class PictureRecorder {
  public:
    static void Callback(void* user, const std::uint8_t* data, std::int32_t size_or_stride,
                         std::int32_t width, std::int32_t height, std::int32_t format);

    std::vector<Picture> Pictures() const;
    std::size_t Count() const;
    // Waits until at least `count` pictures have arrived; true when they have.
    bool WaitForCount(std::size_t count, std::chrono::milliseconds timeout) const;
    void Clear();

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable added_;
    std::vector<Picture> pictures_;
};

}  // namespace tw::avstream_test
