// The application configuration record: the settings stored in the table
// "config", the station and the cameras, and the settings that live for one
// run only, and its normalisation. A plain record; units are in the member
// names or beside them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cam_cfg.h"
#include "station_cfg.h"

// The application configuration: the row of the table "config", the
// station, the cameras, and settings that live for the run only (the
// memory-monitor limits and the plug-in folder have no column).
struct Config {
    std::int32_t id = -1;  // -1: not stored yet
    std::string data;      // output root of event files
    std::string diduvu_solver_type;
    std::string classifier_type;
    std::string classifier_options = "{}";
    std::string video_reader_type;
    std::string video_reader_options = "{}";
    std::string diduvu_solver_options = "{}";
    float detConf = 0.55f;  // negative switches classification off
    float showerMaxRadiantSepDeg = 7.5f;
    float showerScoreHeightWeight = 0.1f;
    bool overlayWatermark = true;
    float font_scale = 0.0f;  // 0 or below follows the display
    std::string filedet_mask;
    std::string storage_layout = "yyyymmdd";
    std::string storage_subdir_format = "YYYY/YYYYMM/YYYYMMDD";
    bool memmon_enabled = true;
    std::int32_t memmon_interval_ms = 1000;
    std::int32_t memmon_rss_warn_mb = 1536;
    std::int32_t memmon_rss_critical_mb = 2048;
    std::int32_t memmon_swap_warn_mb = 128;
    std::int32_t memmon_growth_warn_mb = 200;
    std::int32_t memmon_growth_window_sec = 30;
    std::int32_t memmon_log_cooldown_sec = 30;
    StationCfg station;
    std::vector<CamCfg> cameras;
    std::string plugin_dir;

    Config() = default;
    Config(Config&&) = default;
    Config& operator=(Config&&) = default;
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;
};

// The normalisation DataBase::UpdateCfg applies before writing: the three
// back-end option texts become compact JSON objects and every camera is
// normalised (NormalizeCameraConfig). Idempotent; a caller that must not let UpdateCfg
// change the shared record under another lock normalises it beforehand.
void NormalizeConfigPluginOptions(Config& config);
