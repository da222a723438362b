// The per-camera configuration record and the rules that bring it into range.
// A plain record, shared by the camera runtime, the configuration files and
// the database mapping; angles are degrees, times seconds unless a member's
// name or comment says otherwise.
#pragma once

#include <cstdint>
#include <string>

#include "diduvu_model.h"
#include "recalibration_settings.h"

// A calibration carried inside a camera's configuration; neither stored in
// the camera table nor in configuration files.
struct CamCalibrationCfg {
    std::int32_t version = 1;
    bool valid = false;
    bool solved = false;
    PlateCalibSolution solution;
};

// Everything that describes one camera. The same record is a row of the
// table "camera", the content of a camera configuration file, an entry of
// the configuration's camera list and the copy a running camera holds. The
// defaults below are the runtime defaults; nine of them differ from the
// camera table's column DEFAULTs.
struct CamCfg {
    bool ingleThd = false;  // legacy single-thread flag; the column name lacks the S
    bool color = false;
    std::int32_t id = -1;
    std::int32_t width = 0;  // frame size and rate live in configuration files only
    std::int32_t height = 0;
    std::int32_t fps = 30;
    bool exposureAuto = true;
    double exposureMs = 10.0;
    bool gainAuto = true;
    std::int32_t gain = 0;
    std::int32_t denoise = 0;
    std::int32_t maxDetSize = 0;
    std::int32_t brightThreshold = 15;
    std::int32_t regionWidthThresh = 5;
    std::int32_t objectsLimit = 32;
    std::int32_t motionChainLimit = 128;
    float motionChainHeadingTol = -1.0f;
    std::uint32_t skip = 0;
    float speedLimit = 15.0f;
    float minLength = 5.0f;
    float timeLimit = 5.0f;
    float linkAngleThresh = 45.0f;
    float downscale = 0.0f;
    float timeDelay = 0.0f;
    float bufferTime = 1.0f;
    bool strictConnectivity = true;
    float minAspectRatio = 0.0f;
    std::int32_t accumFrames = 2;
    float adaptiveThreshK = 0.0f;
    bool rescueTooShort = false;
    float maxDeviationRatio = 0.15f;
    bool accumBeforeBinarize = true;
    float bboxDominance = 1.5f;
    float bboxMinRatio = 0.25f;
    float monotonicMaxBacktrack = 0.25f;
    float speedCVMax = 1.2f;
    float persistenceAngleTol = 25.0f;
    std::int32_t hitAccumIncrement = 8;
    std::int32_t hitAccumDecay = 2;
    std::int32_t hitAccumDecayInterval = 25;
    std::int32_t hitSuppressThreshold = 96;
    std::string type;
    std::string device;
    std::string format;  // the plug-in's "format" open option; in configuration files only
    std::string mask;
    std::string dark;
    std::string flat;
    std::string camera_plugin_options = "{}";
    std::string detector_options = "{}";
    std::string video_exporter_options = "{}";
    bool debugTsvEnable = false;
    std::string debugDir;
    std::string outDir;
    bool calibEnabled = false;
    std::int32_t activeCalibrationId = -1;
    std::string calibModel;
    double calibRmsPx = 0.0;
    double calibCenterRa = 0.0;
    double calibCenterDec = 0.0;
    double calibRollDeg = 0.0;
    double calibScaleX = 0.0;
    double calibScaleY = 0.0;
    CamCalibrationCfg embeddedCalibration;
    double fovHorizDeg = 90.0;
    double fovVertDeg = 0.0;
    double azimuthDeg = 0.0;
    double elevationDeg = 45.0;
    bool autoRecalibrationEnabled = false;
    std::int32_t autoRecalibrationMinStars = 20;
    std::int32_t autoRecalibrationMinInliers = 15;
    double autoRecalibrationMinInlierRatio = 0.6;
    std::int32_t autoRecalibrationMinGridCells = 4;
    double autoRecalibrationInitialRadiusPx = 12.0;
    double autoRecalibrationFinalRadiusPx = 4.0;
    double autoRecalibrationMinImprovement = 0.1;
    double autoRecalibrationMaxCenterShiftPx = 20.0;
    double autoRecalibrationMaxEdgeShiftPx = 20.0;
    double autoRecalibrationMaxMaskedFraction = 0.2;
    std::int32_t autoRecalibrationMinCandidates = 3;
    std::int32_t autoRecalibrationMinSpanMinutes = 10;
    double autoRecalibrationClusterRadiusPx = 3.0;
    double autoRecalibrationClusterMajority = 0.6;
    std::int32_t autoRecalibrationQueueCapacity = 2;
    std::string layout;
    std::string subdir_format;
    std::string name;
    std::string detector_type;
    std::string video_exporter_type;
    bool daytimeDetect = false;

    // The automatic-recalibration settings are bound to their columns
    // through these plain accessors; the setters store values unchecked,
    // range checks belong to NormalizeCameraConfig.
    bool GetAutoRecalibrationEnabled() const { return autoRecalibrationEnabled; }
    void SetAutoRecalibrationEnabled(bool value) { autoRecalibrationEnabled = value; }
    std::int32_t GetAutoRecalibrationMinStars() const { return autoRecalibrationMinStars; }
    void SetAutoRecalibrationMinStars(std::int32_t value) { autoRecalibrationMinStars = value; }
    std::int32_t GetAutoRecalibrationMinInliers() const { return autoRecalibrationMinInliers; }
    void SetAutoRecalibrationMinInliers(std::int32_t value) { autoRecalibrationMinInliers = value; }
    double GetAutoRecalibrationMinInlierRatio() const { return autoRecalibrationMinInlierRatio; }
    void SetAutoRecalibrationMinInlierRatio(double value) {
        autoRecalibrationMinInlierRatio = value;
    }
    std::int32_t GetAutoRecalibrationMinGridCells() const { return autoRecalibrationMinGridCells; }
    void SetAutoRecalibrationMinGridCells(std::int32_t value) {
        autoRecalibrationMinGridCells = value;
    }
    double GetAutoRecalibrationInitialRadiusPx() const { return autoRecalibrationInitialRadiusPx; }
    void SetAutoRecalibrationInitialRadiusPx(double value) {
        autoRecalibrationInitialRadiusPx = value;
    }
    double GetAutoRecalibrationFinalRadiusPx() const { return autoRecalibrationFinalRadiusPx; }
    void SetAutoRecalibrationFinalRadiusPx(double value) { autoRecalibrationFinalRadiusPx = value; }
    double GetAutoRecalibrationMinImprovement() const { return autoRecalibrationMinImprovement; }
    void SetAutoRecalibrationMinImprovement(double value) {
        autoRecalibrationMinImprovement = value;
    }
    double GetAutoRecalibrationMaxCenterShiftPx() const {
        return autoRecalibrationMaxCenterShiftPx;
    }
    void SetAutoRecalibrationMaxCenterShiftPx(double value) {
        autoRecalibrationMaxCenterShiftPx = value;
    }
    double GetAutoRecalibrationMaxEdgeShiftPx() const { return autoRecalibrationMaxEdgeShiftPx; }
    void SetAutoRecalibrationMaxEdgeShiftPx(double value) {
        autoRecalibrationMaxEdgeShiftPx = value;
    }
    double GetAutoRecalibrationMaxMaskedFraction() const {
        return autoRecalibrationMaxMaskedFraction;
    }
    void SetAutoRecalibrationMaxMaskedFraction(double value) {
        autoRecalibrationMaxMaskedFraction = value;
    }
    std::int32_t GetAutoRecalibrationMinCandidates() const {
        return autoRecalibrationMinCandidates;
    }
    void SetAutoRecalibrationMinCandidates(std::int32_t value) {
        autoRecalibrationMinCandidates = value;
    }
    std::int32_t GetAutoRecalibrationMinSpanMinutes() const {
        return autoRecalibrationMinSpanMinutes;
    }
    void SetAutoRecalibrationMinSpanMinutes(std::int32_t value) {
        autoRecalibrationMinSpanMinutes = value;
    }
    double GetAutoRecalibrationClusterRadiusPx() const { return autoRecalibrationClusterRadiusPx; }
    void SetAutoRecalibrationClusterRadiusPx(double value) {
        autoRecalibrationClusterRadiusPx = value;
    }
    double GetAutoRecalibrationClusterMajority() const { return autoRecalibrationClusterMajority; }
    void SetAutoRecalibrationClusterMajority(double value) {
        autoRecalibrationClusterMajority = value;
    }
    std::int32_t GetAutoRecalibrationQueueCapacity() const {
        return autoRecalibrationQueueCapacity;
    }
    void SetAutoRecalibrationQueueCapacity(std::int32_t value) {
        autoRecalibrationQueueCapacity = value;
    }
};

// The sixteen automatic-recalibration members, in order, as the
// recalibration settings record, and back.
EventRecalibrationConfig EventRecalibrationConfigOf(const CamCfg& camera);
void ApplyEventRecalibrationConfig(CamCfg& camera, const EventRecalibrationConfig& config);

// Brings the sixteen automatic-recalibration settings into range by the
// rules of NormalizeEventRecalibrationConfig (no cap on the queue capacity).
// Idempotent.
void NormalizeAutoRecalibrationSettings(CamCfg& camera);

// The normalised form of a record: the three plug-in option texts become
// compact JSON objects ("{}" for anything that is not an object), then the
// recalibration settings are brought into range. Idempotent.
void NormalizeCameraConfig(CamCfg& camera);
