// One frame of a camera grabbed through its camera plug-in on a context of
// its own, independent of any running camera, for the stream test of the
// camera dialogs and the reference picture of the mask maker; and the write
// test of a camera's output folder.
//
// Threading: the functions run on the calling (GUI) thread and block it
// while the plug-in is created, opened and started and then for at most
// kCaptureWait until the first frame; the frame callback runs on the
// plug-in's capture thread. A CaptureStop given to the capture ends it from
// another thread (the shutdown's). Failure: every failure is a short English text
// in the caller's message (never an exception, never a log line), and the
// output image is left untouched.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "config/cam_cfg.h"
#include "plugin_host/plugin_registry.h"
#include "ui/common/gui_image.h"

// How long a capture waits for the first frame after a successful start.
inline constexpr std::chrono::seconds kCaptureWait{3};

// The hand-over between the plug-in's capture thread and the waiting caller.
// Only the first delivered frame counts; `done` is the wait's predicate, so
// a frame that arrives before the wait begins is not lost.
struct TestStreamFrameCtx {
    std::mutex mtx;
    std::condition_variable cv;
    bool done = false;
    GuiImage image;       // Rgb24, or empty when the frame could not be used
    std::string message;  // why the image is empty
};

// Ends a capture from another thread: an opening is interrupted where the
// plug-in can interrupt it, and the wait for the first frame ends; the
// capture then fails with "stopped". A request before the capture opens
// counts too.
class CaptureStop {
  public:
    // Any thread.
    void Request();
    bool Requested() const { return requested_.load(); }
    // The capture's: between Opening and Opened a request interrupts the
    // plug-in's open. False, registering nothing, when a request came first.
    bool Opening(const CamPluginApiV1& api, CamPluginCtx* ctx);
    void Opened();

  private:
    std::atomic<bool> requested_{false};
    std::mutex mtx_;
    const CamPluginApiV1* api_ = nullptr;  // under mtx_, while the open runs
    CamPluginCtx* ctx_ = nullptr;          // under mtx_, while the open runs
};

// The plug-in's frame callback; `user` is a TestStreamFrameCtx. Accepts
// GRAY8 and BGR24 frames; any other layout hands over an empty image with
// "unsupported frame format".
void TestStreamFrameCb(void* user, const uint8_t* data, int stride, int width, int height,
                       int pixel_format);

// Opens the camera's `type` from `cameras` with its `device`, `width`,
// `height`, `fps` and its plug-in options overlaid with the eight settings
// of the record (the record wins), starts it and waits for one frame. True
// with an Rgb24 frame in `out` and "ok <w>x<h>"; false with one of: "device
// empty", "camera plugin not found: <type>", "camera plugin is incomplete:
// <type>", "plugin create failed (status=N)[: text]", "invalid camera options:
// <reason>", "open failed (status=N)[: text]", "start failed (status=N)[:
// text]", "read timeout", "unsupported frame format", "frame copy failed", the
// converter's text, "read failed", "stopped" (by `stop`, may be null). The
// context is stopped when it was started, closed when it was opened and
// always destroyed once created.
bool CaptureStreamFrame(const CameraRegistry& cameras, const CamCfg& cfg, GuiImage& out,
                        std::string& message, CaptureStop* stop = nullptr);
// The same with the program's camera registry.
bool CaptureStreamFrame(const CamCfg& cfg, GuiImage& out, std::string& message,
                        CaptureStop* stop = nullptr);

// One frame for the mask maker: CaptureStreamFrame's result with its message
// as the error, and "captured camera frame is empty" for an empty frame. On
// success the error is emptied. `error` may be null.
bool CaptureMaskReference(const CamCfg& cfg, GuiImage& out, std::string* error);

// The size of a captured frame, in pixels.
struct FrameSize {
    int width = 0;
    int height = 0;
};

// The stream test of the camera dialogs: CaptureStreamFrame's result and
// message; on success the frame replaces g_last_preview (under live_mtx) and
// its size goes to `found` when given (untouched on failure); `stop` (may be
// null) ends it.
bool TestStream(const CamCfg& cfg, std::string& message, FrameSize* found = nullptr,
                CaptureStop* stop = nullptr);

// Writes and removes ".write_test" in the camera's output root
// (ResolveOutputRootForCam), creating the folder first. "ok" and true, or
// "mkdir failed" / "open failed" and false. A failing removal is ignored.
bool TestWrite(const CamCfg& cfg, std::string& message);
