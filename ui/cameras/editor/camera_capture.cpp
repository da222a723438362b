/*
 * Grabs one camera frame on a short-lived plug-in context for the stream test and the mask maker,
 * and probes an output folder by writing to it. A capture goes through create, open, start and
 * wait, then undoes as much of that as succeeded. TestStreamFrameCb converts frames and passes the
 * first one through a mutex-guarded struct on the capturing caller's stack. CaptureStop knows the
 * context only while open runs; during the wait its flag is polled instead. The frame reaches the
 * caller's image only after the context has been destroyed.
 */
#include "camera_capture.h"

#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

#include "app/configs_folder.h"
#include "app/shell_globals.h"
#include "camera/cam_plugin.h"
#include "plugin_host/table_slots.h"

namespace {

// "<what> failed (status=N)" with ": <plug-in text>" when it has one.
std::string StatusFailure(const char* what, int32_t status, const std::string& text) {
    std::string message = std::string(what) + " failed (status=" + std::to_string(status) + ")";
    if (!text.empty()) message += ": " + text;
    return message;
}

// interrupt_open is left out because a capture works without it; Request looks for that slot
// itself.
bool HasCaptureSlots(const CamPluginApiV1& api) {
    return HasSlot(api, &CamPluginApiV1::create) && HasSlot(api, &CamPluginApiV1::destroy) &&
           HasSlot(api, &CamPluginApiV1::open) && HasSlot(api, &CamPluginApiV1::close) &&
           HasSlot(api, &CamPluginApiV1::start) && HasSlot(api, &CamPluginApiV1::stop);
}

// How often the wait for the first frame looks whether it was stopped.
constexpr std::chrono::milliseconds kStopCheck{100};

}  // namespace

void CaptureStop::Request() {
    // Held across the interrupt call, so Opened blocks until it returns and the capture cannot
    // close or destroy the context in the meantime.
    std::lock_guard lock(mtx_);
    // Set under the lock that Opening takes: a request either comes first and makes Opening return
    // false, or comes later and finds the registered context.
    requested_.store(true);
    if (api_ != nullptr && HasSlot(*api_, &CamPluginApiV1::interrupt_open))
        api_->interrupt_open(ctx_);
}

bool CaptureStop::Opening(const CamPluginApiV1& api, CamPluginCtx* ctx) {
    std::lock_guard lock(mtx_);
    if (requested_.load()) return false;
    api_ = &api;
    ctx_ = ctx;
    return true;
}

// Has to run once open has returned, whatever its status, because the context may be destroyed
// soon afterwards.
void CaptureStop::Opened() {
    std::lock_guard lock(mtx_);
    api_ = nullptr;
    ctx_ = nullptr;
}

void TestStreamFrameCb(void* user, const uint8_t* data, int stride, int width, int height,
                       int pixel_format) {
    auto* ctx = static_cast<TestStreamFrameCtx*>(user);
    if (ctx == nullptr) return;
    // The pixel work is done before the lock is taken, so the waiting caller is not held up by it.
    GuiImage rgb;
    std::string message;
    GuiImageFormat source_format = GuiImageFormat::None;
    if (pixel_format == FRAME_PIXEL_FORMAT_GRAY8) source_format = GuiImageFormat::Gray8;
    if (pixel_format == FRAME_PIXEL_FORMAT_BGR24) source_format = GuiImageFormat::Bgr24;
    if (source_format == GuiImageFormat::None) {
        message = "unsupported frame format";
    } else {
        const GuiImage copy = WrapCopiedGuiImage(data, stride, width, height, source_format);
        if (copy.Empty())
            message = "frame copy failed";
        else
            ConvertGuiImage(copy, GuiImageFormat::Rgb24, rgb, &message);
    }
    std::lock_guard lock(ctx->mtx);
    // The caller may already have moved the first image out, so later frames must not refill the
    // hand-over.
    if (ctx->done) return;
    ctx->image = std::move(rgb);
    ctx->message = std::move(message);
    ctx->done = true;
    ctx->cv.notify_one();
}

bool CaptureStreamFrame(const CameraRegistry& cameras, const CamCfg& cfg, GuiImage& out,
                        std::string& message, CaptureStop* stop) {
    if (cfg.device.empty()) {
        message = "device empty";
        return false;
    }
    const CameraRegistry::Entry* entry = cameras.Get(cfg.type);
    if (entry == nullptr) {
        message = "camera plugin not found: " + cfg.type;
        return false;
    }
    const CamPluginApiV1& api = entry->api;
    if (!HasCaptureSlots(api)) {
        message = "camera plugin is incomplete: " + cfg.type;
        return false;
    }
    CamPluginCtx* ctx = nullptr;
    const int32_t created = api.create(&ctx);
    if (created != PLUGIN_STATUS_OK || ctx == nullptr) {
        message = StatusFailure("plugin create", created, CopyPluginError(*entry, nullptr));
        return false;
    }

    // Declared after the context so that it outlives every callback: the
    // context is stopped, closed and destroyed below before it goes.
    TestStreamFrameCtx handover;
    // From here on a failure is recorded instead of returned, so that all paths reach the one
    // teardown below; these flags tell it what to undo.
    bool opened = false;
    bool started = false;
    bool done = false;
    GuiImage frame;
    std::string frame_message;
    std::string failure;

    std::string options;
    std::string merge_error;
    if (!MergeCameraOpenOptions(cfg, &options, &merge_error)) {
        failure = "invalid camera options: " + merge_error;
    } else if (stop != nullptr && !stop->Opening(api, ctx)) {
        failure = "stopped";
    } else {
        const int32_t open_status =
            api.open(ctx, cfg.device.c_str(), cfg.width, cfg.height, cfg.fps, options.c_str());
        if (stop != nullptr) stop->Opened();
        const auto stopped = [stop] { return stop != nullptr && stop->Requested(); };
        // Tested before the status, since an interrupted open may report an error of its own. The
        // open may also have succeeded just before the request, so `opened` still follows the
        // status and the device gets closed.
        if (stopped()) {
            failure = "stopped";
            opened = open_status == PLUGIN_STATUS_OK;
        } else if (open_status != PLUGIN_STATUS_OK) {
            failure = StatusFailure("open", open_status, CopyPluginError(*entry, ctx));
        } else {
            opened = true;
            const int32_t start_status = api.start(ctx, TestStreamFrameCb, &handover);
            if (start_status != PLUGIN_STATUS_OK) {
                failure = StatusFailure("start", start_status, CopyPluginError(*entry, ctx));
            } else {
                started = true;
                std::unique_lock lock(handover.mtx);
                // The time limit starts after start has returned, so a slow open does not use it
                // up.
                const auto until = std::chrono::steady_clock::now() + kCaptureWait;
                // Waits in slices of kStopCheck because Request does not notify this condition
                // variable; a stop is noticed after about 100 ms at most. The last slice may end
                // slightly past the deadline.
                while (!handover.done && !stopped() && std::chrono::steady_clock::now() < until)
                    handover.cv.wait_for(lock, kStopCheck);
                done = handover.done;
                // A frame that has arrived wins over a stop requested during the wait.
                if (!done && stopped()) failure = "stopped";
                if (done) {
                    frame = std::move(handover.image);
                    frame_message = handover.message;
                }
            }
        }
    }

    // The hand-over lock is released by now. The callback takes the same mutex, so a stop that
    // waits for a running callback would hang if it were still held.
    if (started) api.stop(ctx);
    if (opened) api.close(ctx);
    api.destroy(ctx);

    if (!failure.empty()) {
        message = failure;
        return false;
    }
    if (!done) {
        message = "read timeout";
        return false;
    }
    if (frame.Empty()) {
        message = frame_message.empty() ? "read failed" : frame_message;
        return false;
    }
    message = "ok " + std::to_string(frame.Width()) + "x" + std::to_string(frame.Height());
    out = std::move(frame);
    return true;
}

bool CaptureStreamFrame(const CamCfg& cfg, GuiImage& out, std::string& message, CaptureStop* stop) {
    return CaptureStreamFrame(g_pluginMgr.cameras, cfg, out, message, stop);
}

bool CaptureMaskReference(const CamCfg& cfg, GuiImage& out, std::string* error) {
    GuiImage frame;
    std::string message;
    // No CaptureStop is passed, so this capture ends only with a frame, a failure or the time
    // limit.
    if (!CaptureStreamFrame(cfg, frame, message)) {
        if (error != nullptr) *error = message;
        return false;
    }
    if (frame.Empty()) {
        if (error != nullptr) *error = "captured camera frame is empty";
        return false;
    }
    out = std::move(frame);
    if (error != nullptr) error->clear();
    return true;
}

bool TestStream(const CamCfg& cfg, std::string& message, FrameSize* found, CaptureStop* stop) {
    GuiImage frame;
    if (!CaptureStreamFrame(cfg, frame, message, stop)) return false;
    if (found != nullptr) *found = {frame.Width(), frame.Height()};
    // Locked only for the replacement, so the seconds a capture may take do not block other users
    // of live_mtx.
    std::lock_guard lock(live_mtx);
    g_last_preview = std::move(frame);
    return true;
}

bool TestWrite(const CamCfg& cfg, std::string& message) {
    const std::filesystem::path folder = ResolveOutputRootForCam(cfg);
    std::error_code error;
    // A folder that already exists is not an error here.
    std::filesystem::create_directories(folder, error);
    if (error) {
        message = "mkdir failed";
        return false;
    }
    const std::filesystem::path probe = folder / ".write_test";
    {
        // The inner scope closes the file before the removal, since Windows may refuse to delete
        // an open file.
        std::ofstream file(probe, std::ios::out | std::ios::trunc);
        if (!file.is_open()) {
            message = "open failed";
            return false;
        }
        file << "ok";
    }
    std::filesystem::remove(probe, error);
    message = "ok";
    return true;
}
