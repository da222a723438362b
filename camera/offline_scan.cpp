// Offline detection over a recorded video file through the camera plug-in's
// file scanner: the back-end runs inline in the plug-in's frame callback, the
// meteors of the whole file are merged once at the end.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <thread>

#include "cam_plugin.h"
#include "detector/frame_recycling.h"
#include "detector_settings.h"
#include "frame_conversion.h"
#include "meteor_post_process.h"
#include "plugin_host/table_slots.h"

namespace {

using MeteorPtr = Cam::MeteorPtr;

constexpr int kFallbackFileRate = 25;
constexpr double kMergeWindowSeconds = 1.0;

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

// One pass over the list sorted by event time: every meteor absorbs the later
// ones that continue its track. True when anything merged.
bool MergePass(std::vector<MeteorPtr>& meteors) {
    bool merged = false;
    for (std::size_t j = 0; j < meteors.size(); ++j) {
        if (!meteors[j]) continue;
        Simd::Motion::Meteor& a = *meteors[j];
        for (std::size_t k = j + 1; k < meteors.size(); ++k) {
            if (!meteors[k]) continue;
            const Simd::Motion::Meteor& b = *meteors[k];
            if (b.eventTime - (a.eventTime + a.duration) > kMergeWindowSeconds) break;
            if (a.bboxCompact != b.bboxCompact || !MeteorPostProcess::ContinuesTrack(a, b))
                continue;
            MeteorPostProcess::MeteorMergeInto(a, b);
            meteors[k].reset();
            merged = true;
        }
    }
    std::erase(meteors, nullptr);
    return merged;
}

}  // namespace

struct CamPlugin::ScanRecord {
    ScanRecord(CamPlugin& scanning, std::vector<MeteorPtr>& found)
        : camera(&scanning),
          result(&found),
          spill(scanning.offline_frame_budget,
                scanning.offline_spill_folder.empty() ? tw::KeptFrameSpillFolder()
                                                      : scanning.offline_spill_folder,
                scanning.cam_cfg.device) {}

    CamPlugin* camera;
    std::vector<MeteorPtr>* result;
    double* fps = nullptr;
    int64_t* start_time = nullptr;
    double caller_start = 0.0;
    int64_t frame_index = 0;
    ScanCancelBridge* cancel = nullptr;
    KeptFrameSpill spill;
    uint64_t failures = 0;
};

void CamPlugin::KeepScanMeteor(ScanRecord& scan, const MeteorPtr& meteor, double fps) {
    if (!meteor) return;
    meteor->camid = scan.camera->cam_cfg.id;
    meteor->fps = static_cast<float>(fps);
    scan.camera->ApplyColorPolicy(meteor);
    scan.spill.Keep(*meteor);
    scan.result->push_back(meteor);
}

void CamPlugin::ScanFrameCbImpl(void* user, const uint8_t* data, int size_or_stride, int width,
                                int height, int format) {
    auto& scan = *static_cast<ScanRecord*>(user);
    if (scan.cancel != nullptr && scan.cancel->Cancelled()) return;
    const double base =
        *scan.start_time > 0 ? static_cast<double>(*scan.start_time) : scan.caller_start;
    const double fps = *scan.fps > 0.0 ? *scan.fps : kFallbackFileRate;
    const int64_t index = scan.frame_index++;
    try {
        CamPlugin& camera = *scan.camera;
        auto bundle = camera.BuildScanBundle(data, size_or_stride, width, height, format);
        if (!bundle) return;
        // The bundle was made for this call alone: the back-end may keep its
        // pixels rather than copy them.
        const auto found = camera.det_backend->NextFrameHandedOver(
            std::move(bundle), base + static_cast<double>(index) / fps);
        for (const MeteorPtr& meteor : found) KeepScanMeteor(scan, meteor, fps);
    } catch (const std::exception& e) {
        if (++scan.failures <= 10 || scan.failures % 100 == 0)
            spdlog::error("CamPlugin: detection failed on frame {} of '{}': {} (failures={})",
                          index, scan.camera->cam_cfg.device, e.what(), scan.failures);
    }
}

std::shared_ptr<FrameBundle> CamPlugin::BuildScanBundle(const uint8_t* data, int size_or_stride,
                                                        int width, int height, int format) const {
    FrameView borrowed = BorrowFrame(data, size_or_stride, width, height, format);
    if (borrowed.data != nullptr) {
        const bool shrink = cam_cfg.downscale > 1.0f;
        const int preferred =
            det_backend ? det_backend->PreferredFormat() : DET_PREFERRED_FORMAT_NATIVE;
        const bool colour = borrowed.format == FrameView::Bgr24;
        // The common case, a grey camera: only the grey image is made.
        if (!cam_cfg.color && !shrink && preferred == DET_PREFERRED_FORMAT_GRAY8) {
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
    // A file's frames come as fast as they are decoded, and a light video
    // leaves cores idle: the detector may use them for this scan.
    det_backend->DetectAhead(true);
    const struct AheadOff {
        IDetectorBackend& backend;
        ~AheadOff() { backend.DetectAhead(false); }
    } ahead_off{*det_backend};

    double file_fps = 0.0;
    int64_t frame_count = 0;
    int64_t file_start = 0;
    ScanRecord scan(*this, meteors);
    scan.fps = &file_fps;
    scan.start_time = &file_start;
    scan.caller_start =
        start_time != nullptr && *start_time >= 1 ? static_cast<double>(*start_time) : 0.0;

    ScanCancelBridge bridge(cancel);
    scan.cancel = &bridge;
    const int32_t status =
        api.scan_file(ctx, cam_cfg.device.c_str(), &CamPlugin::ScanFrameCbImpl, &scan,
                      &ScanProgressCbImpl, const_cast<std::function<void(float)>*>(&progress),
                      bridge.PluginFlag(), &file_fps, &frame_count, &file_start);
    bridge.Finish();

    if (status == PLUGIN_STATUS_CANCELLED) {
        spdlog::debug("CamPlugin: file scan cancelled for '{}' (type={})", cam_cfg.device,
                      entry->type);
        det_backend->Clear();
        // Nothing of a cancelled scan is saved: the frames waiting on disk go
        // now, and with them the file.
        for (const MeteorPtr& meteor : meteors) DropSpilledFrames(*meteor);
        return meteors;
    }
    if (status != PLUGIN_STATUS_OK) {
        spdlog::error("CamPlugin: file scan failed for '{}' (type={}, status={}{})", cam_cfg.device,
                      entry->type, status, ErrorSuffix(CopyPluginError(*entry, ctx)));
    }

    const double fps = file_fps > 0.0 ? file_fps : kFallbackFileRate;
    for (const MeteorPtr& meteor : det_backend->Finish()) KeepScanMeteor(scan, meteor, fps);
    scan.spill.Finish();
    const std::size_t raw = meteors.size();
    if (meteors.size() >= 2) {
        std::sort(meteors.begin(), meteors.end(), [](const MeteorPtr& a, const MeteorPtr& b) {
            return a->eventTime < b->eventTime;
        });
        while (MergePass(meteors)) {
        }
    }
    if (cam_cfg.maxDeviationRatio > 0.0f) {
        std::erase_if(meteors,
                      [](const MeteorPtr& m) { return MeteorPostProcess::MeteorShapeReject(*m); });
    }
    spdlog::debug("CamPlugin file candidates source={} raw={} after_merge={}", cam_cfg.device, raw,
                  meteors.size());
    if (enqueue && meteor_queue != nullptr) {
        for (const MeteorPtr& meteor : meteors) meteor_queue->enqueue(meteor);
    }
    return meteors;
}
