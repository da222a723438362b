// The worker's evaluation of queued events: which outcome each event is
// stored with, what the camera's counters and queue figures do, and when a
// camera is taken out of service.

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <stdexcept>
#include <thread>

#include "service_fixture.h"

using namespace recal_test;

namespace {

using ServiceProcessing = ServiceTest;
using CameraState = Access::CameraState;
using Rows = std::vector<std::vector<std::string>>;

// Most tests here hold the worker inside an evaluation with a gate, change something around it,
// such as the time of day, the clock, the night or the camera itself, then open the gate and look
// at what became of the event. Hooks and the gate are set before StartService, so the worker meets
// them from its first event. This helper lists the stored candidates in the order they were saved,
// so tests can compare rows by position; a qualified event has an empty reason. Checks that
// something is absent come after the worker has finished or been stopped.
Rows CandidateOutcomes(SqliteProbe& probe) {
    return probe.Rows(
        "SELECT event_id, status, reject_reason FROM camera_auto_calibration_candidate "
        "ORDER BY id");
}

TEST_F(ServiceProcessing, EventsWaitingAtDaybreakAreStoredAsTimedOutWithoutEvaluation) {
    AddCamera(1, 4);
    gate.emplace();
    EventRecalibrationService& svc = StartService();
    OpenFirstNight(1);
    for (int event = 1; event <= 4; ++event) {
        ASSERT_TRUE(Submit(svc.TryReserve(1), 1, event, kFirstNight + 300.0 * event));
        // The other events are submitted once event 1 has reached the gate. This fixes which event
        // is being evaluated at daybreak and which three are still waiting.
        if (event == 1) {
            ASSERT_TRUE(gate->WaitForArrival());
        }
    }
    svc.Tick(kDay);
    EXPECT_EQ(svc.GetStatus(1).state, "Finalizing");
    // The figure counts the running event as well as the three waiting ones.
    EXPECT_EQ(svc.GetStatus(1).queued, 4);
    gate->Open();

    ASSERT_TRUE(WaitForState(1, "FinalizedNoUpdate"));
    // Event 1 was the one evaluated. It still qualifies because it ended within the grace period,
    // while the other three were stored as timed out without reaching the evaluation.
    EXPECT_EQ(evaluations.load(), 1);
    EXPECT_EQ(CandidateOutcomes(probe), (Rows{{"1", "Qualified", ""},
                                              {"2", "Rejected", "finalization_timeout"},
                                              {"3", "Rejected", "finalization_timeout"},
                                              {"4", "Rejected", "finalization_timeout"}}));
    const EventRecalibrationStatus status = svc.GetStatus(1);
    // Events that timed out count as processed and rejected: 1 qualified and 3 rejected make 4.
    EXPECT_EQ(status.processed, 4);
    EXPECT_EQ(status.qualified, 1);
    EXPECT_EQ(status.rejected, 3);
    EXPECT_EQ(status.queued, 0);
    EXPECT_EQ(status.final_reason, "insufficient_candidates");
    // The night row must carry the same totals as the runtime status.
    EXPECT_EQ(probe.Rows("SELECT state, final_reason, processed_count, rejected_count FROM "
                         "camera_auto_calibration_night"),
              (Rows{{"FinalizedNoUpdate", "insufficient_candidates", "4", "3"}}));
    // The line follows the state change once the locks are let go.
    EXPECT_TRUE(WaitFor([&] { return log.Count("reason=finalized_without_update") == 1; }));
}

TEST_F(ServiceProcessing, AnEvaluationEndingAfterTheGracePeriodIsTimedOut) {
    AddCamera(1);
    gate.emplace();
    EventRecalibrationService& svc = StartService();
    OpenFirstNight(1);
    HoldEventInFlight(1, 5, kFirstNight + 60.0);
    svc.Tick(kDay);
    // The grace period runs on the steady clock, not on the times passed to Tick, so it has to be
    // moved separately. Six seconds take it past its end while the evaluation is held.
    AdvanceSteady(std::chrono::seconds(6));
    gate->Open();
    ASSERT_TRUE(WaitForState(1, "FinalizedNoUpdate"));
    EXPECT_EQ(CandidateOutcomes(probe), (Rows{{"5", "Rejected", "finalization_timeout"}}));
    EXPECT_EQ(svc.GetStatus(1).processed, 1);
    EXPECT_EQ(svc.GetStatus(1).rejected, 1);
}

TEST_F(ServiceProcessing, ASaveRefusedAtTheLastMomentIsStoredOnceAsTimedOut) {
    AddCamera(1);
    // Inside the insert transaction, just before the guard looks: the grace
    // period of the finalizing night runs out.
    after_insert = [this] { AdvanceSteady(std::chrono::seconds(6)); };
    gate.emplace();
    EventRecalibrationService& svc = StartService();
    OpenFirstNight(1);
    HoldEventInFlight(1, 5, kFirstNight + 60.0);
    svc.Tick(kDay);
    // The evaluation ends in time, so the event goes to the insert as a normal result. The hook
    // then lets the grace period run out, and the guard refuses the save.
    gate->Open();
    ASSERT_TRUE(WaitForState(1, "FinalizedNoUpdate"));
    // A single row shows that the refused insert was undone before the event was stored again as
    // timed out.
    EXPECT_EQ(CandidateOutcomes(probe), (Rows{{"5", "Rejected", "finalization_timeout"}}));
    // The counters must not keep anything from the refused attempt: one processed, none qualified,
    // one rejected.
    EXPECT_EQ(probe.Rows("SELECT processed_count, qualified_count, rejected_count FROM "
                         "camera_auto_calibration_night"),
              (Rows{{"1", "0", "1"}}));
}

TEST_F(ServiceProcessing, ACameraRemovedDuringItsEvaluationStoresAndLogsNothing) {
    AddCamera(1);
    gate.emplace();
    EventRecalibrationService& svc = StartService();
    OpenFirstNight(1);
    HoldEventInFlight(1, 5, kFirstNight + 60.0);
    std::string error;
    // The camera is removed while its event is still at the gate, so the result comes back for a
    // camera that the service no longer holds.
    ASSERT_TRUE(svc.InvalidateCamera(1, "camera_replaced", &error, nullptr)) << error;
    gate->Open();
    // Stopping waits for the worker to finish with the event; before that, an empty table would
    // prove nothing.
    svc.Stop(std::chrono::milliseconds(5000));
    EXPECT_TRUE(CandidateOutcomes(probe).empty());
    EXPECT_EQ(log.Count("event_id=5"), 0u);
    EXPECT_EQ(svc.GetStatus(1).state, "Unknown");
}

TEST_F(ServiceProcessing, AFailedWriteTakesTheCameraOutAndEmptiesItsQueue) {
    AddCamera(1, 3);
    AddCamera(2, 3);
    gate.emplace();
    EventRecalibrationService& svc = StartService();
    OpenFirstNight(1);
    OpenFirstNight(2);
    HoldEventInFlight(1, 5, kFirstNight + 60.0);
    ASSERT_TRUE(Submit(svc.TryReserve(1), 1, 6, kFirstNight + 120.0));
    ASSERT_TRUE(Submit(svc.TryReserve(1), 1, 7, kFirstNight + 180.0));
    // Camera 2's event is the last in line, so it can be reached only if the worker gets past
    // camera 1's failure.
    ASSERT_TRUE(Submit(svc.TryReserve(2), 2, 8, kFirstNight + 240.0));
    // The trigger refuses inserts for camera 1 alone. It is created while event 5 is held, so the
    // first write it meets is that event's.
    probe.Exec(
        "CREATE TRIGGER refuse_camera_1 BEFORE INSERT ON camera_auto_calibration_candidate "
        "WHEN NEW.camera_id = 1 BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    gate->Open();
    ASSERT_TRUE(WaitForState(1, "RecoveryRequired"));
    ASSERT_TRUE(WaitFor([&] { return svc.GetStatus(2).processed == 1; }));

    const EventRecalibrationStatus status = svc.GetStatus(1);
    EXPECT_EQ(status.final_reason, "persistence_failed");
    // An event whose write failed is not counted as processed.
    EXPECT_EQ(status.processed, 0);
    EXPECT_EQ(status.queued, 0);
    // The two evaluations are events 5 and 8; events 6 and 7 left the queue when camera 1 was
    // taken out.
    EXPECT_EQ(evaluations.load(), 2);  // the camera's two waiting events were dropped
    EXPECT_EQ(CandidateOutcomes(probe), (Rows{{"8", "Qualified", ""}}));
    // The candidate id is -1 because no row was stored for the event.
    EXPECT_TRUE(WaitFor(
        [&] { return log.Count("event_id=5 candidate_id=-1 reason=persistence_failed") == 1; }));
    EXPECT_FALSE(svc.TryReserve(1));
    // The night ticks leave a camera in recovery alone.
    svc.Tick(kFirstNight + 600.0);
    EXPECT_EQ(svc.GetStatus(1).state, "RecoveryRequired");
}

TEST_F(ServiceProcessing, ACameraTakenOutElsewhereDuringItsEvaluationStoresNothing) {
    AddCamera(1);
    day_tick = [] { throw std::runtime_error("storage gone"); };
    gate.emplace();
    EventRecalibrationService& svc = StartService();
    OpenFirstNight(1);
    HoldEventInFlight(1, 5, kFirstNight + 60.0);
    svc.Tick(kDay);  // the day transition fails: recovery
    ASSERT_EQ(svc.GetStatus(1).state, "RecoveryRequired");
    gate->Open();
    // The running count falls to zero once the worker has let go of the event, even for a camera
    // in recovery.
    ASSERT_TRUE(WaitFor([&] { return Access::Camera(svc, 1)->running == 0; }));
    svc.Stop(std::chrono::milliseconds(5000));
    EXPECT_TRUE(CandidateOutcomes(probe).empty());
    EXPECT_EQ(log.Count("event_id=5"), 0u);
    // The one line comes from the failed day transition; the worker's late result must not add a
    // second.
    EXPECT_EQ(log.Count("reason=finalization_persistence_failed"), 1u);
}

TEST_F(ServiceProcessing, AThrowingEvaluationLeavesTheWorkerRunning) {
    AddCamera(1);
    int calls = 0;
    process = [&calls](const EventRecalibrationTask& task, const CalibrationSnapshot& snapshot) {
        // The first evaluation throws and later ones succeed, so the same worker can be seen to
        // carry on.
        if (++calls == 1) throw std::runtime_error("evaluation broke");
        return ConsistentResult(snapshot, task.event_time);
    };
    EventRecalibrationService& svc = StartService();
    OpenFirstNight(1);
    ASSERT_TRUE(Submit(svc.TryReserve(1), 1, 5, kFirstNight + 60.0));
    ASSERT_TRUE(WaitFor([&] { return svc.GetStatus(1).final_reason == "worker_exception"; }));
    // The failed event gives its queue slot back but is neither counted nor stored.
    EXPECT_EQ(svc.GetStatus(1).queued, 0);
    EXPECT_EQ(svc.GetStatus(1).processed, 0);

    SubmitAndWait(1, 6, kFirstNight + 120.0);
    // The next event that succeeds clears the reason left by the exception, which shows that the
    // camera stayed in service.
    EXPECT_EQ(svc.GetStatus(1).final_reason, "");
    EXPECT_EQ(CandidateOutcomes(probe), (Rows{{"6", "Qualified", ""}}));
}

TEST_F(ServiceProcessing, CountsSaturateAtTheTopOfTheirRange) {
    struct Case {
        std::int32_t before;
        std::int32_t after;
    };
    constexpr std::int32_t kTop = std::numeric_limits<std::int32_t>::max();
    // A negative count is brought up to 0 and not to -4. At the top the value stays put, since
    // adding one to the largest signed value would be undefined behaviour.
    for (const Case c :
         {Case{-5, 0}, Case{0, 1}, Case{41, 42}, Case{kTop - 1, kTop}, Case{kTop, kTop}}) {
        std::int32_t count = c.before;
        IncrementSaturating(count);
        EXPECT_EQ(count, c.after) << c.before;
    }
}

// A rollback closes the night while its event is evaluated: the late save is
// refused because the night is no longer open, which is the rollback's doing
// and no reason to take the camera out of service.
TEST_F(ServiceProcessing, ARollbackDuringAnEvaluationDropsTheEventQuietly) {
    AddCamera(1);
    gate.emplace();
    EventRecalibrationService& svc = StartService();
    OpenFirstNight(1);
    HoldEventInFlight(1, 5, kFirstNight + 60.0);
    std::string reason;
    // The call fails because there is no previous calibration to return to, but by then it has
    // already closed the night. That side effect is what the held event runs into.
    EXPECT_FALSE(svc.RollbackPrevious(1, &reason));
    EXPECT_EQ(reason, "no_previous_calibration");
    gate->Open();
    ASSERT_TRUE(WaitFor([&] { return Access::Camera(svc, 1)->running == 0; }));

    const EventRecalibrationStatus status = svc.GetStatus(1);
    EXPECT_EQ(status.state, "FinalizedNoUpdate");
    EXPECT_EQ(status.final_reason, "rollback_requested");
    // The dropped event must also give up its place in the queue.
    EXPECT_EQ(status.queued, 0);
    EXPECT_TRUE(CandidateOutcomes(probe).empty());
    EXPECT_EQ(log.Count("persistence_failed"), 0u);
    EXPECT_EQ(probe.Rows("SELECT state, final_reason FROM camera_auto_calibration_night"),
              (Rows{{"FinalizedNoUpdate", "rollback_requested"}}));
}

TEST_F(ServiceProcessing, EventsOfAClosedNightDoNotKeepQueueSlots) {
    AddCamera(1, 2);
    gate.emplace();
    EventRecalibrationService& svc = StartService();
    OpenFirstNight(1);
    HoldEventInFlight(1, 5, kFirstNight + 60.0);
    ASSERT_TRUE(Submit(svc.TryReserve(1), 1, 6, kFirstNight + 120.0));
    // The next night begins while both events are still with the worker.
    svc.Tick(kSecondNight);
    // The new night has to be open before the gate is, so that both old events come back to a
    // night that is no longer theirs.
    ASSERT_EQ(svc.GetStatus(1).night_key, kSecondKey);
    gate->Open();
    ASSERT_TRUE(WaitFor([&] {
        // Each poll takes a fresh copy of the camera's state. Both figures must be zero: one event
        // was running and the other was still waiting.
        const CameraState camera = *Access::Camera(svc, 1);
        return camera.running == 0 && camera.queued == 0;
    }));
    EXPECT_EQ(svc.GetStatus(1).queued, 0);
    // Both slots are free again for the new night.
    std::optional<Reservation> a = svc.TryReserve(1);
    // Both reservations are held at once. The camera has two slots, so the second would be refused
    // if either old event still kept one.
    std::optional<Reservation> b = svc.TryReserve(1);
    EXPECT_TRUE(a && b);
    EXPECT_EQ(svc.GetStatus(1).dropped, 0);
}

TEST_F(ServiceProcessing, LogsEachStoredEventWithItsCandidate) {
    AddCamera(1);
    process = [](const EventRecalibrationTask& task, const CalibrationSnapshot& snapshot) {
        EventRecalibrationProcessResult result = ConsistentResult(snapshot, task.event_time);
        // Event 6 gets the same consistent result as event 5 but is marked as rejected, so the log
        // can be checked with both counters above zero.
        if (task.event_id == 6) {
            result.candidate.accepted = false;
            result.candidate.reason = CandidateRejectReason::TooFewInliers;
        }
        return result;
    };
    StartService();
    OpenFirstNight(1);
    SubmitAndWait(1, 5, kFirstNight + 60.0);
    SubmitAndWait(1, 6, kFirstNight + 120.0);
    // Three lines are expected: the start of the night and one for each event. The last is the
    // rejected event, and its figures already include it: 1 qualified and 1 rejected make
    // processed=2.
    ASSERT_TRUE(WaitFor([&] { return StatusLines(1).size() == 3; }));
    const std::vector<std::string> lines = StatusLines(1);
    EXPECT_EQ(lines[2],
              "event_recalibration camera_id=1 night_key=2024-03-10 state=Collecting event_id=6 "
              "candidate_id=2 reason=too_few_inliers processed=2 qualified=1 rejected=1 "
              "queued=0 dropped=0");
}

}  // namespace
