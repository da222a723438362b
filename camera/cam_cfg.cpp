/*
 * Brings the recalibration settings of a CamCfg into usable ranges in place and passes its three
 * plug-in option strings through NormalizePluginOptionsJson. Floating-point fields go through
 * small helpers that either clamp a value or swap it for a default, while integer fields are only
 * clamped. The final radius depends on the already corrected initial radius, so the order of those
 * two steps matters.
 */
#include "cam_cfg.h"

#include <algorithm>
#include <cmath>

#include "plugin_host/plugin_options.h"

namespace {

// The finite test matters for infinity, which would pass the comparison with zero; NaN fails both.
bool FiniteAndPositive(double value) {
    return std::isfinite(value) && value > 0.0;
}

double PositiveOr(double value, double fallback) {
    return FiniteAndPositive(value) ? value : fallback;
}

// A finite value is pulled to the nearer end, so 1.7 becomes 1.0 and -0.2 becomes 0.0. The
// fallback serves NaN and infinity only.
double FractionOr(double value, double fallback) {
    return std::isfinite(value) ? std::clamp(value, 0.0, 1.0) : fallback;
}

}  // namespace

void NormalizeAutoRecalibrationSettings(CamCfg& camera) {
    camera.autoRecalibrationMinStars = std::max(camera.autoRecalibrationMinStars, 1);
    camera.autoRecalibrationMinInliers = std::max(camera.autoRecalibrationMinInliers, 1);
    camera.autoRecalibrationMinInlierRatio =
        FractionOr(camera.autoRecalibrationMinInlierRatio, 0.6);
    camera.autoRecalibrationMinGridCells = std::clamp(camera.autoRecalibrationMinGridCells, 1, 9);
    camera.autoRecalibrationInitialRadiusPx =
        PositiveOr(camera.autoRecalibrationInitialRadiusPx, 12.0);
    camera.autoRecalibrationMinImprovement =
        FractionOr(camera.autoRecalibrationMinImprovement, 0.1);
    camera.autoRecalibrationMaxCenterShiftPx =
        PositiveOr(camera.autoRecalibrationMaxCenterShiftPx, 20.0);
    camera.autoRecalibrationMaxEdgeShiftPx =
        PositiveOr(camera.autoRecalibrationMaxEdgeShiftPx, 20.0);
    camera.autoRecalibrationMaxMaskedFraction =
        FractionOr(camera.autoRecalibrationMaxMaskedFraction, 0.2);
    camera.autoRecalibrationMinCandidates = std::max(camera.autoRecalibrationMinCandidates, 3);
    camera.autoRecalibrationMinSpanMinutes = std::max(camera.autoRecalibrationMinSpanMinutes, 0);
    camera.autoRecalibrationClusterRadiusPx =
        PositiveOr(camera.autoRecalibrationClusterRadiusPx, 3.0);
    // FractionOr would let 0.0 through here, so zero and negative values take 0.6 instead, while
    // 1.4 still becomes 1.0.
    camera.autoRecalibrationClusterMajority =
        FiniteAndPositive(camera.autoRecalibrationClusterMajority)
            ? std::min(camera.autoRecalibrationClusterMajority, 1.0)
            : 0.6;
    camera.autoRecalibrationQueueCapacity = std::max(camera.autoRecalibrationQueueCapacity, 1);
    // Must follow the initial radius step. With an initial radius of 2.0 and a final one of NaN,
    // the fallback 4.0 is cut to 2.0, so the final radius never exceeds the initial one.
    camera.autoRecalibrationFinalRadiusPx =
        std::min(PositiveOr(camera.autoRecalibrationFinalRadiusPx, 4.0),
                 camera.autoRecalibrationInitialRadiusPx);
}

void NormalizeCameraConfig(CamCfg& camera) {
    camera.camera_plugin_options = NormalizePluginOptionsJson(camera.camera_plugin_options);
    camera.detector_options = NormalizePluginOptionsJson(camera.detector_options);
    camera.video_exporter_options = NormalizePluginOptionsJson(camera.video_exporter_options);
    NormalizeAutoRecalibrationSettings(camera);
}
