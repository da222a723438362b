// Opening nights, finalizing them by day, and activating a promoted
// calibration at the next night, with the faults each step can meet.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <unordered_map>

#include "service_fixture.h"

using namespace recal_test;

namespace {

using CameraState = Access::CameraState;
using Rows = std::vector<std::vector<std::string>>;

// The tests drive the service by calling Tick with chosen times: a night time opens a night or
// activates a pending calibration, and a day time closes the open night and leaves its
// finalization to the worker. Cameras and hooks are set up before StartService. Faults are then
// planted through the probe, which edits the same database behind the service's back, or through
// SQL triggers and hooks that strike in the middle of a step. A result is checked in up to three
// places that must agree: the runtime status, the database rows and the log. Because the worker
// runs on its own, its results are awaited before they are compared.
class ServiceNight : public ServiceTest {
  protected:
    // The columns come back as text in the order active, previous, pending, so [0][2] is the
    // pending id and "-1" there means none. Callers index [0] directly, so the camera must already
    // have a state row.
    Rows StateRow(int camera_id) {
        return probe.Rows(
            "SELECT active_calibration_id, previous_calibration_id, pending_calibration_id FROM "
            "camera_calibration_state WHERE camera_id = " +
            std::to_string(camera_id));
    }

    // Three events of the first night, then the day: the night finalizes.
    void CollectAndCloseFirstNight(int camera_id) {
        // StartService must have run before this, since the service pointer is used directly.
        // Events 10, 11 and 12 go in at 0, 600 and 1200 seconds into the night, one after the
        // other, so none is still waiting when the day tick comes. Finalization is not done when
        // this returns; callers wait for the state they expect.
        OpenFirstNight(camera_id);
        for (int k = 0; k < 3; ++k) SubmitAndWait(camera_id, 10 + k, kFirstNight + 600.0 * k);
        service->Tick(kDay);
    }
};

TEST_F(ServiceNight, APendingCalibrationFromTheLastRunIsActivatedAtTheNextNight) {
    CalibrationSnapshot root;
    // The root snapshot is filled in as well, because the activation has to turn the root into the
    // previous calibration and the test needs its id for that.
    const int pending = AddPendingCamera(1, &root);
    EventRecalibrationService& svc = StartService();
    EventRecalibrationStatus status = svc.GetStatus(1);
    EXPECT_EQ(status.state, "Pending");
    EXPECT_EQ(status.pending_calibration_id, pending);

    svc.Tick(kFirstNight + 7200.0);  // still the same night: nothing to activate
    EXPECT_EQ(svc.GetStatus(1).state, "Pending");

    svc.Tick(kSecondNight);
    status = svc.GetStatus(1);
    EXPECT_EQ(status.state, "Collecting");
    EXPECT_EQ(status.active_calibration_id, pending);
    // Activation shifts the ids along: the pending one becomes active, the old root becomes
    // previous, and the pending column is emptied to -1.
    EXPECT_EQ(StateRow(1),
              (Rows{{std::to_string(pending), std::to_string(root.calibration_id), "-1"}}));
    // The in-memory store is a separate copy from the database row, so it has to be checked for
    // the new calibration too.
    EXPECT_EQ(calibration_store.Get(1)->calibration_id, pending);
}

TEST_F(ServiceNight, APendingCalibrationThatLeftItsLineageIsCancelled) {
    struct Case {
        const char* name;
        const char* change;  // SQL on the pending calibration, "{}" is its id
    };
    // Each entry breaks a single property of an otherwise valid pending calibration, so a failure
    // points at the one check that missed it.
    const Case cases[] = {
        {"another parent",
         "UPDATE cameraCalibration SET parent_calibration_id = 999 WHERE id = {}"},
        {"another source", "UPDATE cameraCalibration SET source_kind = 'manual' WHERE id = {}"},
        {"another image size", "UPDATE cameraCalibration SET image_width = 640 WHERE id = {}"},
        {"changed photometry", "UPDATE cameraCalibration SET mag_lev = mag_lev + 1 WHERE id = {}"},
        {"not automatic", "UPDATE cameraCalibration SET auto_generated = 0 WHERE id = {}"},
    };
    // Camera ids start at 1 and the cases at 0, so camera id belongs to cases[id - 1]. After the
    // loop camera_id is 6, one past the last camera, which is why the later loops stop below it.
    int camera_id = 1;
    for (const Case& c : cases) {
        const int pending = AddPendingCamera(camera_id);
        std::string sql = c.change;
        // Two is the length of the "{}" placeholder. Every case must contain it: without one, find
        // returns npos and replace throws.
        sql.replace(sql.find("{}"), 2, std::to_string(pending));
        probe.Exec(sql);
        ++camera_id;
    }
    EventRecalibrationService& svc = StartService();
    // One tick has to cancel the pending calibrations of all five cameras; a bad one must not stop
    // the handling of the next.
    svc.Tick(kSecondNight);
    for (int id = 1; id < camera_id; ++id) {
        SCOPED_TRACE(cases[id - 1].name);
        const EventRecalibrationStatus status = svc.GetStatus(id);
        // The status and the night row give different reasons for the same event: the status says
        // why the lineage check failed, the row that its pending calibration was cancelled. A
        // single row per camera also shows that this tick did not open the new night yet.
        EXPECT_EQ(status.state, "FinalizedNoUpdate");
        EXPECT_EQ(status.final_reason, "pending_lineage_invalid");
        EXPECT_EQ(status.pending_calibration_id, -1);
        EXPECT_EQ(StateRow(id)[0][2], "-1");
        EXPECT_EQ(probe.Rows("SELECT state, final_reason FROM camera_auto_calibration_night "
                             "WHERE camera_id = " +
                             std::to_string(id)),
                  (Rows{{"FinalizedNoUpdate", "pending_cancelled"}}));
    }
    // A cancelled calibration must not pass through activation first, not even for one of the
    // cameras.
    EXPECT_EQ(log.Count("reason=pending_activated"), 0u);
    // With the pending calibration gone, the next tick starts the night.
    svc.Tick(kSecondNight + 60.0);
    for (int id = 1; id < camera_id; ++id) {
        EXPECT_EQ(svc.GetStatus(id).state, "Collecting") << cases[id - 1].name;
    }
}

TEST_F(ServiceNight, ASolverWithoutTheFixedScaleFitCancelsThePendingCalibration) {
    AddPendingCamera(1);
    // Here the stored calibration is left untouched and the solver lacks the ability. It ends with
    // the same reason as a broken lineage, so that reason does not by itself prove that the row
    // was changed.
    EventRecalibrationService& svc = StartService(FakeSolverEntry(false));
    svc.Tick(kSecondNight);
    EXPECT_EQ(svc.GetStatus(1).final_reason, "pending_lineage_invalid");
    EXPECT_EQ(StateRow(1)[0][2], "-1");
}

TEST_F(ServiceNight, AFailedActivationSitsOutTheNightAndIsTriedAgainTheNext) {
    const int pending = AddPendingCamera(1);
    EventRecalibrationService& svc = StartService();
    // The good value is kept so that it can be put back below, which leaves the second attempt
    // with nothing to fail on.
    const std::string fingerprint =
        probe.Value("SELECT root_fingerprint FROM camera_calibration_state WHERE camera_id = 1");
    // The change is made after the start, so the mismatch is met at activation and not while the
    // cameras are loaded.
    probe.Exec("UPDATE camera_calibration_state SET root_fingerprint = 'ffff' WHERE camera_id = 1");
    svc.Tick(kSecondNight);
    EventRecalibrationStatus status = svc.GetStatus(1);
    EXPECT_EQ(status.state, "Pending");
    EXPECT_EQ(status.final_reason, "root_fingerprint_mismatch");
    // While the calibration is still pending no night is open, so no event may reserve a place.
    EXPECT_FALSE(svc.TryReserve(1));

    probe.Exec("UPDATE camera_calibration_state SET root_fingerprint = '" + fingerprint +
               "' WHERE camera_id = 1");
    // The fingerprint is right again by now, so the rule of one attempt per night is all that
    // keeps the camera pending.
    svc.Tick(kSecondNight + 600.0);  // the same night: no second try
    EXPECT_EQ(svc.GetStatus(1).state, "Pending");
    // The one row belongs to the night that produced the pending calibration; the failed
    // activation must not add a row for the new night.
    EXPECT_EQ(probe.Value("SELECT COUNT(*) FROM camera_auto_calibration_night"), "1");

    // 86400 seconds is one day, which moves the night key on to 2024-03-12 and allows a new
    // attempt. The same tick both activates the calibration and opens the night.
    svc.Tick(kSecondNight + 86400.0);
    status = svc.GetStatus(1);
    EXPECT_EQ(status.state, "Collecting");
    EXPECT_EQ(status.night_key, "2024-03-12");
    EXPECT_EQ(status.active_calibration_id, pending);
}

// The repository activated the calibration but reading it back failed: the
// runtime would otherwise keep a pending id the repository no longer has and
// sit out every later night.
TEST_F(ServiceNight, AnActivationWhoseReloadFailedIsReloadedAtTheNextTick) {
    CalibrationSnapshot root;
    const int pending = AddPendingCamera(1, &root);
    EventRecalibrationService& svc = StartService();
    // The trigger fires within the activation's own transaction, as the night row turns
    // 'Activated', and points the camera at calibration 999, which does not exist. The activation
    // is therefore committed, but the camera cannot be read back afterwards.
    probe.Exec(
        "CREATE TRIGGER lose_camera AFTER UPDATE OF state ON camera_auto_calibration_night "
        "WHEN NEW.state = 'Activated' BEGIN "
        "UPDATE camera SET activeCalibrationId = 999 WHERE id = NEW.camera_id; END");
    svc.Tick(kSecondNight);
    EventRecalibrationStatus status = svc.GetStatus(1);
    EXPECT_EQ(status.state, "Pending");
    // Only the presence of a reason is checked, not its wording.
    EXPECT_NE(status.final_reason, "");
    // The two sides now disagree: the database already has the pending calibration as active,
    // while the store still serves the root. No event may be reserved in this condition.
    EXPECT_EQ(StateRow(1)[0][0], std::to_string(pending));
    EXPECT_EQ(calibration_store.Get(1)->calibration_id, root.calibration_id);
    EXPECT_FALSE(svc.TryReserve(1));

    svc.Tick(kSecondNight + 60.0);  // still unreadable
    // A reload that fails again must leave the last readable calibration in the store.
    EXPECT_EQ(calibration_store.Get(1)->calibration_id, root.calibration_id);

    // The trigger goes first so that it cannot damage the camera row again; then the row is
    // pointed back at the calibration that the repository had activated.
    probe.Exec("DROP TRIGGER lose_camera");
    probe.Exec("UPDATE camera SET activeCalibrationId = " + std::to_string(pending) +
               " WHERE id = 1");
    // This is still the same night. Unlike a failed activation, a failed reload is tried again at
    // the next tick and does not wait for the next night.
    svc.Tick(kSecondNight + 120.0);
    status = svc.GetStatus(1);
    EXPECT_EQ(status.state, "Collecting");
    EXPECT_EQ(status.night_key, kSecondKey);
    EXPECT_EQ(status.base_calibration_id, pending);
    EXPECT_EQ(status.pending_calibration_id, -1);
    EXPECT_EQ(calibration_store.Get(1)->calibration_id, pending);
    // Three ticks passed over this activation, yet it is reported once, when the runtime has
    // caught up.
    EXPECT_EQ(log.Count("reason=pending_activated"), 1u);
    EXPECT_TRUE(svc.TryReserve(1));
}

TEST_F(ServiceNight, APendingCalibrationGoneFromTheRepositoryIsCaughtUpWith) {
    CalibrationSnapshot root;
    AddPendingCamera(1, &root);
    EventRecalibrationService& svc = StartService();
    // The service has already loaded the pending id, so from here its memory holds an id that the
    // database no longer has.
    probe.Exec("UPDATE camera_calibration_state SET pending_calibration_id = -1");
    svc.Tick(kSecondNight);
    const EventRecalibrationStatus status = svc.GetStatus(1);
    EXPECT_EQ(status.state, "Collecting");
    EXPECT_EQ(status.night_key, kSecondKey);
    EXPECT_EQ(status.pending_calibration_id, -1);
    // With nothing left to activate, the night is opened on the root calibration and not on the id
    // remembered from the start.
    EXPECT_EQ(status.base_calibration_id, root.calibration_id);
}

TEST_F(ServiceNight, ACameraWithRecalibrationOffOpensNoNight) {
    CamCfg off = ConfiguredCamera(1);
    // The camera gets a full manual root below, so the switch is the one thing that can keep the
    // night from opening.
    off.autoRecalibrationEnabled = false;
    repository.EnsureCameraRow(off);
    CalibrationSnapshot root;
    std::string error;
    ASSERT_TRUE(repository.SaveManualRoot(off, CalibrationRow(1, RootSolution()),
                                          Snapshot(1, RootSolution()), {}, {}, &root, &error));
    cameras.push_back(*repository.LoadCamera(1, &error));
    EventRecalibrationService& svc = StartService();
    svc.Tick(kFirstNight);
    // Idle, not Disabled: a camera without a calibration is reported as Disabled, as the day tick
    // test further down shows.
    EXPECT_EQ(svc.GetStatus(1).state, "Idle");
    EXPECT_EQ(probe.Value("SELECT COUNT(*) FROM camera_auto_calibration_night"), "0");
}

// A night whose row is already closed is that night's outcome: it is neither
// reopened on every tick nor taken for a failed write.
TEST_F(ServiceNight, AnUnsupportedSolverClosesTheNightOnce) {
    AddCamera(1);
    EventRecalibrationService& svc = StartService(FakeSolverEntry(false));
    // The ticks come at 0, 60 and 120 seconds. The first closes the night as unsupported, and the
    // other two must find it closed and add neither a row nor a log line.
    for (int k = 0; k < 3; ++k) svc.Tick(kFirstNight + 60.0 * k);
    const EventRecalibrationStatus status = svc.GetStatus(1);
    EXPECT_EQ(status.state, "FinalizedNoUpdate");
    EXPECT_EQ(status.final_reason, "unsupported_solver");
    EXPECT_EQ(log.Count("reason=unsupported_solver"), 1u);
    EXPECT_EQ(probe.Rows("SELECT state, final_reason FROM camera_auto_calibration_night"),
              (Rows{{"FinalizedNoUpdate", "unsupported_solver"}}));

    // After a restart within the same night the closed row holds as well.
    service.reset();
    StartService(FakeSolverEntry(false));
    service->Tick(kFirstNight + 600.0);
    service->Tick(kFirstNight + 660.0);
    EXPECT_EQ(service->GetStatus(1).state, "FinalizedNoUpdate");
    // The log outlives the restart, so a count of 1 covers both runs: the second service took over
    // the closed row without reporting it again.
    EXPECT_EQ(log.Count("reason=unsupported_solver"), 1u);
}

TEST_F(ServiceNight, ARestartWithinAClosedNightDoesNotReopenIt) {
    AddCamera(1);
    StartService();
    OpenFirstNight(1);
    std::string reason;
    service->RollbackPrevious(1, &reason);  // closes the night, then finds no previous
    ASSERT_EQ(service->GetStatus(1).state, "FinalizedNoUpdate");
    // The first service is destroyed before the second starts, so that what the second knows about
    // this night comes from the database.
    service.reset();

    EventRecalibrationService& svc = StartService();
    // The first run has already logged the start of this night, so the count is compared with this
    // baseline and not with zero.
    const std::size_t started = log.Count("reason=night_started");
    svc.Tick(kFirstNight + 600.0);
    // The token is read after the first tick, which may still have to take over the closed row.
    // The second tick must not change it, as it would if the night were handled anew each time.
    const std::uint64_t token = Access::Camera(svc, 1)->token;
    svc.Tick(kFirstNight + 660.0);
    EXPECT_EQ(svc.GetStatus(1).state, "FinalizedNoUpdate");
    EXPECT_EQ(svc.GetStatus(1).final_reason, "rollback_requested");
    EXPECT_EQ(Access::Camera(svc, 1)->token, token);
    EXPECT_EQ(log.Count("reason=night_started"), started);
    EXPECT_FALSE(svc.TryReserve(1));
    // The closed row holds for its own night; the next one opens as usual.
    svc.Tick(kSecondNight);
    EXPECT_EQ(svc.GetStatus(1).state, "Collecting");
}

TEST_F(ServiceNight, ADayTickLeavesCamerasWithoutAnOpenNightAlone) {
    repository.EnsureCameraRow(ConfiguredCamera(1));
    cameras.push_back(ConfiguredCamera(1));  // no calibration: disabled
    AddCamera(2);
    AddPendingCamera(3);
    EventRecalibrationService& svc = StartService();
    svc.Tick(kDay);
    EXPECT_EQ(svc.GetStatus(1).state, "Disabled");
    EXPECT_EQ(svc.GetStatus(2).state, "Idle");
    EXPECT_EQ(svc.GetStatus(3).state, "Pending");
    // Status lines begin with this word, so a count of zero means that the tick reported nothing
    // for any of the three cameras.
    EXPECT_EQ(log.Count("event_recalibration"), 0u);
}

TEST_F(ServiceNight, APromotionThatCannotBeStoredLeavesTheNightFinalizing) {
    AddCamera(1);
    // The trigger is created after AddCamera, because the camera's root calibration has to be
    // inserted into this same table. From here on a promotion fails at its insert.
    probe.Exec(
        "CREATE TRIGGER refuse_calibration BEFORE INSERT ON cameraCalibration "
        "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    StartService();
    CollectAndCloseFirstNight(1);
    ASSERT_TRUE(WaitForState(1, "RecoveryRequired"));
    EXPECT_EQ(service->GetStatus(1).final_reason, "persistence_failed");
    // The failed promotion leaves the stored night as it was before, so the row still says
    // Finalizing while the runtime asks for recovery.
    EXPECT_EQ(probe.Value("SELECT state FROM camera_auto_calibration_night"), "Finalizing");
    EXPECT_TRUE(WaitFor([&] { return log.Count("reason=finalization_persistence_failed") == 1; }));
}

TEST_F(ServiceNight, AChangeBetweenSelectionAndCommitLeavesNoTrace) {
    AddCamera(1);
    // The hook runs after a candidate has been selected and before the result is committed, so the
    // rollback changes the night under the finalization's feet.
    before_commit = [this] {
        std::string reason;
        service->RollbackPrevious(1, &reason);  // suspends the finalizing night
    };
    StartService();
    CollectAndCloseFirstNight(1);
    ASSERT_TRUE(WaitFor([&] { return service->GetStatus(1).state == "FinalizedNoUpdate"; }));
    // The state above is set by the rollback inside the hook, while the worker may still be in its
    // commit. Stopping it first makes the checks for missing rows and log lines final.
    service->Stop(std::chrono::milliseconds(5000));
    EXPECT_EQ(service->GetStatus(1).final_reason, "rollback_requested");
    EXPECT_EQ(probe.Rows("SELECT state, final_reason FROM camera_auto_calibration_night"),
              (Rows{{"FinalizedNoUpdate", "rollback_requested"}}));
    // The one calibration is the camera's root: the selected candidate was not promoted.
    EXPECT_EQ(probe.Value("SELECT COUNT(*) FROM cameraCalibration"), "1");
    EXPECT_EQ(log.Count("reason=candidate_pending"), 0u);
    EXPECT_EQ(log.Count("reason=finalized_without_update"), 0u);
    EXPECT_EQ(reports.load(), 0);
}

TEST_F(ServiceNight, MoreThan4096QualifiedCandidatesEndTheNightUnselected) {
    // Camera 1 ends its night with 4096 qualified candidates, camera 2 with
    // 4097: copies of each camera's one evaluated event.
    AddCamera(1);
    AddCamera(2);
    StartService();
    OpenFirstNight(1);
    OpenFirstNight(2);
    SubmitAndWait(1, 1, kFirstNight + 60.0);
    SubmitAndWait(2, 2, kFirstNight + 60.0);
    // With the evaluated event itself, 4095 copies make 4096 candidates and 4096 copies make 4097,
    // one on either side of the limit.
    for (const auto& [camera, copies] : {std::pair{1, 4095}, std::pair{2, 4096}}) {
        // The recursive query counts k from 1 up to the number of copies. The copies take event
        // ids from 11 upwards, clear of the real events 1 and 2, and times one second apart.
        probe.Exec(
            "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < " +
            std::to_string(copies) +
            ") INSERT INTO camera_auto_calibration_candidate (night_id, camera_id, event_id, "
            "event_time, image_path, image_width, image_height, status, solution_json, "
            "details_json) SELECT c.night_id, c.camera_id, 10 + k, c.event_time + k, "
            "c.image_path, c.image_width, c.image_height, c.status, c.solution_json, "
            "c.details_json FROM n, camera_auto_calibration_candidate c WHERE c.camera_id = " +
            std::to_string(camera));
    }
    // Camera 1's candidates are of another image size, which the selection
    // refuses at once instead of clustering 4096 of them.
    probe.Exec(
        "UPDATE camera_auto_calibration_candidate SET image_width = 640 "
        "WHERE camera_id = 1");
    const std::size_t lines = StatusLines(2).size();
    service->Tick(kDay);
    ASSERT_TRUE(WaitForState(2, "FinalizedNoUpdate"));
    EXPECT_EQ(service->GetStatus(2).final_reason, "candidate_limit_exceeded");
    EXPECT_EQ(probe.Value("SELECT final_reason FROM camera_auto_calibration_night WHERE "
                          "camera_id = 2"),
              "candidate_limit_exceeded");
    EXPECT_EQ(StatusLines(2).size(), lines + 1);  // "finalization_started" only

    // 4096 still go to the selection.
    ASSERT_TRUE(WaitForState(1, "FinalizedNoUpdate"));
    // This reason comes from the selection itself, which proves that 4096 candidates passed the
    // limit check.
    EXPECT_EQ(service->GetStatus(1).final_reason, "resolution_mismatch");
}

TEST_F(ServiceNight, QueuedEventsGoBeforeFinalizationsAndEachNightFinalizesOnce) {
    AddCamera(1, 3);
    AddCamera(2);
    StartService();
    OpenFirstNight(1);
    OpenFirstNight(2);
    HoldEventInFlight(1, 5, kFirstNight + 60.0);
    // Event 6 waits behind the held event 5, so at daybreak the worker has both a queued event and
    // camera 2's finalization to choose from.
    ASSERT_TRUE(Submit(service->TryReserve(1), 1, 6, kFirstNight + 120.0));
    service->Tick(kDay);  // camera 2 is ready to finalize; the worker is busy
    gate->Open();
    ASSERT_TRUE(WaitForState(1, "FinalizedNoUpdate"));
    ASSERT_TRUE(WaitForState(2, "FinalizedNoUpdate"));

    // Waiting for both lines makes the copy of the log below complete, and the exact count of 2
    // shows one finalization for each night.
    ASSERT_TRUE(WaitFor([&] { return log.Count("reason=finalized_without_update") == 2; }));
    const std::vector<std::string> lines = log.Lines();
    // Gives the index of the first line containing the text, or the number of lines if there is
    // none. A missing line for event 6 would thus fail the comparison below.
    const auto position = [&](const std::string& text) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].find(text) != std::string::npos) return i;
        }
        return lines.size();
    };
    EXPECT_LT(position("event_id=6 candidate_id="),
              position("camera_id=2 night_key=2024-03-10 state=FinalizedNoUpdate"));
}

TEST_F(ServiceNight, ACandidateWithAnUnreadableSolutionTakesNoPart) {
    AddCamera(1);
    StartService();
    OpenFirstNight(1);
    // Four events are submitted so that three usable candidates remain after one is spoiled, which
    // is enough for a promotion.
    for (int k = 0; k < 4; ++k) SubmitAndWait(1, 10 + k, kFirstNight + 600.0 * k);
    // A lone brace is JSON that cannot be parsed. The row keeps its status, so it is the reading
    // of the solution that must rule it out.
    probe.Exec("UPDATE camera_auto_calibration_candidate SET solution_json = '{' WHERE id = 1");
    service->Tick(kDay);
    ASSERT_TRUE(WaitForState(1, "Pending"));
    EXPECT_NE(service->GetStatus(1).selected_candidate_id, 1);
}

TEST_F(ServiceNight, AFailedDayTransitionTakesTheCameraOutAndItsQueueWithIt) {
    AddCamera(1, 3);
    // The hook makes the day transition throw before anything about it is stored.
    day_tick = [] { throw std::runtime_error("storage gone"); };
    gate.emplace();
    StartService();
    OpenFirstNight(1);
    HoldEventInFlight(1, 5, kFirstNight + 60.0);
    ASSERT_TRUE(Submit(service->TryReserve(1), 1, 6, kFirstNight + 120.0));
    ASSERT_TRUE(Submit(service->TryReserve(1), 1, 7, kFirstNight + 180.0));
    service->Tick(kDay);
    const EventRecalibrationStatus status = service->GetStatus(1);
    EXPECT_EQ(status.state, "RecoveryRequired");
    EXPECT_EQ(status.queued, 1);  // only the running event is left
    EXPECT_EQ(Access::QueueLength(*service), 0u);
    // The stored night was not moved on to Finalizing, since the transition failed before its
    // write.
    EXPECT_EQ(probe.Value("SELECT state FROM camera_auto_calibration_night"), "Collecting");
    // The worker is still held inside event 5 and has to be let go before the fixture can shut the
    // service down.
    gate->Open();
}

}  // namespace
