/*
 * Drives a camera through a plug-in's function table, from creating its context to closing it.
 * OpenAndStart makes one attempt, either directly for Start or repeatedly on the thread that
 * KeepStarting launches. Frames then come in through LiveFrameCb to OnFrame, which sets the
 * preview and queues a bundle for detection. Stop raises the stop request, waits for the starting
 * thread to end and lets StopCapture close the plug-in and join detection. open_mtx guards the
 * interrupt exchange with a running open, starting_mtx the starting thread's state, and stop_mtx
 * keeps StopCapture calls apart.
 */
#include "cam_plugin.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>

#include "frame_conversion.h"
#include "plugin_host/plugin_options.h"
#include "plugin_host/table_slots.h"
#include "wall_clock.h"

namespace {

constexpr float kFallbackFps = 30.0f;

// These four slots are required before an attempt is made. Others, such as interrupt_open and
// get_capture_state, are tested where they are used and may be absent.
bool HasCaptureSlots(const CamPluginApiV1& api) {
    return HasSlot(api, &CamPluginApiV1::open) && HasSlot(api, &CamPluginApiV1::close) &&
           HasSlot(api, &CamPluginApiV1::start) && HasSlot(api, &CamPluginApiV1::stop);
}

// Room for a plug-in's capture-state reason.
constexpr std::size_t kCaptureReasonBytes = 256;

// How often Stop asks again while KeepStarting's thread is still opening.
constexpr auto kStopRepeat = std::chrono::milliseconds(100);

}  // namespace

namespace {

nlohmann::json CameraOpenOverrides(const CamCfg& camera) {
    return {
        {"format", camera.format},
        {"exposure_auto", camera.exposureAuto},
        {"exposure_ms", camera.exposureMs},
        {"gain_auto", camera.gainAuto},
        {"gain", camera.gain},
        {"width", camera.width},
        {"height", camera.height},
        {"fps", camera.fps},
    };
}

}  // namespace

bool MergeCameraOpenOptions(const CamCfg& camera, std::string* out, std::string* error) {
    return MergePluginOptionsJson(camera.camera_plugin_options, CameraOpenOverrides(camera), out,
                                  error);
}

// Yields options in either case: when the configured ones cannot be merged, the camera's own
// fields are sent alone and the reason is logged.
std::string BuildCameraOpenOptions(const CamCfg& camera, const std::string& type) {
    std::string merged;
    std::string error;
    if (MergeCameraOpenOptions(camera, &merged, &error)) return merged;
    spdlog::warn("CamPlugin: ignoring invalid camera options for '{}' (type={}): {}", camera.name,
                 type, error);
    // The replace handler substitutes invalid UTF-8, for instance in the format text, where the
    // default handler would throw.
    return CameraOpenOverrides(camera).dump(-1, ' ', false,
                                            nlohmann::json::error_handler_t::replace);
}

// A failed creation does not throw; it leaves ctx null, which OpenAndStart later reports as
// unusable. The registry entry is kept by address and must outlive this object.
CamPlugin::CamPlugin(const CamCfg& camera, MeteorQueue* meteorQueue, const StationCfg& station,
                     const CameraRegistry::Entry& registryEntry, const DetectorRegistry* detectors)
    : Cam(camera, meteorQueue, station, detectors), entry(&registryEntry) {
    const CamPluginApiV1& api = entry->api;
    if (!HasSlot(api, &CamPluginApiV1::create)) {
        spdlog::error("CamPlugin: plugin '{}' has no v1 create function", entry->type);
        return;
    }
    const int32_t status = api.create(&ctx);
    if (status != PLUGIN_STATUS_OK || ctx == nullptr) {
        const std::string error = CopyPluginError(*entry, nullptr);
        spdlog::error("CamPlugin: failed to create context (type={}, status={}{})", entry->type,
                      status, ErrorSuffix(error));
        // A plug-in may have written a pointer despite its error status; clearing it keeps later
        // calls and the destructor from using it.
        ctx = nullptr;
    }
}

CamPlugin::~CamPlugin() {
    // Must come before destroy, since until then the starting thread, detection and the plug-in's
    // callback may still use this object or the context.
    Stop(false);
    if (ctx != nullptr && HasSlot(entry->api, &CamPluginApiV1::destroy)) entry->api.destroy(ctx);
    ctx = nullptr;
}

// Without this reset after a stop, the next OpenAndStart would return kStopped before opening.
void CamPlugin::PrepareStart() {
    stop_requested.exchange(false);
}

void CamPlugin::RequestStop() {
    // The flag is raised before the lock is taken. OpenAndStart therefore either sees it in its
    // own locked check or has already set in_open, in which case the interrupt goes out here.
    stop_requested.exchange(true);
    std::lock_guard lock(open_mtx);
    if (in_open && ctx != nullptr && HasSlot(entry->api, &CamPluginApiV1::interrupt_open)) {
        entry->api.interrupt_open(ctx);
        interrupt_sent = true;
    }
}

int CamPlugin::CaptureReport(std::string* reason) const {
    if (ctx == nullptr || !HasSlot(entry->api, &CamPluginApiV1::get_capture_state))
        return kNoCaptureReport;
    // Zero-filled, so a plug-in that writes no reason yields an empty string.
    char text[kCaptureReasonBytes] = {};
    const int32_t state = entry->api.get_capture_state(ctx, text, sizeof(text));
    if (reason != nullptr) *reason = text;
    return state;
}

bool CamPlugin::Start() {
    return OpenAndStart(false) == Attempt::kStarted;
}

// One attempt, with four outcomes. kUnusable marks a missing context or incomplete table, which
// trying again cannot cure; kFailed may be repeated; kStopped means a stop request won. A failure
// shows as kRetrying during a retry and as kFailed otherwise.
CamPlugin::Attempt CamPlugin::OpenAndStart(bool retrying) {
    const CamPluginApiV1& api = entry->api;
    const StartPhase failed = retrying ? StartPhase::kRetrying : StartPhase::kFailed;
    if (ctx == nullptr) {
        spdlog::error("CamPlugin: no plugin context for type '{}'", entry->type);
        SetStartPhase(StartPhase::kFailed, StartFailure::kNoContext, entry->type);
        return Attempt::kUnusable;
    }
    if (!HasCaptureSlots(api)) {
        spdlog::error("CamPlugin: plugin '{}' has an incomplete v1 camera table", entry->type);
        SetStartPhase(StartPhase::kFailed, StartFailure::kIncomplete, entry->type);
        return Attempt::kUnusable;
    }
    {
        // Testing the flag and setting in_open under one lock leaves no gap in which a stop
        // request could be missed by both sides.
        std::lock_guard lock(open_mtx);
        if (stop_requested.load()) return Attempt::kStopped;
        in_open = true;
    }
    // A retry keeps showing the failure it retries while it opens again.
    if (!retrying || start_phase.load() != StartPhase::kRetrying)
        SetStartPhase(StartPhase::kStarting);

    const std::string options = BuildCameraOpenOptions(cam_cfg, entry->type);
    // Called without open_mtx, because RequestStop needs that mutex to interrupt an open that
    // blocks.
    const int32_t open_status = api.open(ctx, cam_cfg.device.c_str(), cam_cfg.width, cam_cfg.height,
                                         cam_cfg.fps, options.c_str());
    bool interrupted = false;
    {
        std::lock_guard lock(open_mtx);
        in_open = false;
        interrupted = std::exchange(interrupt_sent, false);
    }
    if (open_status != PLUGIN_STATUS_OK) {
        const std::string error = CopyPluginError(*entry, ctx);
        // The request may have reached the plug-in only after its open had
        // returned; close drops it, so that it cannot end the next open. A
        // successful open is closed on its way to the next one anyway.
        if (interrupted) api.close(ctx);
        // An opening given up at a stop request is no failure of the camera.
        if (stop_requested.load()) {
            spdlog::info("CamPlugin: opening '{}' given up at a stop request (type={})",
                         cam_cfg.device, entry->type);
            SetStartPhase(StartPhase::kNotStarted);
            return Attempt::kStopped;
        }
        start_failures.Failed(
            StartingWhat(),
            fmt::format("CamPlugin: failed to open '{}' (type={}, status={}{})", cam_cfg.device,
                        entry->type, open_status, ErrorSuffix(error)));
        SetStartPhase(failed, StartFailure::kOpen, error);
        return Attempt::kFailed;
    }
    // From here on a stop and close are owed, and whoever exchanges this flag to false carries
    // them out. The check that follows catches a stop request that arrived while the open was
    // succeeding.
    opened.store(true);
    if (stop_requested.load()) {
        StopCapture();
        return Attempt::kStopped;
    }

    // A configured 25 gives an interval of 0.04 s; zero or a negative rate falls back to 30, about
    // 0.033 s.
    nominal_fps = cam_cfg.fps > 0 ? static_cast<float>(cam_cfg.fps) : kFallbackFps;
    frame_interval = 1.0 / nominal_fps;
    // A restart measures afresh; no capture thread runs yet.
    rate_meter = FrameRateMeter();
    measured_fps.store(0.0f);
    last_picture_s.store(-1.0);
    // Set before api.start because the plug-in may deliver frames at once, and OnFrame discards
    // them while this is false.
    running.store(true);
    StartDetecting();

    const int32_t start_status = api.start(ctx, &CamPlugin::LiveFrameCb, this);
    if (start_status != PLUGIN_STATUS_OK) {
        const std::string error = CopyPluginError(*entry, ctx);
        start_failures.Failed(
            StartingWhat(), fmt::format("CamPlugin: failed to start capture (type={}, status={}{})",
                                        entry->type, start_status, ErrorSuffix(error)));
        // OnFrame ignores frames from here on. Detection is joined before its pointer is reset,
        // since destroying a joinable std::thread ends the program.
        running.store(false);
        if (opened.exchange(false)) api.close(ctx);
        if (detect_thread && detect_thread->joinable()) detect_thread->join();
        detect_thread.reset();
        SetStartPhase(failed, StartFailure::kCapture, error);
        return Attempt::kFailed;
    }
    SetStartPhase(StartPhase::kStarted);
    start_failures.Succeeded(StartingWhat());
    // A stop request may have come in during api.start, so the capture is taken down again here.
    if (stop_requested.load()) {
        StopCapture();
        return Attempt::kStopped;
    }
    return Attempt::kStarted;
}

// Does nothing when a starting thread is already active, when a started capture has not ended, or
// when the last failure was a missing context or incomplete table.
void CamPlugin::KeepStarting(StartRetry first) {
    std::lock_guard lock(starting_mtx);
    if (starting) return;
    const StartPhase phase = start_phase.load();
    if (phase == StartPhase::kStarted && !CaptureEnded()) return;
    const auto [failure, detail] = LastStartFailure();
    if (phase == StartPhase::kFailed &&
        (failure == StartFailure::kNoContext || failure == StartFailure::kIncomplete))
        return;
    // A loop that has just ended has let go of everything but its return.
    if (starting_thread.joinable()) starting_thread.join();
    // The camera shows as retrying already during the first wait, still with the reason of the
    // failure before it.
    if (first == StartRetry::kAfterBackoff && phase == StartPhase::kFailed)
        SetStartPhase(StartPhase::kRetrying, failure, detail);
    // Set under starting_mtx before the thread exists. The loop needs the same mutex to clear it,
    // so it cannot finish before the thread object is stored.
    starting = true;
    starting_thread = std::thread([this, first] { StartingLoop(first); });
}

bool CamPlugin::CaptureEnded() const {
    return opened.load() && CaptureReport(nullptr) == CAM_CAPTURE_ENDED;
}

std::string CamPlugin::StartingWhat() const {
    return fmt::format("Starting camera '{}'", cam_cfg.name);
}

// Waits of 5, 5 and 10 s would produce two log lines, as only a changed delay is logged. The
// result tells whether the wait ran through or was cut short because KeepTrying turned false.
bool CamPlugin::WaitForNextAttempt(tw::ReconnectionBackoff& backoff,
                                   std::chrono::seconds& last_said) {
    const std::chrono::seconds delay = backoff.NextDelay();
    // Said when the wait grows; the failures between are counted.
    if (delay != last_said)
        spdlog::info("Camera '{}' tries its source again in {} s", cam_cfg.name, delay.count());
    last_said = delay;
    // Holds the monotonic time of the next attempt during the wait and -1.0 outside it.
    next_attempt_s.store(MonotonicSeconds() + static_cast<double>(delay.count()));
    const bool waited = tw::ReconnectionBackoff::WaitWhile(delay, [this] { return KeepTrying(); });
    next_attempt_s.store(-1.0);
    return waited;
}

// kAfterBackoff makes the loop wait before its first attempt; otherwise it tries at once. Every
// later attempt follows a wait.
void CamPlugin::StartingLoop(StartRetry first) {
    tw::ReconnectionBackoff backoff;
    std::chrono::seconds last_said{0};
    bool wait = first == StartRetry::kAfterBackoff;
    Attempt outcome = Attempt::kFailed;
    while (true) {
        if ((!wait || WaitForNextAttempt(backoff, last_said)) && KeepTrying()) {
            // A capture that ended by itself still counts as open, so it is closed before the
            // source is opened again.
            if (CaptureEnded()) StopCapture();
            outcome = OpenAndStart(true);
            wait = true;
            if (outcome == Attempt::kFailed && KeepTrying()) continue;
        }
        // The decision to end shares its mutex with KeepStarting: either the loop still sees that
        // it should go on, or KeepStarting finds starting false and launches a new thread. A
        // continue leaves the scope and frees the lock.
        std::lock_guard lock(starting_mtx);
        // Resumed while this loop was giving up: it goes on.
        if (outcome == Attempt::kFailed && KeepTrying()) continue;
        // No further attempt will follow, so the phase becomes kFailed while reason and detail
        // stay.
        if (start_phase.load() == StartPhase::kRetrying) {
            auto [failure, detail] = LastStartFailure();
            SetStartPhase(StartPhase::kFailed, failure, std::move(detail));
        }
        starting = false;
        starting_cv.notify_all();
        return;
    }
}

// Must not be called on the starting thread: it would wait for a flag that only this thread
// clears. The lock is released inside each wait, which lets the loop take it and finish.
void CamPlugin::Stop(bool) {
    RequestStop();
    {
        std::unique_lock lock(starting_mtx);
        // A plug-in that hears a request only while its own open runs may
        // have missed the first; ask again.
        while (!starting_cv.wait_for(lock, kStopRepeat, [this] { return !starting; }))
            RequestStop();
        if (starting_thread.joinable()) starting_thread.join();
    }
    StopCapture();
}

// Reached from Stop, the starting loop and OpenAndStart. The mutex runs overlapping calls one
// after the other, and exchanging opened makes sure one open is stopped and closed only once.
void CamPlugin::StopCapture() {
    std::lock_guard stop_lock(stop_mtx);
    running.store(false);
    if (opened.exchange(false) && ctx != nullptr) {
        const CamPluginApiV1& api = entry->api;
        if (HasSlot(api, &CamPluginApiV1::stop)) api.stop(ctx);
        if (HasSlot(api, &CamPluginApiV1::close)) api.close(ctx);
    }
    if (detect_thread && detect_thread->joinable()) detect_thread->join();
    detect_thread.reset();
    // A failed start keeps its reason; a stopped camera is simply offline.
    const StartPhase phase = start_phase.load();
    if (phase != StartPhase::kFailed && phase != StartPhase::kRetrying)
        SetStartPhase(StartPhase::kNotStarted);
}

void CamPlugin::LiveFrameCb(void* user, const uint8_t* data, int size_or_stride, int width,
                            int height, int format) {
    // The user pointer is the object handed to api.start.
    static_cast<CamPlugin*>(user)->OnFrame(data, size_or_stride, width, height, format);
}

// Frames arriving while not running, or skipped by the filter, are dropped before the costly
// conversion. The measured rate therefore counts only frames that pass the filter and convert.
void CamPlugin::OnFrame(const uint8_t* data, int size_or_stride, int width, int height,
                        int format) {
    if (!running.load()) return;
    if (!skip_filter.Pass(cam_cfg.skip)) return;
    const std::shared_ptr<FrameBundle> full =
        MakePreviewBundle(data, size_or_stride, width, height, format);
    if (!full) return;

    const float factor = cam_cfg.downscale;
    // Without downscaling the preview shares the full bundle instead of making another.
    SetPreview(factor > 1.0f ? std::make_shared<FrameBundle>(DownscaleView(full->BGR24(), factor))
                             : full);
    EnqueueFrameBundle(BuildDetectBundle(full));
    const double now = MonotonicSeconds();
    NotePicture(now);
    // AddFrame does not give a rate for every frame; until it does, the last value stays.
    if (const auto rate = rate_meter.AddFrame(now)) measured_fps.store(*rate);
}

// Chooses what detection receives from the back-end's preferred format, the colour setting and the
// downscale factor. Without a back-end the native format is assumed.
std::shared_ptr<FrameBundle> CamPlugin::BuildDetectBundle(
    const std::shared_ptr<FrameBundle>& source) const {
    if (!source) return nullptr;
    const int preferred =
        det_backend ? det_backend->PreferredFormat() : DET_PREFERRED_FORMAT_NATIVE;
    const float factor = cam_cfg.downscale;
    const bool shrink = factor > 1.0f;
    // With no conversion or shrinking needed, the source bundle itself is handed on, so detection
    // and preview can share it.
    if (preferred < 0 && !shrink) return source;

    const auto resize = [&](const FrameView& view) {
        return shrink ? DownscaleView(view, factor) : CopyView(view);
    };
    if (cam_cfg.color) {
        FrameView gray = resize(source->Gray8());
        FrameView bgr = resize(source->BGR24());
        // Colour mode carries both images, and this decides which one is marked as the main
        // format. A native preference follows the source: BGR24 stays BGR24, anything else is
        // marked GRAY8.
        const bool colour_raw = preferred == DET_PREFERRED_FORMAT_BGR24 ||
                                (preferred < 0 && source->format == FRAME_PIXEL_FORMAT_BGR24);
        return std::make_shared<FrameBundle>(
            std::move(gray), std::move(bgr),
            colour_raw ? FRAME_PIXEL_FORMAT_BGR24 : FRAME_PIXEL_FORMAT_GRAY8);
    }
    if (preferred == DET_PREFERRED_FORMAT_BGR24)
        return std::make_shared<FrameBundle>(resize(source->BGR24()));
    if (preferred == DET_PREFERRED_FORMAT_GRAY8)
        return std::make_shared<FrameBundle>(resize(source->Gray8()), FRAME_PIXEL_FORMAT_GRAY8);
    // Still reached with no shrinking if the preference is a value not handled above; the source
    // then goes on unchanged.
    if (!shrink) return source;
    // For a shrunk native frame a BGR24 source keeps its colour, while other formats are reduced
    // to their gray image.
    if (source->format == FRAME_PIXEL_FORMAT_BGR24)
        return std::make_shared<FrameBundle>(DownscaleView(source->BGR24(), factor));
    return std::make_shared<FrameBundle>(DownscaleView(source->Gray8(), factor),
                                         FRAME_PIXEL_FORMAT_GRAY8);
}
