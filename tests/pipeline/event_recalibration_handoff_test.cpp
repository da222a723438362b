// The event consumer's hand-off to the recalibration service: a slot of the
// camera is reserved before the save, and the saved event goes to the service
// with a grey copy of its stack; without a slot the event is saved all the
// same.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app/shell_globals.h"
#include "event_test_support.h"
#include "pipeline/event_output/event_consumer.h"
#include "recalibration/event_recalibration_service.h"
#include "tests/recalibration/service_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using namespace pipeline_test;

constexpr double kStationMidnight = 1723478400.0;  // 2024-08-13 00:00 at UTC+8: dark

// What the service's evaluation was given of one event.
struct SeenTask {
    int camera_id = -1;
    int event_id = -1;
    std::string image_path;
    std::size_t width = 0;
    std::size_t height = 0;
    bool grey = false;
    bool mask = false;
    Simd::Rectangle<long> box;
    std::size_t track_points = 0;
};

// Sets up a real service over the workplace's database and replaces only its evaluation, so the
// tests see what the consumer hands over without running a solver. Each test calls StartService
// first, as it is what puts the service into the consumer's context.
class RecalibrationHandoff : public testing::Test {
  protected:
    // Camera 3 with a root calibration of `width` x `height` pixels, its
    // service started and its night open.
    void StartService(int width, int height) {
        place.config.overlayWatermark = false;
        place.config.detConf = -1.0f;
        {
            std::lock_guard lock(storage_mtx);
            live_storage[3] = {"", "Roof East", ""};
        }
        CamCfg camera = recal_test::Camera(3);
        camera.autoRecalibrationEnabled = true;
        repository.EnsureCameraRow(camera);
        CameraCalibration row = recal_test::CalibrationRow(3, recal_test::RootSolution());
        // The size goes into both the row and the snapshot. It decides the outcome of a
        // submission: the 320 x 240 stacks of these tests are accepted against a calibration of
        // that size and refused against 640 x 480.
        row.image_width = width;
        row.image_height = height;
        CalibrationSnapshot snapshot = recal_test::Snapshot(3, recal_test::RootSolution());
        snapshot.image_width = width;
        snapshot.image_height = height;
        CalibrationSnapshot root;
        std::string error;
        ASSERT_TRUE(repository.SaveManualRoot(camera, row, snapshot, {}, {}, &root, &error))
            << error;

        EventRecalibrationServiceDependencies deps;
        // Stands in for the evaluation and keeps only sizes, flags and geometry of the task, not
        // its pixels. The lock is needed because the test body reads the same record under it.
        deps.process_event = [this](const EventRecalibrationTask& task, const CalibrationSnapshot&,
                                    const StationCfg&, const EventRecalibrationConfig&,
                                    DidUvuSolverBackend&) {
            SeenTask s{task.camera_id,
                       task.event_id,
                       task.image_path,
                       task.image.width,
                       task.image.height,
                       task.image.format == View::Gray8,
                       task.mask.data != nullptr,
                       task.mask_geometry.box,
                       task.mask_geometry.track_points.size()};
            std::lock_guard lock(seen_mutex);
            seen = s;
            // A default result is enough, since the tests look only at the count of processed
            // events and not at an outcome.
            return EventRecalibrationProcessResult();
        };
        service = std::make_unique<EventRecalibrationService>(
            repository, store, StationCfg(), std::vector<CamCfg>{camera},
            recal_test::FakeSolverEntry(), "{}", std::move(deps));
        ASSERT_TRUE(service->Start(nullptr));
        // The time is passed in, so whether it is night depends on this constant and not on the
        // clock of the machine. The state checked next confirms that the night is open before the
        // consumer gets the service.
        service->Tick(kStationMidnight);
        ASSERT_EQ(service->GetStatus(3).state, "Collecting");
        place.ctx.recalibration_service = service.get();
    }

    // Polls every millisecond and gives up after ten seconds, so an event that is never processed
    // fails the test instead of hanging it.
    bool WaitForProcessed(int count) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (service->GetStatus(3).processed < count) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    tw::test::LogCapture log;
    EventWorkplace place;
    // Shares the workplace's database and its mutex, so it has to be declared after `place`.
    EventRecalibrationRepository repository{*place.database, &place.db_mtx};
    CalibrationStore store;
    MeteorQueue queue;
    std::mutex seen_mutex;
    std::optional<SeenTask> seen;
    // Declared last and so destroyed first: its evaluation callback writes `seen` under
    // `seen_mutex`, and it was built on `repository` and `store`, which must all still exist while
    // it shuts down.
    std::unique_ptr<EventRecalibrationService> service;
};

TEST_F(RecalibrationHandoff, ASavedEventGoesToTheServiceWithItsGreyStack) {
    StartService(320, 240);
    MeteorShape shape;
    // A colour stack makes the grey check below meaningful, as a grey one would pass without a
    // conversion.
    shape.colour = true;
    const MeteorPtr meteor = MakeMeteor(shape);
    // Box and track length are read before the meteor is queued, because the consumer works on the
    // same object.
    const Simd::Rectangle<long> box = meteor->box;
    const std::size_t track = meteor->track.size();
    queue.enqueue(meteor);
    Detect(queue, place.ctx);
    // The evaluation may come after Detect has returned, so `seen` is read only once the service
    // counts the event as processed.
    ASSERT_TRUE(WaitForProcessed(1));

    std::lock_guard lock(seen_mutex);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->camera_id, 3);
    EXPECT_EQ(seen->event_id, meteor->id);
    EXPECT_EQ(seen->image_path, meteor->picture);
    EXPECT_EQ(seen->width, 320u);
    EXPECT_EQ(seen->height, 240u);
    EXPECT_TRUE(seen->grey);
    EXPECT_FALSE(seen->mask);
    EXPECT_EQ(seen->box, box);
    EXPECT_EQ(seen->track_points, track);
    EXPECT_EQ(log.Count("submit failed"), 0u);
}

TEST_F(RecalibrationHandoff, AnEventWithoutASlotIsSavedAllTheSame) {
    StartService(320, 240);
    // Twelve hours are 43200 seconds, which moves the service from midnight to 12:00 at UTC+8, so
    // the consumer finds no slot to reserve.
    service->Tick(kStationMidnight + 12 * 3600.0);  // noon: the night closes
    queue.enqueue(MakeMeteor(MeteorShape()));
    Detect(queue, place.ctx);
    EXPECT_EQ(MeteorRows(*place.database).size(), 1u);
    EXPECT_EQ(service->GetStatus(3).queued, 0);
    // Without a slot nothing is submitted, so there must be no failure line either.
    EXPECT_EQ(log.Count("submit failed"), 0u);
}

TEST_F(RecalibrationHandoff, ARefusedSubmissionIsLoggedAndGivesTheSlotBack) {
    StartService(640, 480);  // the camera's calibration is of another size
    queue.enqueue(MakeMeteor(MeteorShape()));
    Detect(queue, place.ctx);
    EXPECT_EQ(MeteorRows(*place.database).size(), 1u);
    // The line carries the id of the first row in a fresh database, so the refusal concerns an
    // event that already has its row.
    EXPECT_EQ(log.Count("Event recalibration submit failed for event_id=1 camera_id=3"), 1u);
    // A slot still held after the refusal would show up here as a queued event.
    EXPECT_EQ(service->GetStatus(3).queued, 0);
}

}  // namespace
