/*
 * Maps a camera's configuration onto the detector's options record and onto lists of named text
 * options. Live detection and the offline scan share SharedBackendOptions and BufferFrames, but
 * differ in the source of the frame rate, the smallest buffer and the result mode. A live camera
 * uses its configured rate or a fallback, while a scan uses the rate its caller passes.
 */
#include "detector_settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace {

// Used for both the live buffer size and the live fps_hint, so the two agree when no rate is
// configured.
constexpr int kLiveFallbackRate = 30;
constexpr int kTrajectoryFloor = 60;

// All values travel as text; {:f} writes six decimals, so an angle of 90 is sent as 90.000000.
BackendOptionList SharedBackendOptions(const CamCfg& camera, int rate, const char* result_mode) {
    return {
        {"SaveColor", camera.color ? "1" : "0"},
        {"plugin_config", camera.detector_options},
        {"dark_path", camera.dark},
        {"flat_path", camera.flat},
        {"fps_hint", std::to_string(rate)},
        {"fov_horiz_deg", fmt::format("{:f}", camera.fovHorizDeg)},
        {"fov_vert_deg", fmt::format("{:f}", camera.fovVertDeg)},
        {"result_mode", result_mode},
    };
}

}  // namespace

int EffectiveFrameRate(const CamCfg& camera, int fallback) {
    return camera.fps > 0 ? camera.fps : fallback;
}

int BufferFrames(float seconds, int rate, int lowest, int highest) {
    const float product = static_cast<float>(rate) * seconds;
    // Zero times infinity gives NaN, which std::clamp would let through to the integer cast.
    if (std::isnan(product)) return lowest;
    // Clamping comes before the cast because converting a float outside int's range is undefined.
    // At 25 frames a second, 1.5 s gives 37.5 and so 37 frames, if the limits allow it.
    return static_cast<int>(
        std::clamp(std::trunc(product), static_cast<float>(lowest), static_cast<float>(highest)));
}

Simd::Motion::Options BuildDetectorOptions(const CamCfg& camera) {
    // Starts from the detector's defaults; an option not assigned below keeps its default.
    Simd::Motion::Options options;
    options.DurationLimit = camera.timeLimit;
    options.PixelSpeedLimit = camera.speedLimit;
    options.MinLength = camera.minLength;
    options.DenoiseLevel = camera.denoise;
    options.MaxDetectSize = camera.maxDetSize;
    options.brightThreshold = camera.brightThreshold;
    options.regionWidthThresh = camera.regionWidthThresh;
    options.objectsLimit = camera.objectsLimit;
    options.LinkAngleThreshold = camera.linkAngleThresh;
    options.StrictConnectivity = camera.strictConnectivity;
    options.MinAspectRatio = camera.minAspectRatio;
    options.AccumFrames = camera.accumFrames;
    options.AdaptiveThreshK = camera.adaptiveThreshK;
    options.RescueTooShort = camera.rescueTooShort;
    options.MaxDeviationRatio = camera.maxDeviationRatio;
    options.AccumBeforeBinarize = camera.accumBeforeBinarize;
    options.BboxDominance = camera.bboxDominance;
    options.BboxMinRatio = camera.bboxMinRatio;
    options.MonotonicMaxBacktrack = camera.monotonicMaxBacktrack;
    options.SpeedCVMax = camera.speedCVMax;
    options.PersistenceAngleTol = camera.persistenceAngleTol;
    options.HitAccumIncrement = camera.hitAccumIncrement;
    options.HitAccumDecay = camera.hitAccumDecay;
    // A configured interval of 0 or less reaches the detector as 1.
    options.HitAccumDecayInterval = std::max(camera.hitAccumDecayInterval, 1);
    options.HitSuppressThreshold = camera.hitSuppressThreshold;
    options.MotionChainLimit = camera.motionChainLimit;
    options.MotionChainHeadingTol = camera.motionChainHeadingTol;
    options.DebugTsvEnable = camera.debugTsvEnable;
    options.DebugDir = camera.debugDir;
    options.SourceName = camera.device;

    // Must be set before the trajectory limit, which is computed from it.
    options.FrameBufferCount =
        BufferFrames(camera.bufferTime, EffectiveFrameRate(camera, kLiveFallbackRate), 3, 60);
    // Three times the buffer, but at least 60 and never above the detector's own default, which
    // the field still holds here. A buffer of 10 frames asks for 60, one of 50 asks for 150.
    options.TrackingTrajectoryMax = std::min(
        options.TrackingTrajectoryMax, std::max(kTrajectoryFloor, 3 * options.FrameBufferCount));
    return options;
}

BackendOptionList LiveBackendOptions(const CamCfg& camera) {
    return SharedBackendOptions(camera, EffectiveFrameRate(camera, kLiveFallbackRate), "block");
}

BackendOptionList ScanBackendOptions(const CamCfg& camera, int rate) {
    // The lowest count is 10 here, against 3 for a live camera: 0.2 s at 25 frames a second is 5
    // frames and is raised to 10.
    BackendOptionList options{
        {"FrameBufferCount", std::to_string(BufferFrames(camera.bufferTime, rate, 10, 60))}};
    const BackendOptionList shared = SharedBackendOptions(camera, rate, "finish");
    options.insert(options.end(), shared.begin(), shared.end());
    return options;
}
