// Entry points and function table of the FFmpeg stream camera plug-in.
#include <cstdint>
#include <string>
#include <thread>

#include "cam_context.h"
#include "capture_thread.h"
#include "file_scan.h"
#include "plugin_host/plugin_api/cam_plugin_api.h"
#include "plugin_host/plugin_api/capture_reason.h"
#include "plugin_host/plugin_api/operation_guard.h"
#include "plugin_host/plugin_api/plugin_log.h"
#include "plugins/avstream_common/ffmpeg_logging.h"
#include "source_open.h"

namespace {

using tarnwatch::plugin::FillReason;
using tarnwatch::plugin::GuardOperation;
using tarnwatch::plugin::GuardVoidOperation;
using tarnwatch::plugin::PluginErrorState;

constexpr char kPluginInfo[] =
    R"({"category":"camera","type":"LIBAV","name":"FFmpeg/libav Camera","plugin_version":"1.0.0","api_major":1,"api_minor":2,"min_host_minor":0})";

constexpr int kDefaultRequestedFps = 30;

// Records a failure in the context, or in the thread's creation error when
// there is no context, and returns its status.
std::int32_t Fail(CamPluginCtx* ctx, std::uint32_t status, const std::string& text) {
    if (ctx == nullptr)
        return static_cast<std::int32_t>(PluginErrorState::FailCreate(status, text));
    return static_cast<std::int32_t>(ctx->error_state.Fail(status, text));
}

// Binds Fail to a context for the guards. A null context is allowed: the text then goes to the
// creation error, which V1GetLastError returns for a null context.
auto RecordIn(CamPluginCtx* ctx) {
    return [ctx](std::uint32_t status, const char* text) { return Fail(ctx, status, text); };
}

// Clearing on success keeps V1GetLastError from returning the text of an earlier failure.
std::int32_t Succeed(CamPluginCtx* ctx) {
    ctx->error_state.Clear();
    return PLUGIN_STATUS_OK;
}

// Capture runs, or its thread has ended by itself but was not joined yet.
bool CaptureBusy(const CamPluginCtx* ctx) {
    // Assigning a new std::thread over a joinable one ends the process, so a finished but unjoined
    // thread must count as busy.
    return ctx->running.load() || ctx->capture_thread.joinable();
}

CamPluginCtx* cam_plugin_create() {
    tw::avstream::ConfigureFfmpegLogging();
    return new CamPluginCtx();
}

// Works without a running capture too, as the join is then skipped. It must not run on the capture
// thread, which cannot join itself.
void cam_plugin_stop(CamPluginCtx* ctx) {
    // The request comes before the join, which waits until the capture thread has returned.
    ctx->stop_requested.store(true);
    ctx->running.store(false);
    if (ctx->capture_thread.joinable()) ctx->capture_thread.join();
    // Set after the join, so that the capture thread can no longer write a state over it.
    ctx->capture_state.Set(CAM_CAPTURE_IDLE);
}

void cam_plugin_close(CamPluginCtx* ctx) {
    // The capture thread uses the decoder and scaler, so it must be joined before the source is
    // released.
    cam_plugin_stop(ctx);
    ctx->stop_requested.store(true);
    tw::cam_avstream::ReleaseSource(ctx);
    ctx->open_interrupted.store(false);
}

void cam_plugin_destroy(CamPluginCtx* ctx) {
    // Closing first also joins the thread; deleting a context with a joinable std::thread would
    // end the process.
    cam_plugin_close(ctx);
    delete ctx;
}

bool OpenAndProbe(CamPluginCtx* ctx, std::string* reason) {
    if (!tw::cam_avstream::open_av(ctx, ctx->source, reason)) return false;
    if (!tw::cam_avstream::ProbeFirstFrameAndRewind(ctx)) {
        // The source did open, so it has to be released here before the failure is reported. An
        // interrupt takes precedence: with both flags set the reason is "interrupted", not
        // "stopped".
        tw::cam_avstream::ReleaseSource(ctx);
        *reason = ctx->open_interrupted.load() ? "interrupted"
                  : ctx->stop_requested.load() ? "stopped"
                                               : "no picture could be decoded";
        return false;
    }
    return true;
}

// False, with the cause in `reason`, when the source cannot be opened or gives
// no first picture. An interrupt_open made before it or while it runs ends it
// early.
bool cam_plugin_open(CamPluginCtx* ctx, const char* device, int width, int height, int fps,
                     std::string* reason) {
    // cam_plugin_stop leaves this flag set. Left over from an earlier session, it would make a
    // failed probe read as "stopped".
    ctx->stop_requested.store(false);
    // Set before `open_interrupted` is looked at below. A request made earlier is caught by that
    // look, a later one by the interrupt test, which needs both flags.
    ctx->opening.store(true);
    ctx->capture_state.Set(CAM_CAPTURE_OPENING);
    // Opening again without a close in between is allowed, so the previous source goes first.
    tw::cam_avstream::ReleaseSource(ctx);
    ctx->source = device;
    ctx->requested_width = width;
    ctx->requested_height = height;
    // V1Open refuses negative rates, so through it only 0 selects the default: 0 becomes 30, while
    // 25 stays 25.
    ctx->requested_fps = fps > 0 ? fps : kDefaultRequestedFps;
    bool opened = false;
    if (ctx->open_interrupted.load())
        *reason = "interrupted";
    else
        opened = OpenAndProbe(ctx, reason);
    ctx->opening.store(false);
    // The state is idle either way; only a failed open leaves its reason there for the host to
    // read.
    ctx->capture_state.Set(CAM_CAPTURE_IDLE, opened ? std::string() : *reason);
    return opened;
}

void cam_plugin_start(CamPluginCtx* ctx, CamFrameCallback callback, void* user) {
    // The callback, flags and state are all set before the thread exists. The thread therefore
    // sees them from its start, and a capture that ends at once is not marked as running
    // afterwards.
    ctx->frame_callback = callback;
    ctx->callback_user = user;
    ctx->running.store(true);
    ctx->stop_requested.store(false);
    ctx->capture_state.Set(CAM_CAPTURE_RUNNING);
    try {
        // A lambda rather than the bare function: the thread's state type then
        // has internal linkage, so no symbol of it is exported where another
        // plug-in's same-named context type could bind to it.
        ctx->capture_thread = std::thread([ctx] { tw::cam_avstream::RunCapture(ctx); });
    } catch (...) {
        // std::thread throws when no thread can be created. Undoing the flag keeps CaptureBusy
        // from refusing the next start, and the exception goes on to the guard in V1Start.
        ctx->running.store(false);
        ctx->capture_state.Set(CAM_CAPTURE_IDLE);
        throw;
    }
}

std::int32_t cam_plugin_scan_file(CamPluginCtx* ctx, const char* path, CamFrameCallback frame_cb,
                                  void* frame_user, CamProgressCallback progress_cb,
                                  void* progress_user, volatile std::int32_t* cancel,
                                  double* fps_out, std::int64_t* frame_count_out,
                                  std::int64_t* start_time_out) {
    std::string reason;
    // This points into the context, so the lender must not be replaced while the scan runs.
    const CamPictureLender* lender =
        ctx->picture_lender.lend != nullptr ? &ctx->picture_lender : nullptr;
    const tw::cam_avstream::ScanOutcome outcome =
        tw::cam_avstream::ScanFile(path, frame_cb, frame_user, progress_cb, progress_user, cancel,
                                   fps_out, frame_count_out, start_time_out, lender, &reason);
    // Looked at before the outcome: once the flag is set the scan is reported as cancelled, even
    // if it completed or failed for another reason.
    if (cancel != nullptr && *cancel != 0) {
        return Fail(ctx, PLUGIN_STATUS_CANCELLED, "file scan cancelled");
    }
    // A read error in mid-file, or a file that ends before the frames it
    // states, is a failure too: the host keeps what came before, but must not
    // take the scan for complete.
    if (outcome != tw::cam_avstream::ScanOutcome::kCompleted) {
        return Fail(ctx, PLUGIN_STATUS_FAILURE, "failed to scan video file: " + reason);
    }
    return Succeed(ctx);
}

std::int32_t V1Create(CamPluginCtx** out) {
    return GuardOperation(RecordIn(nullptr), "unknown create exception", [&]() -> std::int32_t {
        if (out == nullptr)
            return Fail(nullptr, PLUGIN_STATUS_INVALID_ARGUMENTS, "create output is null");
        *out = nullptr;
        // `*out` is already null here, so an exception while creating leaves the host with null
        // and not a stray pointer.
        CamPluginCtx* ctx = cam_plugin_create();
        PluginErrorState::ClearCreate();
        *out = ctx;
        return PLUGIN_STATUS_OK;
    });
}

void V1Destroy(CamPluginCtx* ctx) {
    if (ctx == nullptr) return;
    // An exception can only leave the close, which comes before the delete, so the recorder still
    // has a live context to write to.
    GuardVoidOperation(RecordIn(ctx), "unknown destroy exception",
                       [&] { cam_plugin_destroy(ctx); });
}

const char* V1GetLastError(CamPluginCtx* ctx) {
    return ctx != nullptr ? ctx->error_state.LastError() : PluginErrorState::CreateError();
}

std::int32_t V1Open(CamPluginCtx* ctx, const char* device, std::int32_t width, std::int32_t height,
                    std::int32_t fps, const char* /*options_json: not read*/) {
    // The status is kept instead of returned at once, so that the interrupt request is cleared on
    // every path. An open refused for a null device, for example, uses the request up as well.
    const std::int32_t status =
        GuardOperation(RecordIn(ctx), "unknown open exception", [&]() -> std::int32_t {
            // Zero is accepted for all three numbers. Fail copes with a null context, so one test
            // covers both pointers.
            if (ctx == nullptr || device == nullptr || width < 0 || height < 0 || fps < 0) {
                return Fail(ctx, PLUGIN_STATUS_INVALID_ARGUMENTS, "invalid open arguments");
            }
            // Must precede cam_plugin_open, which releases the source that a running capture
            // thread is still using.
            if (CaptureBusy(ctx))
                return Fail(ctx, PLUGIN_STATUS_ALREADY_RUNNING, "camera is already running");
            std::string reason;
            if (!cam_plugin_open(ctx, device, width, height, fps, &reason)) {
                return Fail(ctx, PLUGIN_STATUS_FAILURE,
                            FillReason(tarnwatch::plugin::kReasonOpenFailed, {reason}));
            }
            return Succeed(ctx);
        });
    // The request was this open's, whatever became of it.
    if (ctx != nullptr) ctx->open_interrupted.store(false);
    return status;
}

void V1Close(CamPluginCtx* ctx) {
    if (ctx == nullptr) return;
    GuardVoidOperation(RecordIn(ctx), "unknown close exception", [&] {
        cam_plugin_close(ctx);
        // Skipped when the close throws, so the text of that failure is not wiped.
        ctx->error_state.Clear();
    });
}

std::int32_t V1Start(CamPluginCtx* ctx, CamFrameCallback callback, void* user) {
    return GuardOperation(RecordIn(ctx), "unknown start exception", [&]() -> std::int32_t {
        if (ctx == nullptr || callback == nullptr) {
            return Fail(ctx, PLUGIN_STATUS_INVALID_ARGUMENTS, "invalid start arguments");
        }
        // A capture that ended by itself has `running` false but its thread still joinable, so a
        // new start is refused until V1Stop or V1Close has joined it.
        if (CaptureBusy(ctx))
            return Fail(ctx, PLUGIN_STATUS_ALREADY_RUNNING, "camera is already running");
        // No decoder means that no source is open.
        if (ctx->decoder == nullptr)
            return Fail(ctx, PLUGIN_STATUS_FAILURE, "failed to start video capture");
        cam_plugin_start(ctx, callback, user);
        return Succeed(ctx);
    });
}

void V1Stop(CamPluginCtx* ctx) {
    if (ctx == nullptr) return;
    GuardVoidOperation(RecordIn(ctx), "unknown stop exception", [&] {
        cam_plugin_stop(ctx);
        ctx->error_state.Clear();
    });
}

std::int32_t V1ScanFile(CamPluginCtx* ctx, const char* path, CamFrameCallback frame_cb,
                        void* frame_user, CamProgressCallback progress_cb, void* progress_user,
                        volatile std::int32_t* cancel, double* fps_out,
                        std::int64_t* frame_count_out, std::int64_t* start_time_out) {
    return GuardOperation(RecordIn(ctx), "unknown scan_file exception", [&]() -> std::int32_t {
        if (path == nullptr || ctx == nullptr || frame_cb == nullptr) {
            return Fail(ctx, PLUGIN_STATUS_INVALID_ARGUMENTS, "invalid scan_file arguments");
        }
        // Checked up front, so a scan cancelled before it began does not touch the file.
        if (cancel != nullptr && *cancel != 0) {
            return Fail(ctx, PLUGIN_STATUS_CANCELLED, "file scan cancelled");
        }
        // There is no CaptureBusy test: ScanFile is given the path and callbacks, not this
        // context, so a camera open here keeps its source and decoder.
        return cam_plugin_scan_file(ctx, path, frame_cb, frame_user, progress_cb, progress_user,
                                    cancel, fps_out, frame_count_out, start_time_out);
    });
}

std::int32_t V1GetCaptureState(CamPluginCtx* ctx, char* reason, std::uint32_t reason_bytes) {
    // Goes straight to the state cell and leaves the last error alone, so polling does not disturb
    // the error text.
    return tarnwatch::plugin::CaptureStateCell::Report(
        ctx != nullptr ? &ctx->capture_state : nullptr, reason, reason_bytes);
}

void V1InterruptOpen(CamPluginCtx* ctx) {
    // A single atomic store, so another thread can make the request while V1Open is blocking. It
    // takes effect only on an open, not on a running capture.
    if (ctx != nullptr) ctx->open_interrupted.store(true);
}

void V1LendPictures(CamPluginCtx* ctx, const CamPictureLender* lender) {
    if (ctx == nullptr) return;
    // A lender without both functions is no lender.
    const bool usable =
        lender != nullptr && lender->lend != nullptr && lender->give_back != nullptr;
    // The struct is copied, so the host's own need not outlive the call, though its functions and
    // `user` must stay valid. Null or an incomplete lender ends earlier lending, and
    // cam_plugin_scan_file relies on this when it tests `lend` alone.
    ctx->picture_lender = usable ? *lender : CamPictureLender{};
}

CamPluginApiV1 BuildTable() {
    // Value-initialised, so an entry that is not assigned below is null and not garbage.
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
    table.scan_file = V1ScanFile;
    table.get_capture_state = V1GetCaptureState;
    table.interrupt_open = V1InterruptOpen;
    table.lend_pictures = V1LendPictures;
    return table;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const char* plugin_info() {
    // The host may ask for the information before it creates a context, so logging is set up here
    // as well as in cam_plugin_create.
    tw::avstream::ConfigureFfmpegLogging();
    // A string constant: the pointer stays valid while the plug-in is loaded, and the host must
    // not free it.
    return kPluginInfo;
}

extern "C" __attribute__((visibility("default"))) std::int32_t cam_plugin_get_api_v1(
    std::uint32_t /*host_minor: not examined*/, CamPluginApiV1* table) {
    // Every host gets the same table whatever minor version it states, built afresh for each call.
    return tarnwatch::plugin::ServeApiTable(table, BuildTable(), "invalid camera API output table",
                                            "unknown camera API getter exception");
}
