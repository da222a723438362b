// Two nights of one camera from start to stop: collecting events, closing the
// night at daybreak, promoting a consistent candidate, activating it at the
// next dusk, and the status lines, rows and calibration store on the way.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "service_fixture.h"

using namespace recal_test;

namespace {

using ServiceScenario = ServiceTest;

// The test moves time by hand: Tick passes in the time of day, and AdvanceSteady moves the
// separate clock that the grace period is measured on. Events and the report finish in the
// background, so the test waits for their results before it reads any state. The camera goes from
// Idle through Collecting, Finalizing and Pending to Collecting on the second night, then Stopped.
// The ids of the root and of the promoted calibration are kept on the way, and the log, the tables
// and the store are compared with them at the end.
TEST_F(ServiceScenario, TwoNightsPromoteAndActivateOneCalibration) {
    const CalibrationSnapshot root = AddCamera(1);
    EventRecalibrationService& svc = StartService();
    EXPECT_EQ(svc.GetStatus(1).state, "Idle");
    EXPECT_EQ(svc.GetStatus(1).solver_type, kSolverType);

    svc.Tick(kFirstNight);
    EventRecalibrationStatus status = svc.GetStatus(1);
    EXPECT_EQ(status.state, "Collecting");
    EXPECT_EQ(status.night_key, kFirstKey);
    const std::string first_night =
        probe.Value("SELECT id FROM camera_auto_calibration_night WHERE night_key = '2024-03-10'");

    // Four events over a quarter of an hour, each stored before the next.
    for (int k = 0; k < 4; ++k) SubmitAndWait(1, 101 + k, kFirstNight + 300.0 * k);
    // One more slot is taken and never redeemed: the night waits for it.
    std::optional<Reservation> held = svc.TryReserve(1);
    // This open slot is why the finalization line below reports queued=1 although all four events
    // are processed.
    ASSERT_TRUE(held);

    // Daybreak closes the night in two places that must agree, the live status and the night's
    // row.
    svc.Tick(kDay);
    EXPECT_EQ(svc.GetStatus(1).state, "Finalizing");
    EXPECT_EQ(NightState(std::stoi(first_night)), "Finalizing");

    // Within the grace period nothing changes; after it the slot is cut off.
    AdvanceSteady(std::chrono::seconds(4));
    // The same time of day is passed in again, so only the steady clock can end the wait. At 4
    // seconds the night still waits, at 4 + 2 = 6 it no longer does.
    svc.Tick(kDay);
    EXPECT_EQ(svc.GetStatus(1).state, "Finalizing");
    AdvanceSteady(std::chrono::seconds(2));
    svc.Tick(kDay);
    // Waits for the report and not for Pending: the log below shows candidate_pending before
    // report_generated, so a wait for the state alone could read the report count too early.
    ASSERT_TRUE(WaitFor([&] { return svc.GetStatus(1).report_status == "generated"; }));
    status = svc.GetStatus(1);
    EXPECT_EQ(status.state, "Pending");
    // Taken while it is still pending, because the next dusk clears this field; every later check
    // of the new calibration relies on this id.
    const int promoted = status.pending_calibration_id;
    EXPECT_GE(promoted, 0);
    EXPECT_GE(status.selected_candidate_id, 1);
    EXPECT_EQ(reports.load(), 1);
    // The slot was given up at the cut-off, so redeeming it now is refused. Event 199 must leave
    // no trace: no line below names it, and the first night stays at four processed.
    EXPECT_FALSE(Submit(std::move(held), 1, 199, kFirstNight + 1200.0));

    // One tick does two things in a fixed order: it activates the pending calibration, then opens
    // the second night. Were the order reversed, the new night would be based on the root and not
    // on the promoted calibration.
    svc.Tick(kSecondNight);
    status = svc.GetStatus(1);
    EXPECT_EQ(status.state, "Collecting");
    EXPECT_EQ(status.night_key, kSecondKey);
    EXPECT_EQ(status.active_calibration_id, promoted);
    // The root moves to the previous place, and -1 marks that nothing is pending any more.
    EXPECT_EQ(status.previous_calibration_id, root.calibration_id);
    EXPECT_EQ(status.pending_calibration_id, -1);
    EXPECT_EQ(status.base_calibration_id, promoted);

    // Stopping first puts the service_stopped line into the log that is compared next.
    svc.Stop(std::chrono::milliseconds(5000));
    EXPECT_EQ(svc.GetStatus(1).state, "Stopped");

    // Shared by every line except the finalization one, which spells out its own queue count.
    const std::string counts = " queued=0 dropped=0";
    // The whole list is compared, so an extra, missing or reordered line fails. Events 101 to 104
    // become candidates 1 to 4 because each was stored before the next was submitted. The
    // activation line still carries the first night's key and its counts of four, though it is
    // written at the second dusk; the new night then starts from zero.
    EXPECT_EQ(StatusLines(1),
              (std::vector<std::string>{
                  "event_recalibration camera_id=1 night_key=2024-03-10 state=Collecting "
                  "event_id=-1 candidate_id=-1 reason=night_started processed=0 qualified=0 "
                  "rejected=0" +
                      counts,
                  "event_recalibration camera_id=1 night_key=2024-03-10 state=Collecting "
                  "event_id=101 candidate_id=1 reason=qualified processed=1 qualified=1 "
                  "rejected=0" +
                      counts,
                  "event_recalibration camera_id=1 night_key=2024-03-10 state=Collecting "
                  "event_id=102 candidate_id=2 reason=qualified processed=2 qualified=2 "
                  "rejected=0" +
                      counts,
                  "event_recalibration camera_id=1 night_key=2024-03-10 state=Collecting "
                  "event_id=103 candidate_id=3 reason=qualified processed=3 qualified=3 "
                  "rejected=0" +
                      counts,
                  "event_recalibration camera_id=1 night_key=2024-03-10 state=Collecting "
                  "event_id=104 candidate_id=4 reason=qualified processed=4 qualified=4 "
                  "rejected=0" +
                      counts,
                  "event_recalibration camera_id=1 night_key=2024-03-10 state=Finalizing "
                  "event_id=-1 candidate_id=-1 reason=finalization_started processed=4 "
                  "qualified=4 rejected=0 queued=1 dropped=0",
                  "event_recalibration camera_id=1 night_key=2024-03-10 state=Pending "
                  "event_id=-1 candidate_id=-1 reason=candidate_pending processed=4 qualified=4 "
                  "rejected=0" +
                      counts,
                  "event_recalibration camera_id=1 night_key=2024-03-10 state=Pending "
                  "event_id=-1 candidate_id=-1 reason=report_generated processed=4 qualified=4 "
                  "rejected=0" +
                      counts,
                  "event_recalibration camera_id=1 night_key=2024-03-10 state=Pending "
                  "event_id=-1 candidate_id=-1 reason=pending_activated processed=4 qualified=4 "
                  "rejected=0" +
                      counts,
                  "event_recalibration camera_id=1 night_key=2024-03-11 state=Collecting "
                  "event_id=-1 candidate_id=-1 reason=night_started processed=0 qualified=0 "
                  "rejected=0" +
                      counts,
                  "event_recalibration camera_id=1 night_key=2024-03-11 state=Stopped "
                  "event_id=-1 candidate_id=-1 reason=service_stopped processed=0 qualified=0 "
                  "rejected=0" +
                      counts,
              }));

    // The first night was activated; the second is open.
    EXPECT_EQ(probe.Rows("SELECT night_key, state, processed_count, qualified_count, "
                         "promoted_calibration_id FROM camera_auto_calibration_night ORDER BY id"),
              (std::vector<std::vector<std::string>>{
                  {kFirstKey, "Activated", "4", "4", std::to_string(promoted)},
                  {kSecondKey, "Collecting", "0", "0", "-1"}}));
    // The promotion added a row of its own below the root instead of changing the root: it names
    // the root as parent, is marked as automatic and carries the root's fingerprint on.
    EXPECT_EQ(probe.Rows("SELECT camera_id, source_kind, parent_calibration_id, auto_generated, "
                         "root_fingerprint FROM cameraCalibration WHERE id = " +
                         std::to_string(promoted)),
              (std::vector<std::vector<std::string>>{{"1", "event_stack",
                                                      std::to_string(root.calibration_id), "1",
                                                      root.root_fingerprint}}));
    // The stored state must repeat what the status showed after the second dusk: promoted active,
    // root previous, none pending.
    EXPECT_EQ(
        probe.Rows("SELECT active_calibration_id, previous_calibration_id, "
                   "pending_calibration_id FROM camera_calibration_state WHERE camera_id = 1"),
        (std::vector<std::vector<std::string>>{
            {std::to_string(promoted), std::to_string(root.calibration_id), "-1"}}));
    // The camera's row holds the active id a second time, so activation has to update both tables.
    EXPECT_EQ(probe.Value("SELECT activeCalibrationId FROM camera WHERE id = 1"),
              std::to_string(promoted));
    // The in-memory store must have switched as well, or its readers would go on using the root
    // while the database names the promoted calibration.
    const std::shared_ptr<const CalibrationSnapshot> published = calibration_store.Get(1);
    ASSERT_TRUE(published);
    EXPECT_EQ(published->calibration_id, promoted);
    EXPECT_EQ(published->root_fingerprint, root.root_fingerprint);
}

}  // namespace
