#include "cam.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>

#include "common/read_binary_file.h"
#include "common/repeated_failure_log.h"
#include "daylight.h"
#include "detector_settings.h"
#include "frame_conversion.h"
#include "frame_pacing.h"
#include "pipeline/builtin_detector_backend.h"
#include "pipeline/plugin_detector_backend.h"
#include "wall_clock.h"

namespace {

using View = Cam::View;

// How often an idle detection thread looks whether the camera was paused or
// its source ended or was lost.
constexpr double kIdleLookSeconds = 0.1;

// The mask image of the configuration as Gray8, or an empty view when there
// is none or it cannot be used; then `problem` says why (empty when no mask
// is configured).
View LoadMask(const std::string& path, std::string& problem) {
    View mask;
    if (path.empty()) return mask;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        problem = path + " does not exist";
        return mask;
    }
    const std::vector<uint8_t> bytes = tw::ReadBinaryFile(path);
    if (bytes.empty()) {
        problem = path + " cannot be read or is empty";
        return mask;
    }
    std::size_t width = 0, height = 0;
    if (SimdImageSizeFromMemory(bytes.data(), bytes.size(), &width, &height) &&
        SimdImageTooLarge(width, height)) {
        problem = fmt::format("{} is too large: {} x {} pixels, at most {} megapixels", path, width,
                              height, SimdImageMaxPixels / 1000000);
        return mask;
    }
    View decoded;
    if (!decoded.Load(bytes.data(), bytes.size(), View::Gray8) || decoded.format != View::Gray8) {
        problem = path + " cannot be decoded as an image";
        return mask;
    }
    return decoded;
}

// Every pixel above 127 becomes 255, every other 0.
View Binarise(const View& mask) {
    View binary(mask.width, mask.height, View::Gray8);
    if (binary.data == nullptr) return View();
    SimdBinarization(mask.data, static_cast<size_t>(mask.stride), mask.width, mask.height, 127, 255,
                     0, binary.data, static_cast<size_t>(binary.stride), SimdCompareGreater);
    return binary;
}

// The mask at the working size of the frames the detector gets, binarised
// unless the detector plug-in wants grey levels. A mask that cannot be used is
// an error: detection would run over what the user masked out. One that does
// not fit the camera's pictures is resized to them by the detector, said once.
View PrepareMask(const CamCfg& camera, std::string& problem) {
    View mask = LoadMask(camera.mask, problem);
    if (!problem.empty())
        spdlog::error("Camera '{}' detects without its mask: {}", camera.name, problem);
    if (mask.data == nullptr) return mask;
    if (camera.width > 0 && camera.height > 0 &&
        (mask.width != static_cast<size_t>(camera.width) ||
         mask.height != static_cast<size_t>(camera.height)))
        spdlog::info(
            "Camera '{}' mask {} is {}x{}, its pictures {}x{}: the mask is resized to them",
            camera.name, camera.mask, mask.width, mask.height, camera.width, camera.height);
    if (camera.downscale > 1.0f) mask = DownscaleView(mask, camera.downscale);
    if (mask.data != nullptr && mask.format == View::Gray8 && camera.detector_type != "QRV_NATIVE")
        mask = Binarise(mask);
    return mask;
}

}  // namespace

std::uint64_t BundleBytes(const FrameBundleMemoryStats& stats) {
    return stats.raw_bytes + stats.gray_owned_bytes + stats.bgr_owned_bytes +
           stats.gray_cache_bytes + stats.bgr_cache_bytes;
}

std::uint64_t BundleBytes(const FrameBundle& bundle) {
    return BundleBytes(bundle.GetMemoryStats());
}

Cam::Cam(const CamCfg& camera, MeteorQueue* meteorQueue, const StationCfg& station,
         const DetectorRegistry* detectors)
    : cam_cfg(camera), station_cfg(station), meteor_queue(meteorQueue) {
    mask_view = PrepareMask(cam_cfg, mask_problem);
    det_options = BuildDetectorOptions(cam_cfg);
    ChooseBackend(detectors);
    det_backend->Configure(det_options, mask_view);
    for (const auto& [key, value] : LiveBackendOptions(cam_cfg)) det_backend->SetOption(key, value);
}

Cam::~Cam() = default;

std::vector<Cam::MeteorPtr> Cam::Detect(bool, const std::function<void(float)>&,
                                        const std::atomic<bool>*, const long*) {
    return {};
}

void Cam::ChooseBackend(const DetectorRegistry* detectors) {
    const std::string& type = cam_cfg.detector_type;
    if (!type.empty()) {
        const DetectorRegistry::Entry* entry = nullptr;
        if (detectors == nullptr) {
            spdlog::warn(
                "Detector plugin '{}' requested for camera '{}' but detector registry is "
                "unavailable, falling back "
                "to builtin",
                type, cam_cfg.name);
        } else if ((entry = detectors->Get(type)) == nullptr) {
            spdlog::warn("Detector plugin '{}' not found, falling back to builtin", type);
        } else {
            auto plugin = std::make_unique<PluginDetectorBackend>(*entry, cam_cfg.detector_options);
            if (plugin->HasContext()) {
                spdlog::info("Using detector plugin '{}' for camera '{}'", type, cam_cfg.name);
                det_backend = std::move(plugin);
                return;
            }
            spdlog::warn("Detector plugin '{}' could not create a context, falling back to builtin",
                         type);
        }
    }
    det_backend = std::make_unique<BuiltinDetectorBackend>();
}

bool Cam::EnqueueFrameBundle(const std::shared_ptr<FrameBundle>& bundle) {
    if (!bundle) return false;
    const std::uint64_t bytes = BundleBytes(*bundle);
    if (frame_queue.try_enqueue(bundle)) {
        frame_q_count.fetch_add(1);
        frame_q_bytes.fetch_add(bytes);
        return true;
    }
    const std::uint64_t dropped = frame_q_drops.fetch_add(1) + 1;
    if (IsLoggedDrop(dropped, 100))
        spdlog::warn(
            "Frame queue full on cam id={} name='{}', dropped incoming frame (cap={}, queued~={}, "
            "dropped_total={})",
            cam_cfg.id, cam_cfg.name, FRAME_QUEUE_CAPACITY, frame_q_count.load(), dropped);
    return false;
}

void Cam::NoteFrameDequeued(const std::shared_ptr<FrameBundle>& bundle) {
    if (!bundle) return;
    frame_q_count.fetch_sub(1);
    const std::uint64_t bytes = BundleBytes(*bundle);
    std::uint64_t held = frame_q_bytes.load();
    while (!frame_q_bytes.compare_exchange_weak(held, held < bytes ? 0 : held - bytes)) {
    }
}

void Cam::StartDetecting() {
    if (detect_thread && detect_thread->joinable()) detect_thread->join();
    detect_thread.reset();
    detect_thread = std::make_shared<std::thread>([this] { DetectionLoop(); });
}

void Cam::DetectionLoop() {
    std::shared_ptr<FrameBundle> bundle;
    DetectionSchedule schedule;
    std::uint64_t taken = 0;
    // A broken detector fails on every frame, all night long.
    tw::RepeatedFailureLog failures;
    const std::string detection =
        fmt::format("Detection on cam id={} name='{}'", cam_cfg.id, cam_cfg.name);
    const auto report_failure = [&](const char* what) {
        failures.Failed(detection, fmt::format("Detection failed on cam id={} name='{}': {}",
                                               cam_cfg.id, cam_cfg.name, what));
    };
    double next_idle_look_s = 0.0;
    while (running.load()) {
        try {
            if (!frame_queue.wait_dequeue_timed(bundle, std::chrono::milliseconds(1))) {
                const double idle_s = MonotonicSeconds();
                if (idle_s >= next_idle_look_s) {
                    next_idle_look_s = idle_s + kIdleLookSeconds;
                    // A paused camera may get no frame to notice the pause
                    // by, and a source that ended or was lost none at all.
                    if (!detecting.load() || SourceGone()) {
                        FlushPendingMeteor();
                        // Frames of a source that comes back are new ones,
                        // timed from when they come, not late ones.
                        schedule = DetectionSchedule();
                        continue;
                    }
                }
                std::lock_guard<std::mutex> lock(cam_mtx);
                if (!pending_meteors.empty()) ReleaseDuePending(WallClockSeconds());
                continue;
            }
            NoteFrameDequeued(bundle);
            ++taken;
            // The pace is of real work, so it reads the monotonic clock: the
            // wall clock may step (set back an hour, it would hold detection
            // an hour). The frame is timed at its slot, on the detection clock.
            const double taken_s = MonotonicSeconds();
            const DetectionSchedule::Slot slot =
                schedule.Next(taken_s, frame_interval,
                              static_cast<double>(FRAME_QUEUE_CAPACITY) * frame_interval);
            const double t = WallClockSeconds() - (taken_s - slot.start_s);
            if (!detecting.load() || (!cam_cfg.daytimeDetect && isDayTime())) {
                // Paused or held back by daylight: what the back-end holds
                // now would wait, perhaps all day, for frames that never
                // come to it.
                FlushPendingMeteor();
            } else {
                Det(bundle, t);
            }
            failures.Succeeded(detection);
            const auto rest = static_cast<long long>((slot.next_s - MonotonicSeconds()) * 1000.0);
            if (rest >= 1) std::this_thread::sleep_for(std::chrono::milliseconds(rest));
        } catch (const std::exception& e) {
            report_failure(e.what());
        } catch (...) {
            report_failure("unknown exception");
        }
    }
    try {
        FlushPendingMeteor();
    } catch (const std::exception& e) {
        report_failure(e.what());
    } catch (...) {
        report_failure("unknown exception");
    }
    // What a night cost this camera, in one line the log keeps.
    spdlog::info(
        "Detection ended on cam id={} name='{}': frames taken={} dropped={}, meteors queued={} "
        "dropped={}",
        cam_cfg.id, cam_cfg.name, taken, frame_q_drops.load(), meteors_queued.load(),
        meteor_q_drops.load());
}

bool Cam::SourceGone() const {
    const int report = CaptureReport(nullptr);
    return report == CAM_CAPTURE_RECONNECTING || report == CAM_CAPTURE_ENDED;
}

bool Cam::isDayTime() {
    static DaylightTest shared;
    double latitude = 0.0, longitude = 0.0;
    {
        // Only the two numbers: a copy of the record would allocate its
        // name at every frame.
        std::lock_guard lock(station_mtx);
        latitude = station_cfg.latitude;
        longitude = station_cfg.longitude;
    }
    const Daylight now = shared.Ask(latitude, longitude);
    daylight_until_unix.store(now.day ? static_cast<std::int64_t>(now.resume_unix) : 0);
    return now.day;
}

void Cam::SetStation(const StationCfg& station) {
    std::lock_guard lock(station_mtx);
    station_cfg = station;
}

std::shared_ptr<FrameBundle> Cam::GetFrame() {
    std::lock_guard<std::mutex> lock(preview_mtx);
    return std::exchange(preview_bundle, nullptr);
}

void Cam::SetPreview(std::shared_ptr<FrameBundle> preview) {
    std::lock_guard<std::mutex> lock(preview_mtx);
    preview_bundle = std::move(preview);
}

int Cam::CaptureReport(std::string*) const {
    return kNoCaptureReport;
}

void Cam::SetStartPhase(StartPhase phase, StartFailure failure, std::string detail) {
    {
        std::lock_guard lock(start_failure_mtx);
        start_failure = failure;
        start_failure_detail = std::move(detail);
    }
    start_phase.store(phase);
}

std::pair<StartFailure, std::string> Cam::LastStartFailure() const {
    std::lock_guard lock(start_failure_mtx);
    return {start_failure, start_failure_detail};
}

CameraObservation Cam::Observe(double now_s) const {
    CameraObservation seen;
    seen.phase = start_phase.load();
    std::tie(seen.failure, seen.start_failure) = LastStartFailure();
    const double next_attempt = next_attempt_s.load();
    seen.next_attempt_in_s = next_attempt < 0.0 ? -1.0 : std::max(0.0, next_attempt - now_s);
    seen.detecting = detecting.load();
    seen.capture_state = CaptureReport(&seen.capture_reason);
    const double last = last_picture_s.load();
    seen.since_picture_s = last < 0.0 ? -1.0 : std::max(0.0, now_s - last);
    seen.measured_fps = measured_fps.load();
    seen.daylight_until_unix = daylight_until_unix.load();
    return seen;
}

CameraStatus Cam::Status(double now_s) const {
    return DescribeCamera(Observe(now_s));
}
