// The configuration part of DataBase: loading the configuration, station and
// cameras, and writing each of them back normalised.

#include <exception>
#include <utility>
#include <vector>

#include "database.h"

namespace {

// Copies field by field so that the station and cameras in `to` are left alone. A stored setting
// missing from this list would not reach the configuration in LoadConfig. `from` is left with
// moved-from strings.
void CopyStoredSettings(Config& from, Config& to) {
    to.id = from.id;
    to.data = std::move(from.data);
    to.detConf = from.detConf;
    to.showerMaxRadiantSepDeg = from.showerMaxRadiantSepDeg;
    to.showerScoreHeightWeight = from.showerScoreHeightWeight;
    to.overlayWatermark = from.overlayWatermark;
    to.font_scale = from.font_scale;
    to.filedet_mask = std::move(from.filedet_mask);
    to.storage_layout = std::move(from.storage_layout);
    to.storage_subdir_format = std::move(from.storage_subdir_format);
    to.diduvu_solver_type = std::move(from.diduvu_solver_type);
    to.classifier_type = std::move(from.classifier_type);
    to.classifier_options = std::move(from.classifier_options);
    to.video_reader_type = std::move(from.video_reader_type);
    to.video_reader_options = std::move(from.video_reader_options);
    to.diduvu_solver_options = std::move(from.diduvu_solver_options);
}

}  // namespace

// Without a settings or station row, the values already in config stay; without camera rows, its
// camera list becomes empty. Parts are replaced one after another, so after a false return the
// earlier ones may already be changed.
bool DataBase::LoadConfig(Config& config) {
    try {
        std::vector<Config> settings = storage.get_all<Config>();
        if (!settings.empty()) CopyStoredSettings(settings.front(), config);
        std::vector<StationCfg> stations = storage.get_all<StationCfg>();
        if (!stations.empty()) config.station = std::move(stations.front());
        std::vector<CamCfg> cameras = storage.get_all<CamCfg>();
        for (CamCfg& camera : cameras) {
            // Per-camera output settings are not used once loaded.
            camera.outDir.clear();
            camera.layout.clear();
            camera.subdir_format.clear();
            NormalizeCameraConfig(camera);
        }
        config.cameras = std::move(cameras);
        // Runs last so that it sees the stored settings and the cameras just loaded.
        NormalizeConfigPluginOptions(config);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Normalises the caller's own object before writing. A negative id means not stored yet: the
// insert's id is written back, so the next call updates that row instead of adding another.
void DataBase::UpdateCfg(Config& config) {
    NormalizeConfigPluginOptions(config);
    if (config.id >= 0)
        storage.update(config);
    else
        config.id = storage.insert(config);
}

void DataBase::UpdateStation(StationCfg& station) {
    if (station.id < 0)
        station.id = storage.insert(station);
    else
        storage.update(station);
}

// The caller's camera is normalised too and receives its new id, which UpdateCamera needs later to
// find the row.
void DataBase::AddCamera(CamCfg& camera) {
    NormalizeCameraConfig(camera);
    camera.id = storage.insert(camera);
}

void DataBase::UpdateCamera(const CamCfg& camera) {
    // The argument is const, so a copy is normalised and stored; the caller's camera may differ
    // from its row afterwards.
    CamCfg normalized = camera;
    NormalizeCameraConfig(normalized);
    storage.update(normalized);
}
