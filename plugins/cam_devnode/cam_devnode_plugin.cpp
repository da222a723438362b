// The plug-in's table operations and its two exported entry points.

#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "device_listings.h"
#include "json_text.h"
#include "plugin_context.h"
#include "plugin_host/plugin_api/operation_guard.h"
#include "plugin_host/plugin_api/plugin_log.h"

namespace {

using tarnwatch::plugin::GuardOperation;
using tarnwatch::plugin::GuardVoidOperation;
using tarnwatch::plugin::PluginErrorState;

constexpr const char kPluginInfo[] =
    R"({"category":"camera","type":"V4L2","name":"V4L2 Camera","plugin_version":"1.0.0","api_major":1,"api_minor":2,"min_host_minor":0})";

// Records a failure in the context, or without one in the calling thread's
// creation error, and returns the status.
std::uint32_t Fail(CamPluginCtx* ctx, std::uint32_t status, const char* text) {
    if (ctx == nullptr) return PluginErrorState::FailCreate(status, text);
    return ctx->errorState.Fail(status, text);
}

// Holds the context pointer by value, so the callable stays usable after this function returns; a
// null context is fine, because Fail sorts that case out.
auto Recorder(CamPluginCtx* ctx) {
    return [ctx](std::uint32_t status, const char* text) { return Fail(ctx, status, text); };
}

// A capture thread that has finished stays joinable until V1Stop joins it, so the context counts
// as busy until then even with running false. Without the second test, V1Start could assign a new
// thread over a joinable one, which terminates the process.
bool CaptureBusy(const CamPluginCtx* ctx) {
    return ctx->running || ctx->captureThread.joinable();
}

std::int32_t V1Create(CamPluginCtx** out) {
    return GuardOperation(Recorder(nullptr), "unknown create exception", [&]() -> std::uint32_t {
        if (out == nullptr)
            return Fail(nullptr, PLUGIN_STATUS_INVALID_ARGUMENTS, "create output is null");
        *out = nullptr;
        // The caller's pointer is already null at this point, so an allocation that throws leaves
        // it null and not indeterminate.
        auto* ctx = new CamPluginCtx();
        PluginErrorState::ClearCreate();
        *out = ctx;
        return PLUGIN_STATUS_OK;
    });
}

void V1Stop(CamPluginCtx* ctx) {
    if (ctx == nullptr) return;
    GuardVoidOperation(Recorder(ctx), "unknown stop exception", [&] {
        // Cleared before the thread test, so a stop from the frame callback still withdraws the
        // running flag although it cannot join. The thread then stays joinable, and open and start
        // keep refusing until a stop from another thread has joined it.
        ctx->running = false;
        // From inside the frame callback the thread would wait for itself.
        if (ctx->captureThread.get_id() == std::this_thread::get_id()) {
            throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
        }
        // A context that was never started, or is already stopped, has no joinable thread;
        // stopping it again skips the join and just resets state and error.
        if (ctx->captureThread.joinable()) ctx->captureThread.join();
        // Set after the join, so that idle is not reported while the capture thread is still at
        // work.
        ctx->captureState.Set(CAM_CAPTURE_IDLE);
        ctx->errorState.Clear();
    });
}

void V1Close(CamPluginCtx* ctx) {
    if (ctx == nullptr) return;
    GuardVoidOperation(Recorder(ctx), "unknown close exception", [&] {
        V1Stop(ctx);
        // A stop that could not join (called from the frame callback) leaves
        // the capture thread using the device; it must stay.
        if (ctx->captureThread.joinable()) return;
        ctx->capture.reset();
        ctx->errorState.Clear();
    });
}

// Tears down in layers: V1Close calls V1Stop, which joins the thread, then the device is released
// and last the context. The layers return nothing, so each one looks at joinable() again to learn
// whether the join took place. Deleting a context with a joinable thread would terminate the
// process, so after a call from the frame callback the context stays allocated and has to be
// destroyed again from another thread.
void V1Destroy(CamPluginCtx* ctx) {
    if (ctx == nullptr) return;
    GuardVoidOperation(Recorder(ctx), "unknown destroy exception", [&] {
        V1Close(ctx);
        if (ctx->captureThread.joinable()) return;  // still in use by its capture thread
        delete ctx;
    });
}

const char* V1GetLastError(CamPluginCtx* ctx) {
    // With a null context the text comes from the creation error, which is kept per thread: ask on
    // the thread whose call failed.
    if (ctx != nullptr) return ctx->errorState.LastError();
    return PluginErrorState::CreateError();
}

std::int32_t V1Open(CamPluginCtx* ctx, const char* device, std::int32_t width, std::int32_t height,
                    std::int32_t fps, const char* options) {
    return GuardOperation(Recorder(ctx), "unknown open exception", [&]() -> std::uint32_t {
        // Zero is let through for width, height and fps, and so are null options; cam_plugin_open
        // receives them as they are.
        if (ctx == nullptr || device == nullptr || width < 0 || height < 0 || fps < 0) {
            return Fail(ctx, PLUGIN_STATUS_INVALID_ARGUMENTS, "invalid open arguments");
        }
        if (CaptureBusy(ctx))
            return Fail(ctx, PLUGIN_STATUS_ALREADY_RUNNING, "camera is already running");
        if (!tw::devnode::cam_plugin_open(ctx, device, width, height, fps, options)) {
            return Fail(ctx, PLUGIN_STATUS_FAILURE, "failed to open camera device");
        }
        ctx->errorState.Clear();
        return PLUGIN_STATUS_OK;
    });
}

std::int32_t V1Start(CamPluginCtx* ctx, CamFrameCallback callback, void* user) {
    return GuardOperation(Recorder(ctx), "unknown start exception", [&]() -> std::uint32_t {
        if (ctx == nullptr || callback == nullptr) {
            return Fail(ctx, PLUGIN_STATUS_INVALID_ARGUMENTS, "invalid start arguments");
        }
        if (CaptureBusy(ctx))
            return Fail(ctx, PLUGIN_STATUS_ALREADY_RUNNING, "camera is already running");
        // V1Close empties this, so a closed context must be opened again before it can start.
        if (!ctx->capture)
            return Fail(ctx, PLUGIN_STATUS_FAILURE, "failed to start camera capture");
        // Callback, user pointer, flag and state are all stored before the thread is created,
        // since the new thread may read them at once.
        ctx->frameCallback = callback;
        ctx->callbackUser = user;
        ctx->running = true;
        ctx->captureState.Set(CAM_CAPTURE_RUNNING);
        try {
            ctx->captureThread = std::thread(tw::devnode::RunCaptureThread, ctx);
        } catch (...) {
            // std::thread throws when the system cannot give it a thread. Without this reset
            // CaptureBusy would go on reporting a capture that does not exist; the rethrow leaves
            // the recording of the error to the guard.
            ctx->running = false;
            ctx->captureState.Set(CAM_CAPTURE_IDLE);
            throw;
        }
        ctx->errorState.Clear();
        return PLUGIN_STATUS_OK;
    });
}

// The error texts of one listing: the first two go to Fail, the fallback goes to the guard.
struct ListingTexts {
    const char* invalidArguments;
    const char* failure;
    const char* fallback;
};

// Runs one listing and hands its text to the host; no text is a failure.
template <typename Listing>
std::int32_t ServeListing(CamPluginCtx* ctx, bool argumentsGiven, char** out,
                          const ListingTexts& texts, Listing&& listing) {
    return GuardOperation(Recorder(ctx), texts.fallback, [&]() -> std::uint32_t {
        // argumentsGiven carries the check that differs between listings, such as a device name
        // being present; V1ListDevices needs none and passes true.
        if (ctx == nullptr || out == nullptr || !argumentsGiven) {
            return Fail(ctx, PLUGIN_STATUS_INVALID_ARGUMENTS, texts.invalidArguments);
        }
        *out = nullptr;
        const std::optional<std::string> text = listing();
        // A listing without text and a copy that failed both end as null and share one failure.
        // The copy passes to the host, which gives it back through V1FreeString.
        char* copy = text ? tw::devnode::DuplicateForHost(*text) : nullptr;
        if (copy == nullptr) return Fail(ctx, PLUGIN_STATUS_FAILURE, texts.failure);
        *out = copy;
        ctx->errorState.Clear();
        return PLUGIN_STATUS_OK;
    });
}

std::int32_t V1ListDevices(CamPluginCtx* ctx, char** out) {
    static constexpr ListingTexts kTexts{"invalid list_devices arguments",
                                         "failed to enumerate camera devices",
                                         "unknown list_devices exception"};
    return ServeListing(ctx, true, out, kTexts,
                        [] { return tw::devnode::cam_plugin_list_devices(); });
}

std::int32_t V1ListFormats(CamPluginCtx* ctx, const char* device, char** out) {
    static constexpr ListingTexts kTexts{"invalid list_formats arguments",
                                         "failed to enumerate camera formats",
                                         "unknown list_formats exception"};
    // The listing runs only after ServeListing has accepted the arguments, so the lambda never
    // sees a null device.
    return ServeListing(ctx, device != nullptr, out, kTexts,
                        [device] { return tw::devnode::cam_plugin_list_formats(device); });
}

std::int32_t V1ListControls(CamPluginCtx* ctx, const char* device, char** out) {
    static constexpr ListingTexts kTexts{"invalid list_controls arguments",
                                         "failed to enumerate camera controls",
                                         "unknown list_controls exception"};
    return ServeListing(ctx, device != nullptr, out, kTexts,
                        [device] { return tw::devnode::cam_plugin_list_controls(device); });
}

void V1FreeString(char* text) {
    std::free(text);
}

// The device's open never blocks (the node is opened non-blocking), so the
// plug-in offers no interrupt_open.
std::int32_t V1GetCaptureState(CamPluginCtx* ctx, char* reason, std::uint32_t reasonBytes) {
    // The address of the cell is formed only for a real context; a null one is passed on as a null
    // cell.
    return tarnwatch::plugin::CaptureStateCell::Report(
        ctx != nullptr ? &ctx->captureState : nullptr, reason, reasonBytes);
}

CamPluginApiV1 BuildTable() {
    // Zeroed first, so that an entry not assigned below stays null.
    CamPluginApiV1 table{};
    table.struct_size = sizeof(CamPluginApiV1);
    table.api_minor = PLUGIN_HOST_API_MINOR;
    table.set_log = tarnwatch::plugin::V1SetLog;
    table.create = V1Create;
    table.destroy = V1Destroy;
    table.get_last_error = V1GetLastError;
    table.open = V1Open;
    table.close = V1Close;
    table.start = V1Start;
    table.stop = V1Stop;
    table.list_devices = V1ListDevices;
    table.list_formats = V1ListFormats;
    table.list_controls = V1ListControls;
    table.free_string = V1FreeString;
    table.get_capture_state = V1GetCaptureState;
    return table;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const char* plugin_info() {
    return kPluginInfo;
}

extern "C" __attribute__((visibility("default"))) std::int32_t cam_plugin_get_api_v1(
    std::uint32_t, CamPluginApiV1* table) {
    // Built on the first call and then shared by later ones; C++ makes this initialisation happen
    // once even when threads call together. The unnamed first argument is not looked at.
    static const CamPluginApiV1 kTable = BuildTable();
    return tarnwatch::plugin::ServeApiTable(table, kTable, "invalid camera API output table",
                                            "unknown camera API getter exception");
}
