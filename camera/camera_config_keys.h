// The keys of the "camera" and "station" objects of a camera configuration
// file, each with the record member it carries, in the order a reader applies
// them. The writer and the reader walk the same lists, so a key cannot be
// written under one name and read under another. The visitor is called as
// f(key, member).
#pragma once

#include "config/cam_cfg.h"
#include "config/station_cfg.h"

template <typename Camera, typename Visitor>
void VisitCameraHeadKeys(Camera& c, Visitor&& f) {
    f("name", c.name);
    f("type", c.type);
    f("detector_type", c.detector_type);
    f("video_exporter_type", c.video_exporter_type);
    f("device", c.device);
    f("format", c.format);
}

// The keys between "resolution" and "auto_recalibration".
template <typename Camera, typename Visitor>
void VisitCameraSettingKeys(Camera& c, Visitor&& f) {
    f("fps", c.fps);
    f("exposure_auto", c.exposureAuto);
    f("exposure_ms", c.exposureMs);
    f("gain_auto", c.gainAuto);
    f("gain", c.gain);
    f("color", c.color);
    f("single_thread", c.ingleThd);
    f("denoise", c.denoise);
    f("max_detect_size", c.maxDetSize);
    f("bright_threshold", c.brightThreshold);
    f("region_width_thresh", c.regionWidthThresh);
    f("objects_limit", c.objectsLimit);
    f("motion_chain_limit", c.motionChainLimit);
    f("motion_chain_heading_tol", c.motionChainHeadingTol);
    f("skip", c.skip);
    f("speed_limit", c.speedLimit);
    f("min_length", c.minLength);
    f("strict_connectivity", c.strictConnectivity);
    f("min_aspect_ratio", c.minAspectRatio);
    f("accum_frames", c.accumFrames);
    f("adaptive_thresh_k", c.adaptiveThreshK);
    f("max_deviation_ratio", c.maxDeviationRatio);
    f("accum_before_binarize", c.accumBeforeBinarize);
    f("daytime_detect", c.daytimeDetect);
    f("bbox_dominance", c.bboxDominance);
    f("bbox_min_ratio", c.bboxMinRatio);
    f("monotonic_max_backtrack", c.monotonicMaxBacktrack);
    f("speed_cv_max", c.speedCVMax);
    f("persistence_angle_tol", c.persistenceAngleTol);
    f("hit_accum_increment", c.hitAccumIncrement);
    f("hit_accum_decay", c.hitAccumDecay);
    f("hit_accum_decay_interval", c.hitAccumDecayInterval);
    f("hit_suppress_threshold", c.hitSuppressThreshold);
    f("time_limit", c.timeLimit);
    f("link_angle_thresh", c.linkAngleThresh);
    f("downscale", c.downscale);
    f("time_delay", c.timeDelay);
    f("buffer_time", c.bufferTime);
    f("fovHorizDeg", c.fovHorizDeg);
    f("fovVertDeg", c.fovVertDeg);
    f("azimuthDeg", c.azimuthDeg);
    f("elevationDeg", c.elevationDeg);
}

// The keys of the "auto_recalibration" object.
template <typename Camera, typename Visitor>
void VisitAutoRecalibrationKeys(Camera& c, Visitor&& f) {
    f("enabled", c.autoRecalibrationEnabled);
    f("min_stars", c.autoRecalibrationMinStars);
    f("min_inliers", c.autoRecalibrationMinInliers);
    f("min_inlier_ratio", c.autoRecalibrationMinInlierRatio);
    f("min_grid_cells", c.autoRecalibrationMinGridCells);
    f("initial_radius_px", c.autoRecalibrationInitialRadiusPx);
    f("final_radius_px", c.autoRecalibrationFinalRadiusPx);
    f("min_improvement", c.autoRecalibrationMinImprovement);
    f("max_center_shift_px", c.autoRecalibrationMaxCenterShiftPx);
    f("max_edge_shift_px", c.autoRecalibrationMaxEdgeShiftPx);
    f("max_masked_fraction", c.autoRecalibrationMaxMaskedFraction);
    f("min_candidates", c.autoRecalibrationMinCandidates);
    f("min_span_minutes", c.autoRecalibrationMinSpanMinutes);
    f("cluster_radius_px", c.autoRecalibrationClusterRadiusPx);
    f("cluster_majority", c.autoRecalibrationClusterMajority);
    f("queue_capacity", c.autoRecalibrationQueueCapacity);
}

// The path keys and the option keys that end the "camera" object.
template <typename Camera, typename Visitor>
void VisitCameraPathKeys(Camera& c, Visitor&& f) {
    f("dark_path", c.dark);
    f("flat_path", c.flat);
    f("mask_path", c.mask);
}

template <typename Camera, typename Visitor>
void VisitCameraOptionKeys(Camera& c, Visitor&& f) {
    f("camera_plugin_options", c.camera_plugin_options);
    f("detector_options", c.detector_options);
    f("video_exporter_options", c.video_exporter_options);
}

// The keys of the "station" object.
template <typename Station, typename Visitor>
void VisitStationKeys(Station& s, Visitor&& f) {
    f("name", s.name);
    f("longitude", s.longitude);
    f("latitude", s.latitude);
    f("altitude_m", s.altitude);
    f("utc_offset", s.utcoffset);
}
