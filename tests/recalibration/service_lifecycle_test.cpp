// Starting the service (with the recovery of nights left open), stopping it
// once, and what each leaves behind.

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "service_fixture.h"

using namespace recal_test;

namespace {

using ServiceLifecycle = ServiceTest;
using CameraState = Access::CameraState;
constexpr std::int64_t kSecondNs = 1'000'000'000;

// A second Start on a running service succeeds without starting anything: the generation stays at
// 1. After a stop the service is finished for good, and the refusal must also work without a
// reason pointer to write to.
TEST_F(ServiceLifecycle, StartsOnceAndNeverAfterAStop) {
    AddCamera(1);
    EventRecalibrationService& svc = StartService();
    std::string reason = "unset";
    EXPECT_TRUE(svc.Start(&reason));
    EXPECT_EQ(reason, "");
    EXPECT_EQ(Access::State(svc).generation, 1u);

    svc.Stop(std::chrono::milliseconds(5000));
    EXPECT_FALSE(svc.Start(&reason));
    EXPECT_EQ(reason, "service_stopped");
    EXPECT_FALSE(svc.Start(nullptr));
}

// The stop counts although nothing ran: Start is refused afterwards. The camera reports `Unknown`
// and has no log line, since no start has installed it.
TEST_F(ServiceLifecycle, StoppingANeverStartedServiceChangesNothing) {
    AddCamera(1);
    EventRecalibrationService& svc = MakeService();
    svc.Stop(std::chrono::milliseconds(5000));
    EXPECT_EQ(svc.GetStatus(1).state, "Unknown");
    EXPECT_TRUE(StatusLines(1).empty());
    std::string reason;
    EXPECT_FALSE(svc.Start(&reason));
    EXPECT_EQ(reason, "service_stopped");
}

// Each case ends the start at another check: the solver's own refusal, whose text comes from
// `get_last_error`, a function missing from its table, and a camera id below zero. The reasons are
// compared word for word, so a change of wording has to be made here too.
TEST_F(ServiceLifecycle, StartFailuresLeaveTheServiceNotRunning) {
    struct Case {
        const char* name;
        DidUvuSolverRegistry::Entry solver;
        int camera_id;
        const char* reason;
    };
    DidUvuSolverRegistry::Entry without_lifecycle = FakeSolverEntry();
    without_lifecycle.api.create = nullptr;
    const Case cases[] = {
        {"solver refuses its options", FakeSolverEntry(true, false), 1,
         "fake solver refused the options"},
        {"solver table incomplete", without_lifecycle, 1,
         "DidUvu solver plugin table is missing lifecycle functions"},
        {"camera with a negative id", FakeSolverEntry(), -4, "camera_id must be non-negative"},
    };
    for (const Case& c : cases) {
        cameras = {ConfiguredCamera(c.camera_id)};
        // Replaces and destroys the service of the round before, so `svc` must not be used beyond
        // its own round.
        EventRecalibrationService& svc = MakeService(c.solver);
        std::string reason;
        EXPECT_FALSE(svc.Start(&reason)) << c.name;
        EXPECT_EQ(reason, c.reason) << c.name;
        EXPECT_FALSE(Access::State(svc).running) << c.name;
        EXPECT_EQ(svc.GetStatus(c.camera_id).state, "Unknown") << c.name;
    }
}

TEST_F(ServiceLifecycle, AnEmptyCameraListStartsTheWorker) {
    EventRecalibrationService& svc = StartService();
    EXPECT_TRUE(Access::State(svc).running);
    EXPECT_TRUE(Access::State(svc).cameras.empty());
    svc.Stop(std::chrono::milliseconds(5000));
}

// A start whose worker thread cannot be created must not look started:
// nothing would ever evaluate the events it accepted.
TEST_F(ServiceLifecycle, AWorkerThatCannotStartTakesTheInstallBack) {
    AddCamera(1);
    EventRecalibrationService& svc = MakeService();
    // The default thread attributes belong to the whole process, so the previous ones are saved
    // and put back right after Start, before its outcome is checked. If the huge stack size
    // stayed, later threads created with the defaults would fail as well.
    pthread_attr_t original;
    ASSERT_EQ(pthread_getattr_default_np(&original), 0);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    // More stack than the address space holds: every new thread fails.
    ASSERT_EQ(pthread_attr_setstacksize(&huge, std::size_t{1} << 60), 0);
    ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
    std::string reason;
    const bool started = svc.Start(&reason);
    ASSERT_EQ(pthread_setattr_default_np(&original), 0);
    pthread_attr_destroy(&huge);
    pthread_attr_destroy(&original);

    EXPECT_FALSE(started);
    EXPECT_FALSE(reason.empty());
    EXPECT_FALSE(Access::State(svc).running);
    EXPECT_EQ(svc.GetStatus(1).state, "Unknown");
    // The tick must not open a night after the failed start, or the reservation below would
    // succeed.
    svc.Tick(kFirstNight);
    EXPECT_FALSE(svc.TryReserve(1));

    // Nothing of the failed start is in the way of the next.
    ASSERT_TRUE(svc.Start(&reason)) << reason;
    OpenFirstNight(1);
    SubmitAndWait(1, 7, kFirstNight + 60.0);
}

// Nine cameras, each in another stored state, are recovered by one start at noon. A camera that
// cannot be recovered is disabled with its reason and does not keep the others from running.
TEST_F(ServiceLifecycle, RecoversEachCameraFromItsStoredNights) {
    wall_seconds = kDay;
    // 1: no calibration at all.
    repository.EnsureCameraRow(ConfiguredCamera(1));
    cameras.push_back(ConfiguredCamera(1));
    // 2: the store holds a snapshot of another calibration than the database.
    AddCamera(2);
    // A changed copy for the same camera: the database keeps the real calibration id while the
    // store holds one 100 higher. Recovery leaves the store's copy as it is, which is checked
    // further down.
    CalibrationSnapshot other = *calibration_store.Get(2);
    other.calibration_id += 100;
    calibration_store.Seed(other);
    // 3: the store holds nothing yet.
    const CalibrationSnapshot third = AddCamera(3);
    calibration_store.Remove(3);
    // 4: two open nights.
    const CalibrationSnapshot fourth = AddCamera(4);
    OpenNight(fourth, "2024-03-08");
    OpenNight(fourth, "2024-03-09");
    // 5: an open night of another base calibration.
    const CalibrationSnapshot fifth = AddCamera(5);
    // The root fingerprint fits and the base id is 50 too high, so the mismatch rests on the id
    // alone.
    repository.GetOrCreateNight(5, kFirstKey, fifth.calibration_id + 50, fifth.root_fingerprint,
                                kSolverType, 2, kFirstNight);
    // 6: a finalizing night without an end time.
    const CalibrationSnapshot sixth = AddCamera(6);
    // Written by SQL, because MarkNightFinalizingDetailed takes an end time and the lack of one is
    // the point here.
    probe.Exec("UPDATE camera_auto_calibration_night SET state = 'Finalizing' WHERE id = " +
               std::to_string(OpenNight(sixth)));
    // 7: finalizing since two seconds; 8: since ten minutes.
    const CalibrationSnapshot seventh = AddCamera(7);
    repository.MarkNightFinalizingDetailed(OpenNight(seventh), kDay - 2.0, 0);
    const CalibrationSnapshot eighth = AddCamera(8);
    repository.MarkNightFinalizingDetailed(OpenNight(eighth), kDay - 600.0, 0);
    // 9: collecting, with events and drops counted.
    const CalibrationSnapshot ninth = AddCamera(9);
    const int ninth_night = OpenNight(ninth);
    repository.AddQueueDropsDetailed(ninth_night, 3);
    repository.SaveCandidate(QualifiedRow(ninth, ninth_night), ninth.calibration_id,
                             ninth.root_fingerprint);

    // The worker takes up a finalizing night at once, since no event of it
    // is left; it is held before it commits the first it took (7 or 8), so
    // that both nights are still seen as they were recovered.
    gate.emplace();
    // Set before StartService, since the hooks are copied when the service is made. The test does
    // not open the gate itself; the fixture's destructor does.
    before_commit = [this] { gate->Pass(); };
    EventRecalibrationService& svc = StartService();
    const std::int64_t now = steady_ns.load();
    ASSERT_TRUE(gate->WaitForArrival());

    struct Case {
        int camera_id;
        const char* state;
        const char* final_reason;
    };
    const Case cases[] = {
        {1, "Disabled", "no_base_calibration"},
        {2, "Disabled", "calibration_store_mismatch"},
        {3, "Idle", ""},
        {4, "Disabled", "multiple_open_nights"},
        {5, "Disabled", "open_night_lineage_mismatch"},
        {6, "Disabled", "recovery_failed"},
        {7, "Finalizing", ""},
        {8, "Finalizing", ""},
        {9, "Collecting", ""},
    };
    for (const Case& c : cases) {
        const EventRecalibrationStatus status = svc.GetStatus(c.camera_id);
        EXPECT_EQ(status.state, c.state) << c.camera_id;
        EXPECT_EQ(status.final_reason, c.final_reason) << c.camera_id;
        EXPECT_EQ(status.solver_type, kSolverType) << c.camera_id;
        EXPECT_FALSE(Access::Camera(svc, c.camera_id)->eligible) << c.camera_id;
    }

    EXPECT_EQ(svc.GetStatus(1).base_calibration_id, -1);
    EXPECT_EQ(probe.Value("SELECT COUNT(*) FROM camera_calibration_state WHERE camera_id = 1"),
              "1");
    EXPECT_EQ(calibration_store.Get(2)->calibration_id, other.calibration_id);
    ASSERT_TRUE(calibration_store.Get(3));
    EXPECT_EQ(calibration_store.Get(3)->calibration_id, third.calibration_id);
    EXPECT_EQ(svc.GetStatus(3).base_calibration_id, third.calibration_id);

    // What is left of the grace period is kept; an overdue night is cut off.
    const CameraState seventh_runtime = *Access::Camera(svc, 7);
    EXPECT_EQ(seventh_runtime.ended_at, kDay - 2.0);
    // The grace period is five seconds: camera 7's night ended 2 s ago on the wall clock, which
    // leaves 3 s on the steady clock. Camera 8's ended 600 s ago, so its deadline is already now
    // and the night is closed.
    EXPECT_EQ(seventh_runtime.finalize_deadline, now + 3 * kSecondNs);
    EXPECT_FALSE(seventh_runtime.closed);
    const CameraState eighth_runtime = *Access::Camera(svc, 8);
    EXPECT_EQ(eighth_runtime.finalize_deadline, now);
    EXPECT_TRUE(eighth_runtime.closed);
    // Both were recovered with their finalization requested: the worker has
    // taken one request, the other waits.
    EXPECT_NE(seventh_runtime.finalize_requested, eighth_runtime.finalize_requested);

    // The counts come back from the database: one processed and qualified event from the saved
    // candidate row, three drops from the night's own count.
    const EventRecalibrationStatus resumed = svc.GetStatus(9);
    EXPECT_EQ(resumed.night_key, kFirstKey);
    EXPECT_EQ(resumed.processed, 1);
    EXPECT_EQ(resumed.qualified, 1);
    EXPECT_EQ(resumed.dropped, 3);
    EXPECT_EQ(Access::Camera(svc, 9)->night_id, ninth_night);
}

// The queue capacity is kept between 1 and 64: 100 is cut to 64 and 0 raised to 1. A final radius
// of 8 above an initial one of 5 is lowered to 5; the initial one decides. The check reads the
// configuration the running service holds.
TEST_F(ServiceLifecycle, RunsWithTheSettingsBroughtIntoRange) {
    struct Case {
        const char* name;
        std::function<void(CamCfg&)> change;
        std::function<void(const CamCfg&)> check;
    };
    const Case cases[] = {
        {"queue capacity 100", [](CamCfg& c) { c.autoRecalibrationQueueCapacity = 100; },
         [](const CamCfg& c) { EXPECT_EQ(c.autoRecalibrationQueueCapacity, 64); }},
        {"queue capacity 0", [](CamCfg& c) { c.autoRecalibrationQueueCapacity = 0; },
         [](const CamCfg& c) { EXPECT_EQ(c.autoRecalibrationQueueCapacity, 1); }},
        {"final radius above the initial",
         [](CamCfg& c) {
             c.autoRecalibrationInitialRadiusPx = 5.0;
             c.autoRecalibrationFinalRadiusPx = 8.0;
         },
         [](const CamCfg& c) { EXPECT_EQ(c.autoRecalibrationFinalRadiusPx, 5.0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round stores camera 1 anew, so the list and the table are emptied first.
        cameras.clear();
        probe.Exec("DELETE FROM camera");
        CamCfg camera = ConfiguredCamera(1);
        c.change(camera);
        repository.EnsureCameraRow(camera);
        cameras.push_back(camera);
        EventRecalibrationService& svc = StartService();
        c.check(Access::Camera(svc, 1)->cam_cfg);
        // The service goes at the end of the round, before the next one deletes the camera rows it
        // works on.
        service.reset();
    }
}

TEST_F(ServiceLifecycle, ListsCandidatesWithTheLimitClamped) {
    const CalibrationSnapshot root = AddCamera(1);
    const int night = OpenNight(root);
    // 1005 rows, five more than the cap, so that the cut at 1000 can be seen.
    probe.Exec(
        "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 1005) "
        "INSERT INTO camera_auto_calibration_candidate (night_id, camera_id, event_id, "
        "event_time, status) SELECT " +
        std::to_string(night) + ", 1, k, 1710000000 + k, 'Rejected' FROM n");
    EventRecalibrationService& svc = MakeService();
    struct Case {
        int limit;
        std::size_t rows;
    };
    for (const Case c : {Case{5000, 1000}, Case{1000, 1000}, Case{7, 7}, Case{-3, 0}}) {
        EXPECT_EQ(svc.GetCandidates(1, c.limit).size(), c.rows) << c.limit;
    }
    // Without the table the query fails, and the caller gets an empty list rather than an error.
    probe.Exec("DROP TABLE camera_auto_calibration_candidate");
    EXPECT_TRUE(svc.GetCandidates(1, 10).empty());
}

TEST_F(ServiceLifecycle, ASecondStopWaitsForTheFirst) {
    AddCamera(1);
    gate.emplace();
    EventRecalibrationService& svc = StartService();
    OpenFirstNight(1);
    HoldEventInFlight(1, 5, kFirstNight + 60.0);

    std::atomic<bool> first_done{false};
    std::atomic<bool> second_done{false};
    std::thread first([&] {
        svc.Stop(std::chrono::milliseconds(60000));
        first_done = true;
    });
    // The second stop may begin only when the first is seen stopping. Otherwise the two could
    // change places, and the limit of 0 would cancel the event.
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> lock(Access::State(svc).mutex);
        return Access::State(svc).stopping;
    }));
    // The limit of 0 must not shorten the 60 seconds of the stop already under way; this call just
    // waits until that one is done.
    std::thread second([&] {
        svc.Stop(std::chrono::milliseconds(0));
        second_done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(first_done);
    EXPECT_FALSE(second_done);
    gate->Open();
    first.join();
    second.join();
    svc.Stop(std::chrono::milliseconds(0));

    // The positive limit let the event finish with its real outcome.
    EXPECT_EQ(probe.Rows("SELECT event_id, status, reject_reason FROM "
                         "camera_auto_calibration_candidate"),
              (std::vector<std::vector<std::string>>{{"5", "Qualified", ""}}));
    EXPECT_EQ(log.Count("reason=service_stopped"), 1u);
}

TEST_F(ServiceLifecycle, AnEventStillRunningAtTheStopLimitIsCancelled) {
    AddCamera(1);
    gate.emplace();
    EventRecalibrationService& svc = StartService();
    OpenFirstNight(1);
    HoldEventInFlight(1, 5, kFirstNight + 60.0);
    // Stop blocks the test's thread until the worker is done, so another thread has to open the
    // gate. It waits for the shutdown flag first: opened earlier, the event could still finish as
    // Qualified.
    std::thread opener([&] {
        // The stop cancels the running work once its limit has passed.
        WaitFor([&] {
            const auto camera = Access::Camera(svc, 1);
            return camera && camera->eligibility->shutdown.load();
        });
        gate->Open();
    });
    svc.Stop(std::chrono::milliseconds(20));
    opener.join();
    EXPECT_EQ(probe.Rows("SELECT event_id, status, reject_reason FROM "
                         "camera_auto_calibration_candidate"),
              (std::vector<std::vector<std::string>>{{"5", "Rejected", "shutdown_cancelled"}}));
    EXPECT_EQ(svc.GetStatus(1).state, "Stopped");
    EXPECT_EQ(svc.GetStatus(1).processed, 1);
}

TEST_F(ServiceLifecycle, AZeroLimitCancelsAtOnceAndStillJoins) {
    AddCamera(1, 3);
    gate.emplace();
    EventRecalibrationService& svc = StartService();
    OpenFirstNight(1);
    HoldEventInFlight(1, 5, kFirstNight + 60.0);
    ASSERT_TRUE(Submit(svc.TryReserve(1), 1, 6, kFirstNight + 120.0));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        svc.Stop(std::chrono::milliseconds(0));
        stopped = true;
    });
    // The gate stays closed until the exit has been requested. Otherwise the worker might finish
    // event 5 and take up event 6 before the stop reaches it.
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> lock(Access::State(svc).mutex);
        return Access::State(svc).exit_requested;
    }));
    EXPECT_FALSE(stopped);  // the join waits for the running event
    gate->Open();
    stopper.join();
    // The queued event was dropped unprocessed; the running one cancelled.
    EXPECT_EQ(probe.Rows("SELECT event_id, status, reject_reason FROM "
                         "camera_auto_calibration_candidate"),
              (std::vector<std::vector<std::string>>{{"5", "Rejected", "shutdown_cancelled"}}));
    // One evaluation for two submitted events: event 6 left the queue without reaching the
    // evaluation.
    EXPECT_EQ(evaluations.load(), 1);
    const EventRecalibrationStatus status = svc.GetStatus(1);
    EXPECT_EQ(status.state, "Stopped");
    EXPECT_EQ(status.queued, 0);
}

// The service is destroyed without a Stop, with one event running, one queued and one slot
// reserved but unused. Event 6 must leave no row behind.
TEST_F(ServiceLifecycle, DestroyingARunningServiceDropsItsQueue) {
    AddCamera(1, 3);
    gate.emplace();
    EventRecalibrationService& svc = StartService();
    OpenFirstNight(1);
    HoldEventInFlight(1, 5, kFirstNight + 60.0);
    ASSERT_TRUE(Submit(svc.TryReserve(1), 1, 6, kFirstNight + 120.0));
    std::optional<Reservation> outstanding = svc.TryReserve(1);
    ASSERT_TRUE(outstanding);
    // The destructor waits for the worker, so the gate has to be opened from a second thread; the
    // 20 ms are there to let the destructor begin first.
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        gate->Open();
    });
    service.reset();
    opener.join();
    EXPECT_EQ(probe.Value("SELECT COUNT(*) FROM camera_auto_calibration_candidate WHERE "
                          "event_id = 6"),
              "0");
    outstanding.reset();  // outlives its service: nothing to give back to
}

}  // namespace

namespace {

TEST_F(ServiceLifecycle, FillsOnlyTheDependenciesThatAreMissing) {
    EventRecalibrationService& given = MakeService();
    EXPECT_FALSE(Access::Impl(given).deps.catalog_provider);
    EXPECT_FALSE(Access::Impl(given).deps.day_tick_hook);

    // Built without the dependency argument, so the functions checked below are the service's own
    // defaults.
    EventRecalibrationService defaults(repository, calibration_store, StationCfg(), {},
                                       FakeSolverEntry(), "{}");
    const EventRecalibrationServiceDependencies& deps = Access::Impl(defaults).deps;
    ASSERT_TRUE(deps.catalog_provider);
    EXPECT_EQ(deps.catalog_provider().count, GetBsc5Catalog().count);
    EXPECT_TRUE(deps.steady_now && deps.wall_clock_seconds && deps.process_event &&
                deps.generate_report && deps.activate_calibration);
    // Hooks get no default: an empty one is a valid state and stays empty.
    EXPECT_FALSE(deps.before_finalize_commit_hook || deps.after_candidate_insert_hook ||
                 deps.day_tick_hook);
    EXPECT_NEAR(
        deps.wall_clock_seconds(),
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(),
        5.0);
}

TEST_F(ServiceLifecycle, TheDefaultEvaluationRejectsAnEmptySky) {
    AddCamera(1);
    EventRecalibrationServiceDependencies deps = Dependencies();
    // Clearing this one makes the service fall back on its own evaluation. The fixture's callback
    // is bypassed with it, so `process`, `gate` and the evaluation count play no part here.
    deps.process_event = nullptr;
    // Made by hand, as MakeService would ask for a fresh set of dependencies with the callback
    // filled in again.
    service = std::make_unique<EventRecalibrationService>(
        repository, calibration_store, StationCfg(), cameras, FakeSolverEntry(), "{}", deps);
    ASSERT_TRUE(service->Start(nullptr));
    OpenFirstNight(1);
    SubmitAndWait(1, 5, kFirstNight + 60.0);
    // The built-in evaluation ends in an ordinary rejection, stored as a row with its reason, so
    // the event still counts as processed.
    EXPECT_EQ(probe.Rows("SELECT status, reject_reason FROM camera_auto_calibration_candidate"),
              (std::vector<std::vector<std::string>>{{"Rejected", "too_few_stars"}}));
}

}  // namespace
