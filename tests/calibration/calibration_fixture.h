// The world the calibration page tests run in: a fresh database behind the
// shell's `db` with a recalibration repository over it, one configured camera
// in `cfg` (and optionally a runtime camera in `cameras`), and a small star
// field written as a PNG. Everything is put back when the fixture ends, so
// the tests of one executable do not see each other's globals.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/shell_globals.h"
#include "camera/cam.h"
#include "recalibration/event_recalibration_repository.h"
#include "storage/database.h"
#include "tests/support/temp_folder.h"
#include "ui/calibration/diduvu_state.h"
#include "ui/calibration/page_env.h"
#include "ui/common/gui_image.h"

namespace calibration_test {

inline constexpr int kWidth = 320;
inline constexpr int kHeight = 240;

// A runtime camera that never runs: only its configuration is read.
class IdleCam : public Cam {
  public:
    explicit IdleCam(const CamCfg& config) : Cam(config, nullptr, StationCfg{}, nullptr) {}
    void PrepareStart() override {}
    bool Start() override { return false; }
    void RequestStop() override {}
    void Stop(bool) override {}
};

// A Gray8 picture of dark sky with Gaussian stars (x, y, peak) on it.
struct SyntheticStar {
    double x, y, peak;
};
inline GuiImage StarField(int width, int height, const std::vector<SyntheticStar>& stars) {
    GuiImage image = MakeSolidGuiImage(width, height, GuiImageFormat::Gray8, 10, 0, 0);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            double value = 10.0;
            for (const SyntheticStar& s : stars)
                value += s.peak * std::exp(-((x - s.x) * (x - s.x) + (y - s.y) * (y - s.y)) / 4.5);
            image.data[y * image.stride + x] = static_cast<uint8_t>(std::min(255.0, value));
        }
    }
    return image;
}

inline std::vector<SyntheticStar> DefaultStars() {
    return {{80.0, 60.0, 200.0}, {200.0, 150.0, 180.0}, {250.0, 50.0, 160.0}};
}

// The database, repository, configuration and cameras of one test.
class CalibrationScene : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_cameras_ = cfg.cameras;
        saved_station_ = cfg.station;
        db = std::make_shared<DataBase>(dir.File("tw.db"));
        repository = std::make_unique<EventRecalibrationRepository>(*db, &db_mtx);
        CamCfg camera;
        camera.name = "North";
        camera.type = "DOT";
        camera.device = "dot0";
        db->AddCamera(camera);
        camera_id = camera.id;
        cfg.cameras = {camera};
        cfg.station.latitude = 23.0f;
        cfg.station.longitude = 110.0f;
        image_path = dir.File("sky.png");
        const GuiImage gray = StarField(kWidth, kHeight, DefaultStars());
        GuiImage bgr;
        ConvertGuiImage(gray, GuiImageFormat::Bgr24, bgr, nullptr);
        std::string error;
        ASSERT_TRUE(SaveGuiImage(image_path, bgr, SimdImageFileUndefined, 100, &error)) << error;
    }

    void TearDown() override {
        cameras.clear();
        repository.reset();
        db.reset();
        cfg.cameras = saved_cameras_;
        cfg.station = saved_station_;
    }

    void AddRuntimeCamera() { cameras.push_back(std::make_shared<IdleCam>(cfg.cameras.front())); }

    CalibrationPageEnv Env() {
        CalibrationPageEnv env;
        for (const auto& camera : cameras)
            env.cameras.push_back(
                camera ? PageCamera{true, camera->cam_cfg.id, camera->cam_cfg.name} : PageCamera{});
        env.camera_configs = &cfg.cameras;
        env.lat_deg = 23.0;
        env.lon_deg = 110.0;
        env.now_unix = 1710000000.0;
        return env;
    }

    tw::test::TempFolder dir;
    int camera_id = -1;  // as the camera table assigned it
    std::unique_ptr<EventRecalibrationRepository> repository;
    std::string image_path;

  private:
    std::vector<CamCfg> saved_cameras_;
    StationCfg saved_station_;
};

// A converged solution for a kWidth x kHeight image.
inline PlateCalibSolution ConvergedSolution() {
    PlateCalibSolution s;
    s.pointing.ra0_rad = 1.25;
    s.pointing.dec0_rad = 0.625;
    s.pointing.roll_rad = 0.5;
    s.pointing.scale_x = 120.0;
    s.pointing.scale_y = 120.0;
    s.pointing.ref_time_unix = 1710000000.0;
    s.rms_px = 0.75;
    s.rms_arcsec = 90.0;
    s.inliers = 3;
    s.total = 3;
    s.converged = true;
    return s;
}

// A session on the scene's image: three observations, three catalogue
// stars, three matches with residuals.
inline void FillSession(DidUvuState& state, const std::string& image_path) {
    state.width = kWidth;
    state.height = kHeight;
    state.source = image_path;
    state.src_type = CalibImageInfo::Source::File;
    state.timestamp_unix = 1710000000.0;
    state.solution = ConvergedSolution();
    for (int i : {3, 9, 4}) {
        ImageStarObs o;
        o.id = i;
        o.x = 10.0 * i + 0.25;
        o.y = 5.0 * i;
        o.raw_x = o.x + 0.5;
        o.raw_y = o.y;
        o.flux = 1000.0 + i;
        o.peak = 90.0;
        o.fwhm = 2.5;
        o.snr = 20.0 + i;
        o.quality = 0.75f;
        state.observations.push_back(o);
        CatalogStar star;
        star.id = 100 + i;
        star.name = "Star" + std::to_string(i);
        star.ra_rad = 1.2 + 0.01 * i;
        star.dec_rad = 0.6;
        star.mag = 3.3f;
        star.bv = 0.5f;
        star.color = 0xFFD980u;
        state.catalog_stars.push_back(star);
        state.matches.push_back(StarMatch{i, 100 + i, 0.5 + 0.1 * i, 0.0, 0.0});
        state.residuals.push_back(ResidualSample{0.1 * i, -0.2 * i, 0.3 * i, 40.0 * i});
    }
    state.next_obs_id = 10;
    state.next_match_id = 4;
    state.proj_ctx.lat_rad = 0.4;
    state.proj_ctx.lon_rad = 1.9;
    state.proj_ctx.jd = 2460380.5;
}

}  // namespace calibration_test
