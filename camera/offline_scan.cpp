// Offline detection over a recorded video file through the camera plug-in's
// file scanner: the back-end runs inline in the plug-in's frame callback, and
// its meteors are merged as the whole file's meteors merge, each group as
// soon as no meteor still to come can join it, so that the events go to the
// event consumer while the scan goes on.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <string>
#include <thread>

#include "cam_plugin.h"
#include "common/repeated_failure_log.h"
#include "detector/frame_recycling.h"
#include "detector_settings.h"
#include "frame_conversion.h"
#include "grey_picture_lender.h"
#include "meteor_post_process.h"
#include "plugin_host/table_slots.h"

namespace {

using MeteorPtr = Cam::MeteorPtr;

constexpr int kFallbackFileRate = 25;

// Carries the caller's cancel flag over to the plug-in's int flag, which the
// plug-in polls between packets. The host side touches the int atomically;
// the plug-in interface keeps it a plain volatile int.
class ScanCancelBridge {
  public:
    explicit ScanCancelBridge(const std::atomic<bool>* cancel) : cancel_(cancel) {
        if (cancel_ == nullptr) return;
        if (cancel_->load()) {
            Flag().store(1);
        } else {
            monitor_ = std::thread([this] { Monitor(); });
        }
    }
    ScanCancelBridge(const ScanCancelBridge&) = delete;
    ScanCancelBridge& operator=(const ScanCancelBridge&) = delete;
    ~ScanCancelBridge() { Finish(); }

    // The flag handed to the plug-in; null without a caller's flag.
    volatile int32_t* PluginFlag() { return cancel_ != nullptr ? &plugin_flag_ : nullptr; }
    bool Cancelled() { return cancel_ != nullptr && Flag().load() != 0; }

    void Finish() {
        done_.store(true);
        if (monitor_.joinable()) monitor_.join();
    }

  private:
    std::atomic_ref<int32_t> Flag() { return std::atomic_ref<int32_t>(plugin_flag_); }

    void Monitor() {
        while (!done_.load()) {
            if (cancel_->load()) {
                Flag().store(1);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    const std::atomic<bool>* cancel_;
    alignas(std::atomic_ref<int32_t>::required_alignment) int32_t plugin_flag_ = 0;
    std::atomic<bool> done_{false};
    std::thread monitor_;
};

void ScanProgressCbImpl(void* user, float fraction) {
    const auto* progress = static_cast<const std::function<void(float)>*>(user);
    if (progress != nullptr && *progress) (*progress)(fraction);
}

}  // namespace

struct CamPlugin::ScanRecord {
    ScanRecord(CamPlugin& scanning, std::vector<MeteorPtr>& found)
        : camera(&scanning),
          result(&found),
          spill(scanning.offline_frame_budget,
                scanning.offline_spill_folder.empty() ? tw::KeptFrameSpillFolder()
                                                      : scanning.offline_spill_folder,
                scanning.cam_cfg.device, scanning.offline_spill_reserve) {}

    CamPlugin* camera;
    std::vector<MeteorPtr>* result;  // the meteors released, in release order
    double* fps = nullptr;
    int64_t* start_time = nullptr;
    double caller_start = 0.0;
    int64_t frame_index = 0;
    ScanCancelBridge* cancel = nullptr;
    // Where the plug-in decodes grey pictures into images of the scan's own.
    GreyPictureLender lender;
    KeptFrameSpill spill;
    // A detector that fails on one frame of a file fails on most of them.
    tw::RepeatedFailureLog failures;
    std::string detection;  // their key: "Detection on '<file>'"
    std::size_t raw = 0;    // meteors the back-end reported
    // The meteors found, until nothing still to come can merge with them.
    MeteorPostProcess::SplitTrackHold held;
    // Where the merged meteors go besides the result; null: nowhere.
    MeteorQueue* queue = nullptr;
    // The back-end detects ahead: each frame's meteors come later with the
    // frame's time, and only then is that frame done.
    bool ahead = false;

    double Fps() const { return *fps > 0.0 ? *fps : kFallbackFileRate; }
};

void CamPlugin::KeepScanMeteors(ScanRecord& scan, const std::vector<MeteorPtr>& found, double fps) {
    for (const MeteorPtr& meteor : found) {
        if (!meteor) continue;
        meteor->camid = scan.camera->cam_cfg.id;
        meteor->fps = static_cast<float>(fps);
        scan.camera->ApplyColorPolicy(meteor);
        scan.spill.Keep(*meteor);
        ++scan.raw;
        scan.held.Add(meteor);
    }
}

void CamPlugin::FrameDone(ScanRecord& scan, const std::vector<MeteorPtr>& found, double fps,
                          double time) {
    KeepScanMeteors(scan, found, fps);
    if (scan.held.size() == 0) return;
    ReleaseScanMeteors(scan,
                       scan.held.Settle(scan.camera->det_backend->EarliestEventTimeToCome(time)));
}

void CamPlugin::ReleaseScanMeteors(ScanRecord& scan, const std::vector<MeteorPtr>& merged) {
    CamPlugin& camera = *scan.camera;
    for (const MeteorPtr& meteor : merged) {
        if (camera.cam_cfg.maxDeviationRatio > 0.0f &&
            MeteorPostProcess::MeteorShapeReject(*meteor))
            continue;
        scan.result->push_back(meteor);
        if (scan.queue != nullptr) scan.queue->enqueue(meteor);
        if (camera.scan_found) camera.scan_found(meteor);
    }
}

void CamPlugin::ScanFrameCbImpl(void* user, const uint8_t* data, int size_or_stride, int width,
                                int height, int format) {
    auto& scan = *static_cast<ScanRecord*>(user);
    // A picture in lent memory is ours from here on, whatever becomes of it.
    FrameView lent = scan.lender.Claim(data);
    if (scan.cancel != nullptr && scan.cancel->Cancelled()) return;
    const double base =
        *scan.start_time > 0 ? static_cast<double>(*scan.start_time) : scan.caller_start;
    const double fps = scan.Fps();
    const int64_t index = scan.frame_index++;
    const double t = base + static_cast<double>(index) / fps;
    try {
        CamPlugin& camera = *scan.camera;
        auto bundle = lent.data != nullptr
                          ? std::make_shared<FrameBundle>(std::move(lent), FRAME_PIXEL_FORMAT_GRAY8)
                          : camera.BuildScanBundle(data, size_or_stride, width, height, format);
        if (!bundle) return;
        std::lock_guard<std::mutex> lock(camera.cam_mtx);
        // The bundle was made for this call alone: the back-end may keep its
        // pixels rather than copy them.
        const auto found = camera.det_backend->NextFrameHandedOver(std::move(bundle), t);
        if (!scan.ahead) FrameDone(scan, found, fps, t);
        scan.failures.Succeeded(scan.detection);
    } catch (const std::exception& e) {
        scan.failures.Failed(scan.detection, fmt::format("CamPlugin: detection failed on '{}': {}",
                                                         scan.camera->cam_cfg.device, e.what()));
    }
}

std::shared_ptr<FrameBundle> CamPlugin::BuildScanBundle(const uint8_t* data, int size_or_stride,
                                                        int width, int height, int format) const {
    FrameView borrowed = BorrowFrame(data, size_or_stride, width, height, format);
    if (borrowed.data != nullptr) {
        const bool colour = borrowed.format == FrameView::Bgr24;
        // The common case, a grey camera: only the grey image is made.
        if (ScanTakesGreyAsIs()) {
            // The back-end's frame gives these pixels back when it goes.
            FrameView gray = tw::motion::RecycledGray(borrowed.width, borrowed.height);
            if (gray.data == nullptr) return nullptr;
            if (colour) {
                SimdBgrToGray(borrowed.data, borrowed.width, borrowed.height,
                              static_cast<std::size_t>(borrowed.stride), gray.data,
                              static_cast<std::size_t>(gray.stride));
            } else {
                SimdCopy(borrowed.data, static_cast<std::size_t>(borrowed.stride), borrowed.width,
                         borrowed.height, 1, gray.data, static_cast<std::size_t>(gray.stride));
            }
            return std::make_shared<FrameBundle>(std::move(gray), FRAME_PIXEL_FORMAT_GRAY8);
        }
        // Every other case copies or converts what it needs; only a bundle
        // handed through unchanged would keep the borrowed pixels.
        const auto source = colour ? std::make_shared<FrameBundle>(std::move(borrowed))
                                   : std::make_shared<FrameBundle>(std::move(borrowed), format);
        auto bundle = BuildDetectBundle(source);
        if (bundle != source) return bundle;
    }
    const auto preview = MakePreviewBundle(data, size_or_stride, width, height, format);
    return preview ? BuildDetectBundle(preview) : nullptr;
}

bool CamPlugin::ScanTakesGreyAsIs() const {
    const int preferred =
        det_backend ? det_backend->PreferredFormat() : DET_PREFERRED_FORMAT_NATIVE;
    return !cam_cfg.color && !(cam_cfg.downscale > 1.0f) && preferred == DET_PREFERRED_FORMAT_GRAY8;
}

std::vector<Cam::MeteorPtr> CamPlugin::Detect(bool enqueue,
                                              const std::function<void(float)>& progress,
                                              const std::atomic<bool>* cancel,
                                              const long* start_time) {
    std::vector<MeteorPtr> meteors;
    const CamPluginApiV1& api = entry->api;
    if (!HasSlot(api, &CamPluginApiV1::scan_file)) {
        spdlog::error("CamPlugin: plugin '{}' does not support file scanning", entry->type);
        return meteors;
    }
    if (ctx == nullptr) {
        spdlog::error("CamPlugin: no context in Detect()");
        return meteors;
    }

    const int rate = EffectiveFrameRate(cam_cfg, kFallbackFileRate);
    for (const auto& [key, value] : ScanBackendOptions(cam_cfg, rate))
        det_backend->SetOption(key, value);
    // The frames of the scan are made from images that earlier frames gave back.
    const tw::motion::GrayRecycling recycling;

    double file_fps = 0.0;
    int64_t frame_count = 0;
    int64_t file_start = 0;
    ScanRecord scan(*this, meteors);
    scan.detection = fmt::format("Detection on '{}'", cam_cfg.device);
    scan.fps = &file_fps;
    scan.start_time = &file_start;
    scan.caller_start =
        start_time != nullptr && *start_time >= 1 ? static_cast<double>(*start_time) : 0.0;

    ScanCancelBridge bridge(cancel);
    scan.cancel = &bridge;
    // Grey pictures taken as they are come straight into images of the scan,
    // where the plug-in can decode into them; the lending ends with the scan.
    const bool lend = ScanTakesGreyAsIs() && HasSlot(api, &CamPluginApiV1::lend_pictures);
    if (lend) api.lend_pictures(ctx, &scan.lender.record());
    const struct LendingOff {
        const CamPluginApiV1& api;
        CamPluginCtx* ctx;
        bool on;
        ~LendingOff() {
            if (on) api.lend_pictures(ctx, nullptr);
        }
    } lending_off{api, ctx, lend};
    // A file's frames come as fast as they are decoded, and a light video
    // leaves cores idle: the detector may use them for this scan. A frame's
    // meteors then come a few frames late, with the frame's time.
    scan.ahead = det_backend->DetectAhead([&scan](double time, IDetectorBackend::Meteors found) {
        FrameDone(scan, found, scan.Fps(), time);
    });
    // Off before the scan's record goes, whatever happens.
    const struct AheadOff {
        IDetectorBackend& backend;
        ~AheadOff() { backend.DetectAhead({}); }
    } ahead_off{*det_backend};
    // Merged meteors go to the consumer at once, shape-checked, but never
    // dropped for the queue's back-log.
    scan.queue = enqueue ? meteor_queue : nullptr;
    scan.spill.WaitForConsumer(scan.queue, [&bridge] { return bridge.Cancelled(); });
    const int32_t status =
        api.scan_file(ctx, cam_cfg.device.c_str(), &CamPlugin::ScanFrameCbImpl, &scan,
                      &ScanProgressCbImpl, const_cast<std::function<void(float)>*>(&progress),
                      bridge.PluginFlag(), &file_fps, &frame_count, &file_start);
    bridge.Finish();

    const bool cancelled = status == PLUGIN_STATUS_CANCELLED;
    if (cancelled) {
        spdlog::debug("CamPlugin: file scan cancelled for '{}' (type={})", cam_cfg.device,
                      entry->type);
    } else if (status != PLUGIN_STATUS_OK) {
        spdlog::error("CamPlugin: file scan failed for '{}' (type={}, status={}{})", cam_cfg.device,
                      entry->type, status, ErrorSuffix(CopyPluginError(*entry, ctx)));
    }
    {
        std::lock_guard<std::mutex> lock(cam_mtx);
        if (cancelled) {
            // The tracks still open are given up; what the detector finished
            // is merged, kept and saved like the rest.
            det_backend->Clear();
        } else {
            KeepScanMeteors(scan, det_backend->Finish(), scan.Fps());
        }
        ReleaseScanMeteors(scan, scan.held.SettleAll());
    }
    scan.spill.Finish();
    std::stable_sort(meteors.begin(), meteors.end(), [](const MeteorPtr& a, const MeteorPtr& b) {
        return a->eventTime < b->eventTime;
    });
    if (!cancelled)
        spdlog::debug("CamPlugin file candidates source={} raw={} after_merge={}", cam_cfg.device,
                      scan.raw, meteors.size());
    return meteors;
}
