#include "cam_plugin.h"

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

bool HasCaptureSlots(const CamPluginApiV1& api) {
    return HasSlot(api, &CamPluginApiV1::open) && HasSlot(api, &CamPluginApiV1::close) &&
           HasSlot(api, &CamPluginApiV1::start) && HasSlot(api, &CamPluginApiV1::stop);
}

// Room for a plug-in's capture-state reason.
constexpr std::size_t kCaptureReasonBytes = 256;

// "status N" and the plug-in's text, as a failed start keeps it.
std::string FailureText(const char* what, int32_t status, const std::string& text) {
    return std::string(what) + " (status " + std::to_string(status) + ")" +
           (text.empty() ? std::string() : ": " + text);
}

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

std::string BuildCameraOpenOptions(const CamCfg& camera, const std::string& type) {
    std::string merged;
    std::string error;
    if (MergeCameraOpenOptions(camera, &merged, &error)) return merged;
    spdlog::warn("CamPlugin: ignoring invalid camera options for '{}' (type={}): {}", camera.name,
                 type, error);
    return CameraOpenOverrides(camera).dump(-1, ' ', false,
                                            nlohmann::json::error_handler_t::replace);
}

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
        ctx = nullptr;
    }
}

CamPlugin::~CamPlugin() {
    Stop(false);
    if (ctx != nullptr && HasSlot(entry->api, &CamPluginApiV1::destroy)) entry->api.destroy(ctx);
    ctx = nullptr;
}

void CamPlugin::PrepareStart() {
    stop_requested.exchange(false);
}

void CamPlugin::RequestStop() {
    stop_requested.exchange(true);
    std::lock_guard lock(open_mtx);
    if (in_open && ctx != nullptr && HasSlot(entry->api, &CamPluginApiV1::interrupt_open))
        entry->api.interrupt_open(ctx);
}

int CamPlugin::CaptureReport(std::string* reason) const {
    if (ctx == nullptr || !HasSlot(entry->api, &CamPluginApiV1::get_capture_state))
        return kNoCaptureReport;
    char text[kCaptureReasonBytes] = {};
    const int32_t state = entry->api.get_capture_state(ctx, text, sizeof(text));
    if (reason != nullptr) *reason = text;
    return state;
}

bool CamPlugin::Start() {
    const CamPluginApiV1& api = entry->api;
    if (ctx == nullptr) {
        spdlog::error("CamPlugin: no plugin context for type '{}'", entry->type);
        SetStartPhase(StartPhase::kFailed, "no plug-in context for type " + entry->type);
        return false;
    }
    if (!HasCaptureSlots(api)) {
        spdlog::error("CamPlugin: plugin '{}' has an incomplete v1 camera table", entry->type);
        SetStartPhase(StartPhase::kFailed, "incomplete camera plug-in " + entry->type);
        return false;
    }
    {
        std::lock_guard lock(open_mtx);
        if (stop_requested.load()) return false;
        in_open = true;
    }
    SetStartPhase(StartPhase::kStarting);

    const std::string options = BuildCameraOpenOptions(cam_cfg, entry->type);
    const int32_t open_status = api.open(ctx, cam_cfg.device.c_str(), cam_cfg.width, cam_cfg.height,
                                         cam_cfg.fps, options.c_str());
    {
        std::lock_guard lock(open_mtx);
        in_open = false;
    }
    if (open_status != PLUGIN_STATUS_OK) {
        const std::string error = CopyPluginError(*entry, ctx);
        // An opening given up at a stop request is no failure of the camera.
        if (stop_requested.load()) {
            spdlog::info("CamPlugin: opening '{}' given up at a stop request (type={})",
                         cam_cfg.device, entry->type);
            SetStartPhase(StartPhase::kNotStarted);
            return false;
        }
        spdlog::error("CamPlugin: failed to open '{}' (type={}, status={}{})", cam_cfg.device,
                      entry->type, open_status, ErrorSuffix(error));
        SetStartPhase(StartPhase::kFailed, FailureText("open failed", open_status, error));
        return false;
    }
    opened.store(true);
    if (stop_requested.load()) {
        Stop(false);
        return false;
    }

    nominal_fps = cam_cfg.fps > 0 ? static_cast<float>(cam_cfg.fps) : kFallbackFps;
    frame_interval = 1.0 / nominal_fps;
    // A restart measures afresh; no capture thread runs yet.
    rate_meter = FrameRateMeter();
    measured_fps.store(0.0f);
    last_picture_s.store(-1.0);
    running.store(true);
    StartDetecting();

    const int32_t start_status = api.start(ctx, &CamPlugin::LiveFrameCb, this);
    if (start_status != PLUGIN_STATUS_OK) {
        const std::string error = CopyPluginError(*entry, ctx);
        spdlog::error("CamPlugin: failed to start capture (type={}, status={}{})", entry->type,
                      start_status, ErrorSuffix(error));
        running.store(false);
        if (opened.exchange(false)) api.close(ctx);
        if (detect_thread && detect_thread->joinable()) detect_thread->join();
        detect_thread.reset();
        SetStartPhase(StartPhase::kFailed, FailureText("start failed", start_status, error));
        return false;
    }
    SetStartPhase(StartPhase::kStarted);
    if (stop_requested.load()) {
        Stop(false);
        return false;
    }
    return true;
}

void CamPlugin::Stop(bool) {
    std::lock_guard stop_lock(stop_mtx);
    RequestStop();
    running.store(false);
    if (opened.exchange(false) && ctx != nullptr) {
        const CamPluginApiV1& api = entry->api;
        if (HasSlot(api, &CamPluginApiV1::stop)) api.stop(ctx);
        if (HasSlot(api, &CamPluginApiV1::close)) api.close(ctx);
    }
    if (detect_thread && detect_thread->joinable()) detect_thread->join();
    detect_thread.reset();
    // A failed start keeps its reason; a stopped camera is simply offline.
    if (start_phase.load() != StartPhase::kFailed) SetStartPhase(StartPhase::kNotStarted);
}

void CamPlugin::LiveFrameCb(void* user, const uint8_t* data, int size_or_stride, int width,
                            int height, int format) {
    static_cast<CamPlugin*>(user)->OnFrame(data, size_or_stride, width, height, format);
}

void CamPlugin::OnFrame(const uint8_t* data, int size_or_stride, int width, int height,
                        int format) {
    if (!running.load()) return;
    if (!skip_filter.Pass(cam_cfg.skip)) return;
    const std::shared_ptr<FrameBundle> full =
        MakePreviewBundle(data, size_or_stride, width, height, format);
    if (!full) return;

    const float factor = cam_cfg.downscale;
    SetPreview(factor > 1.0f ? std::make_shared<FrameBundle>(DownscaleView(full->BGR24(), factor))
                             : full);
    EnqueueFrameBundle(BuildDetectBundle(full));
    const double now = MonotonicSeconds();
    NotePicture(now);
    if (const auto rate = rate_meter.AddFrame(now)) measured_fps.store(*rate);
}

std::shared_ptr<FrameBundle> CamPlugin::BuildDetectBundle(
    const std::shared_ptr<FrameBundle>& source) const {
    if (!source) return nullptr;
    const int preferred =
        det_backend ? det_backend->PreferredFormat() : DET_PREFERRED_FORMAT_NATIVE;
    const float factor = cam_cfg.downscale;
    const bool shrink = factor > 1.0f;
    if (preferred < 0 && !shrink) return source;

    const auto resize = [&](const FrameView& view) {
        return shrink ? DownscaleView(view, factor) : CopyView(view);
    };
    if (cam_cfg.color) {
        FrameView gray = resize(source->Gray8());
        FrameView bgr = resize(source->BGR24());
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
    if (!shrink) return source;
    if (source->format == FRAME_PIXEL_FORMAT_BGR24)
        return std::make_shared<FrameBundle>(DownscaleView(source->BGR24(), factor));
    return std::make_shared<FrameBundle>(DownscaleView(source->Gray8(), factor),
                                         FRAME_PIXEL_FORMAT_GRAY8);
}
