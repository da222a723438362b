// A night of the program, end to end, with only its clock simulated: the
// application's own start-up over a fresh data folder, the fake camera
// playing a rendered sky (tests/recalibration/night_sky_reel.h) through the
// camera plug-in path, the camera runtime's detection thread and the event
// consumer as the program runs them, the recalibration service with its
// default settings, evaluation and the shipped stand-in solver. The camera
// was calibrated on its first picture and then bumped: its calibration
// points a few pixels off. After the night the events are saved with their
// files and rows and evaluated; at daybreak the night is finalised and its
// candidate promoted; at the next dusk the new calibration is active and
// shows the stars where the truth does; a rollback brings the old one back.
//
// The night's minutes pass in seconds: each burst of sky is released when
// the program has dealt with the one before, and the clock skips ahead to
// it; the detection, the saving and the evaluation run at their own speed.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/shell_globals.h"
#include "app/shutdown.h"
#include "app/startup.h"
#include "camera/wall_clock.h"
#include "night_sky_reel.h"
#include "recal_sky_scene.h"
#include "recalibration/event_recalibration_service.h"
#include "recalibration/observing_night.h"
#include "storage/database.h"
#include "tests/app/env_scope.h"
#include "tests/app/shell_test_state.h"
#include "tests/support/temp_folder.h"
#include "ui/calibration/diduvu_persistence.h"
#include "ui/calibration/diduvu_state.h"

namespace {

namespace fs = std::filesystem;
using namespace tw::recalibration_test;
using Clock = std::chrono::steady_clock;

// Station 40 N 116 E, UTC+8.
constexpr double kFirstDusk = 1704106800.0;   // 2024-01-01 19:00 local, dark
constexpr double kNoon = 1704168000.0;        // 2024-01-02 12:00 local
constexpr double kSecondDusk = 1704193200.0;  // 2024-01-02 19:00 local
constexpr const char* kFirstNightKey = "2024-01-01";
constexpr const char* kSecondNightKey = "2024-01-02";
// The bump: the stored calibration's centre lies this far from the truth's.
constexpr double kBumpX = 3.0;
constexpr double kBumpY = -2.0;
constexpr double kMinutesApart = 5.0;
constexpr int kCloudedBurst = 3;
// A slow camera, so that a loaded machine keeps up with it.
constexpr int kFps = 10;
// Generous for a loaded machine of two cores: an event takes seconds to be
// released, saved and evaluated.
constexpr std::chrono::seconds kEventLimit{60};
constexpr std::chrono::seconds kBurstLimit{90};
// Meteors the detection may miss on a machine too busy for its pace.
constexpr std::size_t kMissesAllowed = 2;

NightClock* night_clock = nullptr;
double ReadNightClock() {
    return night_clock->Now();
}

// Seven bursts five minutes apart, a meteor in each; the fourth is overcast.
NightReel MakeNight() {
    struct Flight {
        double x0, y0, x1, y1;
    };
    const Flight flights[] = {{250, 150, 450, 230}, {900, 120, 760, 300},   {600, 420, 820, 480},
                              {300, 500, 500, 420}, {1000, 450, 1150, 300}, {150, 300, 330, 180},
                              {700, 200, 540, 330}};
    NightReel reel;
    reel.fps = kFps;
    for (int i = 0; i < 7; ++i) {
        ReelBurst burst;
        burst.start_unix = kFirstDusk + i * kMinutesApart * 60.0;
        burst.pictures = 60;
        if (i == kCloudedBurst) burst.starlight = 0.0;
        ReelMeteor meteor;
        // Once the detector has let go of the stars that moved on since the
        // last burst.
        meteor.first_picture = 40;
        meteor.pictures = 16;
        if (i == 0 || i == kCloudedBurst) {
            // The detector learns the sky first, or lets go of every star.
            burst.pictures = 100;
            meteor.first_picture = 80;
        }
        meteor.x0 = flights[i].x0;
        meteor.y0 = flights[i].y0;
        meteor.x1 = flights[i].x1;
        meteor.y1 = flights[i].y1;
        burst.meteor = meteor;
        reel.bursts.push_back(burst);
    }
    return reel;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

EventRecalibrationStatus Status(int camera_id) {
    return g_eventRecalibrationService->GetStatus(camera_id);
}

std::string Describe(const EventRecalibrationStatus& s) {
    return "state=" + s.state + " night=" + s.night_key + " reason=" + s.final_reason +
           " processed=" + std::to_string(s.processed) +
           " qualified=" + std::to_string(s.qualified) + " rejected=" + std::to_string(s.rejected) +
           " queued=" + std::to_string(s.queued) + " dropped=" + std::to_string(s.dropped);
}

// The events the consumer has published whose meteor began from `from_unix`
// on, before `to_unix`.
std::size_t EventsPublished(double from_unix = 0.0, double to_unix = INFINITY) {
    std::lock_guard lock(live_mtx);
    return static_cast<std::size_t>(
        std::count_if(latest_meteors.begin(), latest_meteors.end(), [&](const auto& meteor) {
            return meteor->eventTime >= from_unix && meteor->eventTime < to_unix;
        }));
}

// How far the camera's published calibration shows the stars from where
// the truth shows them, at worst over the picture.
double PublishedErrorPx(const Scene& scene, int camera_id, double when) {
    const auto snapshot = g_calibrationStore.Get(camera_id);
    if (!snapshot) return INFINITY;
    return WorstMappingErrorPx(scene, snapshot->solution, when);
}

class RecalibrationNight : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.Set("HOME", home_.PathString().c_str());
        env_.Set("TW_DIDUVU_SOLVER", nullptr);
        tw::test::ResetShellState();
    }

    void TearDown() override {
        if (started_) {
            StopGuiCameraRuntime();
            JoinGuiConsumer();
            StopGuiEventService();
        }
        SetWallClockSourceForTesting(nullptr);
        night_clock = nullptr;
        tw::test::ResetShellState();
        g_calibrationStore.Remove(camera_id_);
    }

    tw::test::TempFolder home_;
    tw::test::TempFolder plugins_;
    tw::test::EnvScope env_;
    bool started_ = false;
    int camera_id_ = -1;
};

TEST_F(RecalibrationNight, MeteorsOfOneNightRecalibrateTheBumpedCameraAtTheNextDusk) {
    for (const std::string& file :
         {std::string(TW_TEST_PLUGIN_DIR) + "/cam_dot.so", std::string(TW_STANDIN_SOLVER_PATH),
          std::string(TW_LIBAV_EXPORTER_PATH)}) {
        fs::copy_file(file, plugins_ / fs::path(file).filename());
    }

    // The night, rendered through the truth; the camera's first picture is
    // the first dusk, and the calibration made on it is the truth before the
    // bump.
    const Scene scene = MakeScene(kBumpX, kBumpY, SceneLens::Barrel, kFirstDusk);
    const NightReel reel = MakeNight();
    const std::string sky = home_.File("night.sky");
    const std::string gate = home_.File("night.gate");
    std::string error;
    ASSERT_TRUE(WriteSkyFile(scene, reel, sky, &error)) << error;

    // The program's clock from here on: two minutes before the first burst.
    NightClock clock(kFirstDusk - 120.0);
    ASSERT_TRUE(ClassifyObservingNight(clock.Now(), scene.station).night);
    night_clock = &clock;
    SetWallClockSourceForTesting(ReadNightClock);

    initDB();
    cfg.station = scene.station;
    cfg.plugin_dir = plugins_.PathString();
    CamCfg camera;
    camera.name = "South West";
    camera.type = "DOT";
    camera.device = "sky=" + sky + ";gate=" + gate + ";fps=" + std::to_string(kFps);
    camera.width = kWidth;
    camera.height = kHeight;
    camera.fps = kFps;
    camera.autoRecalibrationEnabled = true;
    {
        std::lock_guard lock(db_mtx);
        db->UpdateStation(cfg.station);
        db->AddCamera(camera);
    }
    cfg.cameras.push_back(camera);
    const int id = camera_id_ = camera.id;

    // Saved as the manual calibration page saves a converged solution.
    DidUvuState page;
    page.width = kWidth;
    page.height = kHeight;
    page.solution = scene.base.solution;
    page.proj_ctx = EventContext(scene.station, kFirstDusk);
    ASSERT_TRUE(SaveDidUvuCalibration(page, id, &g_calibrationStore,
                                      g_eventRecalibrationRepository.get(), &error))
        << error;
    const int base_id = cfg.cameras[0].activeCalibrationId;
    const double error_before = PublishedErrorPx(scene, id, kSecondDusk);
    EXPECT_GT(error_before, 3.0);

    StartServices();
    started_ = true;
    ASSERT_TRUE(WaitForCameraBootstrap());
    ASSERT_NE(g_eventRecalibrationService, nullptr);
    EXPECT_EQ(Status(id).state, "Collecting") << Describe(Status(id));
    EXPECT_EQ(Status(id).night_key, kFirstNightKey);

    // The night plays, one burst once the program has dealt with the last:
    // its meteor detected, saved, handed over and evaluated (or dropped). A
    // machine too busy for the camera's pace may lose frames, and with them
    // a meteor, or split one in two; the night takes what it gets.
    std::vector<std::size_t> missed;
    for (std::size_t b = 0; b < reel.bursts.size(); ++b) {
        const Clock::time_point at = Clock::now() + std::chrono::milliseconds(500);
        clock.Set(at, reel.bursts[b].start_unix);
        ASSERT_TRUE(ReleaseBurst(gate, b, at, &error)) << error;
        const Clock::time_point played =
            at + std::chrono::milliseconds(
                     static_cast<int>(1000.0 * reel.bursts[b].pictures / reel.fps) + 500);
        const double start = reel.bursts[b].start_unix;
        if (!WaitFor(
                [&] {
                    return Clock::now() > played &&
                           EventsPublished(start, start + kMinutesApart * 60.0) > 0;
                },
                kEventLimit))
            missed.push_back(b);
        ASSERT_TRUE(WaitFor(
            [&] {
                const EventRecalibrationStatus s = Status(id);
                return s.queued == 0 &&
                       static_cast<std::size_t>(s.processed + s.dropped) >= EventsPublished();
            },
            kBurstLimit))
            << "burst " << b << ": " << EventsPublished() << " events saved, "
            << Describe(Status(id));
    }
    for (const std::size_t b : missed) std::printf("burst %zu: its meteor was missed\n", b);
    EXPECT_LE(missed.size(), kMissesAllowed);

    // Every meteor saved, at its time, with its files and rows.
    std::vector<std::shared_ptr<Simd::Motion::Meteor>> saved;
    {
        std::lock_guard lock(db_mtx);
        saved = db->GetMeteors(0, static_cast<std::int64_t>(kSecondDusk), 0, 100);
    }
    ASSERT_EQ(saved.size(), EventsPublished());
    std::vector<std::int32_t> ids;
    std::map<std::int32_t, std::size_t> burst_of_event;
    for (const auto& meteor : saved) {
        const Simd::Motion::Meteor& m = *meteor;
        SCOPED_TRACE(m.picture);
        ids.push_back(m.id);
        EXPECT_EQ(m.camid, id);
        std::size_t nearest = 0;
        for (std::size_t b = 1; b < reel.bursts.size(); ++b) {
            if (std::abs(reel.MeteorTime(b) - m.eventTime) <
                std::abs(reel.MeteorTime(nearest) - m.eventTime))
                nearest = b;
        }
        EXPECT_NEAR(m.eventTime, reel.MeteorTime(nearest), 1.5);
        EXPECT_EQ(burst_of_event.count(m.id), 0u);
        burst_of_event[m.id] = nearest;
        EXPECT_TRUE(fs::is_regular_file(m.picture));
        EXPECT_TRUE(fs::is_regular_file(m.video));
        fs::path sidecar = m.picture;
        EXPECT_TRUE(fs::is_regular_file(sidecar.replace_extension(".json")));
    }
    {
        std::lock_guard lock(db_mtx);
        EXPECT_EQ(db->GetMeteorExtras(ids).size(), saved.size());
    }

    // The night's figures.
    const EventRecalibrationStatus night = Status(id);
    const std::vector<CameraAutoCalibrationCandidate> candidates =
        g_eventRecalibrationService->GetCandidates(id, 100);
    std::printf("night %s: %zu events; %s\n", kFirstNightKey, saved.size(),
                Describe(night).c_str());
    for (const CameraAutoCalibrationCandidate& c : candidates) {
        std::printf(
            "  candidate %d event %d (burst %zu, +%.0f s) %s %s stars=%d matches=%d inliers=%d "
            "cells=%d base_rms=%.2f val_rms=%.2f centre_shift=%.2f\n",
            c.id, c.event_id, burst_of_event[c.event_id], c.event_time - kFirstDusk,
            c.status.c_str(), c.reject_reason.c_str(), c.detected_star_count, c.match_count,
            c.inlier_count, c.grid_cell_count, c.base_validation_rms_px, c.validation_rms_px,
            c.center_shift_px);
    }
    EXPECT_EQ(night.processed, static_cast<int>(saved.size()));
    EXPECT_EQ(night.dropped, 0);
    ASSERT_EQ(candidates.size(), saved.size());
    for (const CameraAutoCalibrationCandidate& c : candidates) {
        SCOPED_TRACE(c.event_id);
        if (burst_of_event[c.event_id] == kCloudedBurst) {
            // The noise decides whether the extraction finds a few faint
            // blobs that the shape test then drops, or none.
            EXPECT_EQ(c.status, "Rejected");
            EXPECT_TRUE(c.reject_reason == "too_few_stars" || c.reject_reason == "poor_star_shape")
                << c.reject_reason;
        } else {
            EXPECT_EQ(c.status, "Qualified") << c.reject_reason;
        }
    }

    // Daybreak: the night is finalised and its chosen candidate promoted.
    clock.JumpTo(kNoon);
    ASSERT_TRUE(WaitFor([&] { return Status(id).state == "Pending"; }, std::chrono::seconds(60)))
        << Describe(Status(id));
    // The selected event's astrometry report follows the promotion.
    ASSERT_TRUE(
        WaitFor([&] { return !Status(id).report_status.empty(); }, std::chrono::seconds(60)))
        << Describe(Status(id));
    const EventRecalibrationStatus pending = Status(id);
    std::printf("day: %s selected candidate %d, pending calibration %d, report %s\n",
                Describe(pending).c_str(), pending.selected_candidate_id,
                pending.pending_calibration_id, pending.report_status.c_str());
    EXPECT_GE(pending.pending_calibration_id, 0);
    EXPECT_EQ(pending.report_status, "generated");
    const auto selected = std::find_if(candidates.begin(), candidates.end(), [&](const auto& c) {
        return c.id == pending.selected_candidate_id;
    });
    ASSERT_NE(selected, candidates.end());
    EXPECT_EQ(selected->status, "Qualified");
    const fs::path report = fs::path(selected->image_path).replace_extension();
    EXPECT_TRUE(fs::is_regular_file(report.string() + ".astrometry.png"));
    EXPECT_TRUE(fs::is_regular_file(report.string() + ".astrometry.json"));
    // Not yet active: the camera keeps its calibration until the next night.
    EXPECT_EQ(g_calibrationStore.Get(id)->calibration_id, base_id);

    // The next dusk activates it.
    clock.JumpTo(kSecondDusk);
    ASSERT_TRUE(WaitFor(
        [&] {
            const EventRecalibrationStatus s = Status(id);
            return s.night_key == kSecondNightKey && s.state == "Collecting";
        },
        std::chrono::seconds(30)))
        << Describe(Status(id));
    const EventRecalibrationStatus activated = Status(id);
    EXPECT_EQ(activated.active_calibration_id, pending.pending_calibration_id);
    EXPECT_EQ(activated.previous_calibration_id, base_id);
    ASSERT_EQ(g_calibrationStore.Get(id)->calibration_id, pending.pending_calibration_id);
    const double error_after = PublishedErrorPx(scene, id, kSecondDusk);
    std::printf(
        "pointing error against the truth at the next dusk: before %.3f px, after %.3f px\n",
        error_before, error_after);
    EXPECT_LT(error_after, 0.5);

    // A rollback puts the bumped calibration back.
    std::string reason;
    ASSERT_TRUE(g_eventRecalibrationService->RollbackPrevious(id, &reason)) << reason;
    EXPECT_EQ(g_calibrationStore.Get(id)->calibration_id, base_id);
    EXPECT_NEAR(PublishedErrorPx(scene, id, kSecondDusk), error_before, 0.01);
    EXPECT_EQ(Status(id).active_calibration_id, base_id);
}

}  // namespace
