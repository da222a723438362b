/*
 * Moves a camera's recalibration settings to and from a separate settings record, and normalises a
 * whole camera record in place. The range rules live with the settings record, so normalising
 * copies the members out, adjusts the copy and writes it back.
 */
#include "cam_cfg.h"

#include "plugin_host/plugin_options.h"

// Values are copied unchecked and without unit conversion. A member left out here would keep the
// settings record's own default, and normalising would then overwrite the camera's value with it.
EventRecalibrationConfig EventRecalibrationConfigOf(const CamCfg& camera) {
    EventRecalibrationConfig config;
    config.enabled = camera.autoRecalibrationEnabled;
    config.min_stars = camera.autoRecalibrationMinStars;
    config.min_inliers = camera.autoRecalibrationMinInliers;
    config.min_inlier_ratio = camera.autoRecalibrationMinInlierRatio;
    config.min_grid_cells = camera.autoRecalibrationMinGridCells;
    config.initial_radius_px = camera.autoRecalibrationInitialRadiusPx;
    config.final_radius_px = camera.autoRecalibrationFinalRadiusPx;
    config.min_improvement = camera.autoRecalibrationMinImprovement;
    config.max_center_shift_px = camera.autoRecalibrationMaxCenterShiftPx;
    config.max_edge_shift_px = camera.autoRecalibrationMaxEdgeShiftPx;
    config.max_masked_fraction = camera.autoRecalibrationMaxMaskedFraction;
    config.min_candidates = camera.autoRecalibrationMinCandidates;
    config.min_span_minutes = camera.autoRecalibrationMinSpanMinutes;
    config.cluster_radius_px = camera.autoRecalibrationClusterRadiusPx;
    config.cluster_majority = camera.autoRecalibrationClusterMajority;
    config.queue_capacity = camera.autoRecalibrationQueueCapacity;
    return config;
}

// Mirrors EventRecalibrationConfigOf member for member; a setting missing only here would keep its
// old value after normalising. Camera members outside this group are left untouched.
void ApplyEventRecalibrationConfig(CamCfg& camera, const EventRecalibrationConfig& config) {
    camera.autoRecalibrationEnabled = config.enabled;
    camera.autoRecalibrationMinStars = config.min_stars;
    camera.autoRecalibrationMinInliers = config.min_inliers;
    camera.autoRecalibrationMinInlierRatio = config.min_inlier_ratio;
    camera.autoRecalibrationMinGridCells = config.min_grid_cells;
    camera.autoRecalibrationInitialRadiusPx = config.initial_radius_px;
    camera.autoRecalibrationFinalRadiusPx = config.final_radius_px;
    camera.autoRecalibrationMinImprovement = config.min_improvement;
    camera.autoRecalibrationMaxCenterShiftPx = config.max_center_shift_px;
    camera.autoRecalibrationMaxEdgeShiftPx = config.max_edge_shift_px;
    camera.autoRecalibrationMaxMaskedFraction = config.max_masked_fraction;
    camera.autoRecalibrationMinCandidates = config.min_candidates;
    camera.autoRecalibrationMinSpanMinutes = config.min_span_minutes;
    camera.autoRecalibrationClusterRadiusPx = config.cluster_radius_px;
    camera.autoRecalibrationClusterMajority = config.cluster_majority;
    camera.autoRecalibrationQueueCapacity = config.queue_capacity;
}

void NormalizeAutoRecalibrationSettings(CamCfg& camera) {
    // The inner calls finish before the first write to the camera, so an exception thrown while
    // normalising leaves its settings as they were.
    ApplyEventRecalibrationConfig(
        camera, NormalizeEventRecalibrationConfig(EventRecalibrationConfigOf(camera)));
}

// The option texts and the recalibration settings are separate members, so neither step depends on
// the other's result. A new plug-in option text needs its own line here to be normalised.
void NormalizeCameraConfig(CamCfg& camera) {
    camera.camera_plugin_options = NormalizePluginOptionsJson(camera.camera_plugin_options);
    camera.detector_options = NormalizePluginOptionsJson(camera.detector_options);
    camera.video_exporter_options = NormalizePluginOptionsJson(camera.video_exporter_options);
    NormalizeAutoRecalibrationSettings(camera);
}
