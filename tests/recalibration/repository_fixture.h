// A recalibration repository over a fresh database file made by the program's
// own schema, a raw connection to read back and set up rows, and the records
// of one realistic lineage: a camera, its manual root calibration and a
// qualified candidate fitted against it.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "astrometry/diduvu_calibration_json.h"
#include "astrometry/diduvu_distortion.h"
#include "recalibration/candidate_records.h"
#include "recalibration/candidate_rows.h"
#include "recalibration/event_recalibration_records.h"
#include "recalibration/event_recalibration_repository.h"
#include "tests/storage/sqlite_probe.h"
#include "tests/support/temp_folder.h"

namespace recal_test {

inline constexpr int kWidth = 1280;
inline constexpr int kHeight = 720;
inline constexpr double kRootTime = 1710000000.0;
inline constexpr double kEventTime = 1710100000.5;

// A converged root solution with a radial distortion in canonical form.
inline PlateCalibSolution RootSolution() {
    PlateCalibSolution s;
    s.pointing.ra0_rad = 1.25;
    s.pointing.dec0_rad = 0.625;
    s.pointing.roll_rad = 0.5;
    s.pointing.scale_x = 61.5;
    s.pointing.scale_y = 61.25;
    s.pointing.ref_time_unix = kRootTime;
    s.distortion.type = DistortionRadial3;
    NormalizeDistortionModel(s.distortion, kWidth / 2.0, kHeight / 2.0);
    s.rms_px = 0.75;
    s.rms_arcsec = 46.0;
    s.inliers = 30;
    s.total = 40;
    s.converged = true;
    s.mag_lev = 7.5;
    s.mag_lev_stddev = 0.25;
    s.photom_valid = true;
    return s;
}

inline CamCfg Camera(int id) {
    CamCfg camera;
    camera.id = id;
    camera.name = "cam" + std::to_string(id);
    camera.type = "DOT";
    camera.device = "/dev/video" + std::to_string(id);
    return camera;
}

inline CalibrationSnapshot Snapshot(int camera_id, const PlateCalibSolution& solution) {
    CalibrationSnapshot snapshot;
    snapshot.camera_id = camera_id;
    snapshot.image_width = kWidth;
    snapshot.image_height = kHeight;
    snapshot.solution = solution;
    return snapshot;
}

// The calibration row of a solution as the calibration page stores it.
inline CameraCalibration CalibrationRow(int camera_id, const PlateCalibSolution& s,
                                        const std::string& source_kind = kSourceManual) {
    CameraCalibration row;
    row.camera_id = camera_id;
    row.model = CalibrationModelName(s.distortion.type);
    row.rms_px = s.rms_px;
    row.rms_arcsec = s.rms_arcsec;
    row.center_ra = s.pointing.ra0_rad;
    row.center_dec = s.pointing.dec0_rad;
    row.roll_deg = s.pointing.roll_rad * 180.0 / 3.141592653589793;
    row.scale_x = s.pointing.scale_x;
    row.scale_y = s.pointing.scale_y;
    row.ref_time = s.pointing.ref_time_unix;
    row.inliers = s.inliers;
    row.total = s.total;
    row.params_json = BuildCalibrationParamsJson(s.pointing, s.distortion);
    row.mag_lev = s.mag_lev;
    row.vignetting_coeff = s.vignetting_coeff;
    row.mag_lev_stddev = s.mag_lev_stddev;
    row.gamma_est = s.gamma_est;
    row.color_term = s.color_term;
    row.photom_valid = s.photom_valid ? 1 : 0;
    row.source_kind = source_kind;
    row.image_width = kWidth;
    row.image_height = kHeight;
    return row;
}

// The evaluation of one event that re-fitted only the pointing of `base`:
// three observations, three catalogue stars, three matches with residuals.
inline EventRecalibrationProcessResult AcceptedResult(const PlateCalibSolution& base,
                                                      double event_time) {
    EventRecalibrationProcessResult result;
    result.quality.accepted = true;
    result.quality.reason = CandidateRejectReason::None;
    result.quality.masked_fraction = 0.125;
    result.quality.background_median = 21.0;
    result.quality.background_mad = 1.5;
    result.quality.saturated_fraction = 0.0;
    EventRecalibrationCandidateResult& c = result.candidate;
    c.accepted = true;
    c.reason = CandidateRejectReason::None;
    c.solution = base;
    c.solution.pointing.ra0_rad += 0.001;
    c.solution.pointing.ref_time_unix = event_time;
    c.solution.rms_px = 0.5;
    c.solution.inliers = 3;
    c.solution.total = 3;
    for (int i = 1; i <= 3; ++i) {
        ImageStarObs obs;
        obs.id = i;
        obs.x = 100.0 * i;
        obs.y = 50.0 * i;
        obs.raw_x = obs.x + 0.5;
        obs.raw_y = obs.y - 0.5;
        obs.flux = 1000.0 * i;
        obs.fwhm = 2.5;
        obs.snr = 20.0 + i;
        obs.manual = false;
        obs.quality = 0.5f;
        c.observations.push_back(obs);
        CatalogStar star;
        star.id = 1000 + i;
        star.name = "HR " + std::to_string(1000 + i);
        star.ra_rad = 1.0 + 0.01 * i;
        star.dec_rad = 0.5;
        star.mag = 3.5f;
        star.bv = 0.25f;
        star.color = 0xFFEEDDu;
        c.catalog.push_back(star);
        c.matches.push_back(StarMatch{i, 1000 + i, 1.0});
        c.residuals.push_back(ResidualSample{0.25 * i, -0.25, 0.5, 30.0});
        c.validation_flags.push_back(i == 3 ? 1 : 0);
    }
    c.metrics.inlier_count = 3;
    c.metrics.grid_cell_count = 3;
    c.metrics.inlier_ratio = 1.0;
    c.metrics.train_rms_px = 0.5;
    c.metrics.base_validation_rms_px = 1.5;
    c.metrics.validation_rms_px = 0.75;
    c.metrics.validation_p90_px = 0.875;
    c.metrics.validation_max_px = 1.0;
    c.metrics.center_shift_px = 2.0;
    c.metrics.edge_shift_px = 3.0;
    c.metrics.rank_score = 0.75;
    return result;
}

inline EventRecalibrationTask Task(int camera_id, int event_id, double event_time,
                                   const std::string& image_path) {
    EventRecalibrationTask task;
    task.camera_id = camera_id;
    task.event_id = event_id;
    task.event_time = event_time;
    task.image_path = image_path;
    task.image.Recreate(kWidth, kHeight, Simd::View<Simd::MiAllocator>::Gray8);
    return task;
}

// One database with its repository; tests that need several fresh ones in
// a row make one of these per case.
class RepositoryScene {
  public:
    // Camera row, manual root calibration and the state row of a new lineage.
    CalibrationSnapshot SaveRoot(int camera_id) {
        CamCfg camera = Camera(camera_id);
        repository.EnsureCameraRow(camera);
        CalibrationSnapshot root;
        std::string error;
        EXPECT_TRUE(repository.SaveManualRoot(camera, CalibrationRow(camera_id, RootSolution()),
                                              Snapshot(camera_id, RootSolution()), {}, {}, &root,
                                              &error))
            << error;
        return root;
    }

    // A night of the camera's current incarnation fitted against the root.
    int OpenNight(const CalibrationSnapshot& root, const std::string& key = "2024-03-10",
                  double started_at = kEventTime - 3600.0) {
        return repository
            .GetOrCreateNight(root.camera_id, key, root.calibration_id, root.root_fingerprint,
                              "SCRIPTED", 2, started_at)
            .id;
    }

    // The row the service stores for an accepted event of that night.
    CameraAutoCalibrationCandidate QualifiedRow(const CalibrationSnapshot& root, int night_id,
                                                int event_id = 42, double event_time = kEventTime) {
        return candidate_rows::BuildRow(
            Task(root.camera_id, event_id, event_time, dir.File("event.png")), root, night_id,
            AcceptedResult(root.solution, event_time), CandidateRejectReason::None);
    }

    int Count(const std::string& table) {
        return std::stoi(probe.Value("SELECT COUNT(*) FROM " + table));
    }

    // Runs fn on another thread while the test holds the database mutex:
    // true when fn returned without needing the lock.
    template <class Fn>
    bool ReturnsWithoutLocking(Fn fn) {
        std::unique_lock held(db_mutex);
        auto done = std::async(std::launch::async, fn);
        const bool returned = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        held.unlock();
        done.wait();
        return returned;
    }

    tw::test::TempFolder dir;
    std::string path = dir.File("tw.db");
    DataBase db{path};
    std::mutex db_mutex;
    EventRecalibrationRepository repository{db, &db_mutex};
    SqliteProbe probe{path};
};

class RepositoryTest : public ::testing::Test, public RepositoryScene {};

}  // namespace recal_test
