// The status the pages read and the actions that steer a camera from outside
// the worker: cancel, rollback, a manual calibration, a replaced camera and a
// changed configuration.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "service_fixture.h"

using namespace recal_test;

namespace {

using CameraState = Access::CameraState;
using Rows = std::vector<std::vector<std::string>>;

using ServiceControl = ServiceTest;

// Asking about a camera the service does not know is not an error: the status echoes the id, says
// Unknown, and uses -1 for missing ids and 0 for counts.
TEST_F(ServiceControl, StatusOfAnUnknownCameraIsEmpty) {
    EventRecalibrationService& svc = MakeService();
    const EventRecalibrationStatus status = svc.GetStatus(42);
    EXPECT_EQ(status.camera_id, 42);
    EXPECT_EQ(status.state, "Unknown");
    EXPECT_EQ(status.night_key, "");
    EXPECT_EQ(status.solver_type, "");
    EXPECT_EQ(status.final_reason, "");
    EXPECT_EQ(status.report_status, "");
    for (const int id :
         {status.base_calibration_id, status.active_calibration_id, status.previous_calibration_id,
          status.pending_calibration_id, status.selected_candidate_id}) {
        EXPECT_EQ(id, -1);
    }
    for (const int count :
         {status.processed, status.qualified, status.rejected, status.queued, status.dropped}) {
        EXPECT_EQ(count, 0);
    }
}

// The queued figure covers work in every stage: one event in flight, two submitted and one place
// reserved but not yet used, 4 in all.
TEST_F(ServiceControl, StatusCountsReservedQueuedAndRunningEvents) {
    AddCamera(1, 4);
    gate.emplace();
    EventRecalibrationService& svc = StartService();
    OpenFirstNight(1);
    HoldEventInFlight(1, 5, kFirstNight + 60.0);
    ASSERT_TRUE(Submit(svc.TryReserve(1), 1, 6, kFirstNight + 120.0));
    ASSERT_TRUE(Submit(svc.TryReserve(1), 1, 7, kFirstNight + 180.0));
    // Kept in a variable so that the reservation is still held when the status is read.
    std::optional<Reservation> held = svc.TryReserve(1);
    ASSERT_TRUE(held);
    // Plants a wrong figure in the stored status. Getting 4 and not 99 shows that GetStatus works
    // the number out when asked.
    Access::WithCamera(svc, 1, [](CameraState& c) { c.status.queued = 99; });
    EXPECT_EQ(svc.GetStatus(1).queued, 4);
    gate->Open();
}

// Without the cancel, the first tick of the second night would make the pending calibration
// active, as the rollback test below relies on. After it, that night must open on the old
// calibration.
TEST_F(ServiceControl, CancellingAPendingCalibrationKeepsTheActiveOne) {
    const int pending = AddPendingCamera(1);
    EventRecalibrationService& svc = StartService();
    std::string reason = "unset";
    EXPECT_TRUE(svc.CancelPending(1, &reason));
    EXPECT_EQ(reason, "");
    EXPECT_EQ(svc.GetStatus(1).pending_calibration_id, -1);
    EXPECT_EQ(probe.Rows("SELECT state, final_reason FROM camera_auto_calibration_night"),
              (Rows{{"FinalizedNoUpdate", "pending_cancelled"}}));
    // The line still carries state=Pending although the night's row is already finalized, so
    // readers of the log should go by the reason.
    EXPECT_EQ(StatusLines(1),
              (std::vector<std::string>{
                  "event_recalibration camera_id=1 night_key=2024-03-10 state=Pending "
                  "event_id=-1 candidate_id=-1 reason=pending_cancelled processed=3 qualified=3 "
                  "rejected=0 queued=0 dropped=0"}));
    EXPECT_NE(calibration_store.Get(1)->calibration_id, pending);
    svc.Tick(kSecondNight);
    EXPECT_EQ(svc.GetStatus(1).state, "Collecting");
    EXPECT_NE(svc.GetStatus(1).active_calibration_id, pending);
}

// A cancel with nothing pending fails, yet takes the camera out of collection until the next tick.
// Callers should therefore not treat a failed cancel as having no effect.
TEST_F(ServiceControl, AFailedCancelStillStopsTheCameraFromCollecting) {
    AddCamera(1);
    EventRecalibrationService& svc = StartService();
    OpenFirstNight(1);
    std::string reason;
    EXPECT_FALSE(svc.CancelPending(1, &reason));
    EXPECT_EQ(reason, "no_pending_calibration");
    // The reason pointer may be null; the failure is still logged, which makes two entries.
    EXPECT_FALSE(svc.CancelPending(1, nullptr));
    EXPECT_EQ(log.Count("reason=cancel_failed"), 2u);
    EXPECT_FALSE(svc.TryReserve(1));
    svc.Tick(kFirstNight + 60.0);  // eligible again at the next night tick
    EXPECT_TRUE(svc.TryReserve(1));
}

// Unlike a failed cancel, this refusal leaves the camera as it was: it goes on collecting and
// still hands out reservations.
TEST_F(ServiceControl, ARollbackIsRefusedWhileACalibrationIsPending) {
    const CalibrationSnapshot root = AddCamera(1);
    EventRecalibrationService& svc = StartService();
    OpenFirstNight(1);
    // Written straight to the database while the service is running, so the refusal has to come
    // from the stored state and not from what the service remembers.
    probe.Exec("UPDATE camera_calibration_state SET pending_calibration_id = " +
               std::to_string(root.calibration_id));
    std::string reason;
    EXPECT_FALSE(svc.RollbackPrevious(1, &reason));
    EXPECT_EQ(reason, "pending_calibration_exists");
    EXPECT_EQ(log.Count("reason=rollback_failed"), 1u);
    EXPECT_EQ(svc.GetStatus(1).state, "Collecting");
    EXPECT_TRUE(svc.TryReserve(1));
}

// Both parts are needed and are checked in this order: camera 9 has no state row and fails first,
// camera 2 gets past that and fails because there is no runtime to suspend.
TEST_F(ServiceControl, ARollbackNeedsAStateRowAndARuntime) {
    AddCamera(1);
    AddCamera(2);
    cameras.pop_back();  // camera 2 has a state row but no runtime
    EventRecalibrationService& svc = StartService();
    struct Case {
        int camera_id;
        const char* reason;
    };
    for (const Case c :
         {Case{9, "calibration_state_not_found"}, Case{2, "suspension_persistence_failed"}}) {
        std::string reason;
        EXPECT_FALSE(svc.RollbackPrevious(c.camera_id, &reason)) << c.camera_id;
        EXPECT_EQ(reason, c.reason) << c.camera_id;
    }
}

// The ids change places twice. The second night's tick turns the pending calibration into the
// active one, then the rollback makes the root active again and keeps the other as previous.
TEST_F(ServiceControl, ARollbackReturnsToThePreviousCalibrationForTheNextNight) {
    const int pending = AddPendingCamera(1);
    const std::string root_id =
        probe.Value("SELECT active_calibration_id FROM camera_calibration_state");
    EventRecalibrationService& svc = StartService();
    // Activates the pending calibration, which gives the rollback something to return from.
    svc.Tick(kSecondNight);
    ASSERT_EQ(svc.GetStatus(1).active_calibration_id, pending);

    std::string reason = "unset";
    EXPECT_TRUE(svc.RollbackPrevious(1, &reason)) << reason;
    EXPECT_EQ(reason, "");
    EventRecalibrationStatus status = svc.GetStatus(1);
    EXPECT_EQ(status.state, "FinalizedNoUpdate");
    EXPECT_EQ(std::to_string(status.active_calibration_id), root_id);
    EXPECT_EQ(status.previous_calibration_id, pending);
    // The published snapshot must follow the database, or users of the store would keep working
    // with the calibration just rolled back.
    EXPECT_EQ(std::to_string(calibration_store.Get(1)->calibration_id), root_id);
    // Restricted to the second night, because the first one has a row as well.
    EXPECT_EQ(probe.Rows("SELECT state, final_reason FROM camera_auto_calibration_night WHERE "
                         "night_key = '2024-03-11'"),
              (Rows{{"FinalizedNoUpdate", "rollback_requested"}}));
    // The order matters: the request is logged first, the activation after it.
    const std::vector<std::string> lines = StatusLines(1);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines[lines.size() - 2].find("reason=rollback_requested"), std::string::npos);
    EXPECT_NE(lines.back().find("reason=rollback_activated"), std::string::npos);

    // The rest of this night is sat out; the next one runs on the old base.
    svc.Tick(kSecondNight + 600.0);
    EXPECT_EQ(svc.GetStatus(1).state, "FinalizedNoUpdate");
    svc.Tick(kSecondNight + 86400.0);
    status = svc.GetStatus(1);
    EXPECT_EQ(status.state, "Collecting");
    EXPECT_EQ(std::to_string(status.base_calibration_id), root_id);
}

// A night already under way was opened on the old calibration, so a manual change drops it and the
// camera sits out the rest. A change by day has no such night to wait for.
TEST_F(ServiceControl, AManualCalibrationByNightWaitsForTheNextNight) {
    AddCamera(1);
    EventRecalibrationService& svc = StartService();
    OpenFirstNight(1);
    // OnManualCalibrationChanged is given no time and goes by the wall clock, so the clock has to
    // be set before the call.
    wall_seconds = kFirstNight + 600.0;
    svc.OnManualCalibrationChanged(1);
    EventRecalibrationStatus status = svc.GetStatus(1);
    EXPECT_EQ(status.state, "Idle");
    // The runtime lets go of its night, so later events cannot be booked to it.
    EXPECT_EQ(Access::Camera(svc, 1)->night_id, -1);
    // A minute later it is still the same night, so this tick must not open it again.
    svc.Tick(kFirstNight + 660.0);
    EXPECT_EQ(svc.GetStatus(1).state, "Idle");
    EXPECT_FALSE(svc.TryReserve(1));
    svc.Tick(kSecondNight);
    EXPECT_EQ(svc.GetStatus(1).state, "Collecting");

    wall_seconds = kDay + 86400.0;  // by day the next night opens normally
    svc.OnManualCalibrationChanged(1);
    EXPECT_EQ(svc.GetStatus(1).state, "Idle");
    svc.Tick(kSecondNight + 86400.0);
    EXPECT_EQ(svc.GetStatus(1).state, "Collecting");
}

// The manual save has already published its calibration; when the service
// cannot reload the camera it must not leave the camera without one.
TEST_F(ServiceControl, AManualCalibrationThatCannotBeReloadedKeepsItsSnapshot) {
    const CalibrationSnapshot root = AddCamera(1);
    EventRecalibrationService& svc = StartService();
    // With the row gone the reload fails. The service then gives up its runtime, hence Unknown
    // below, but leaves the published snapshot in place.
    probe.Exec("DELETE FROM camera WHERE id = 1");
    svc.OnManualCalibrationChanged(1);
    ASSERT_TRUE(calibration_store.Get(1));
    EXPECT_EQ(calibration_store.Get(1)->calibration_id, root.calibration_id);
    EXPECT_EQ(log.Count("could not reload camera 1"), 1u);
    EXPECT_EQ(svc.GetStatus(1).state, "Unknown");
}

// Invalid arguments must change nothing, while a valid call removes everything tied to the
// lineage: the runtime, the published snapshot, the state row and the open night.
TEST_F(ServiceControl, InvalidatingACameraEndsItsLineage) {
    AddCamera(1);
    EventRecalibrationService& svc = StartService();
    OpenFirstNight(1);
    CamCfg other = ConfiguredCamera(2);
    struct Case {
        const char* name;
        int camera_id;
        std::string reason;
        const CamCfg* replacement;
    };
    // The last case names camera 1 but brings the configuration of camera 2; a replacement has to
    // carry the same id.
    const Case refused[] = {
        {"negative id", -1, "camera_replaced", nullptr},
        {"empty reason", 1, "", nullptr},
        {"replacement of another camera", 1, "camera_replaced", &other},
    };
    for (const Case& c : refused) {
        std::string error = "unset";
        EXPECT_FALSE(svc.InvalidateCamera(c.camera_id, c.reason, &error, c.replacement)) << c.name;
        EXPECT_EQ(error, "invalid_camera_invalidation") << c.name;
    }
    // Checked after all refusals, to show that the camera went on collecting throughout.
    EXPECT_EQ(svc.GetStatus(1).state, "Collecting");

    std::string error = "unset";
    // The replacement is optional, and without one the camera simply ends.
    EXPECT_TRUE(svc.InvalidateCamera(1, "camera_replaced", &error, nullptr));
    EXPECT_EQ(error, "");
    EXPECT_EQ(svc.GetStatus(1).state, "Unknown");
    EXPECT_FALSE(calibration_store.Get(1));
    EXPECT_EQ(probe.Rows("SELECT state, final_reason FROM camera_auto_calibration_night"),
              (Rows{{"FinalizedNoUpdate", "camera_replaced"}}));
    EXPECT_EQ(probe.Value("SELECT COUNT(*) FROM camera_calibration_state"), "0");
    svc.UpdateCameraConfig(ConfiguredCamera(1));  // no runtime: nothing to update
    EXPECT_EQ(svc.GetStatus(1).state, "Unknown");
}

// An update may change the recalibration settings, which are brought into range first. The device,
// type, image size and active calibration keep their installed values, whatever the new
// configuration says.
TEST_F(ServiceControl, AConfigurationChangeOfTheSameCameraIsInstalledNormalised) {
    AddCamera(1);
    EventRecalibrationService& svc = StartService();
    OpenFirstNight(1);
    const CamCfg installed = Access::Camera(svc, 1)->cam_cfg;
    struct Case {
        const char* name;
        std::function<void(CamCfg&)> change;
        std::function<void(const CamCfg&)> check;
    };
    // Out-of-range values are corrected, not refused: a capacity of 500 becomes 64, a final radius
    // of 9 is cut to the initial 6. NaN needs care, as every ordered comparison with it is false
    // and a plain range check can let it through; here it ends as 0.6.
    const Case cases[] = {
        {"queue capacity 500", [](CamCfg& c) { c.autoRecalibrationQueueCapacity = 500; },
         [](const CamCfg& c) { EXPECT_EQ(c.autoRecalibrationQueueCapacity, 64); }},
        {"inlier ratio NaN",
         [](CamCfg& c) {
             c.autoRecalibrationMinInlierRatio = std::numeric_limits<double>::quiet_NaN();
         },
         [](const CamCfg& c) { EXPECT_EQ(c.autoRecalibrationMinInlierRatio, 0.6); }},
        {"final radius above the initial",
         [](CamCfg& c) {
             c.autoRecalibrationInitialRadiusPx = 6.0;
             c.autoRecalibrationFinalRadiusPx = 9.0;
         },
         [](const CamCfg& c) { EXPECT_EQ(c.autoRecalibrationFinalRadiusPx, 6.0); }},
        {"another device (ignored)", [](CamCfg& c) { c.device = "/dev/video9"; },
         [&](const CamCfg& c) { EXPECT_EQ(c.device, installed.device); }},
        {"another type (ignored)", [](CamCfg& c) { c.type = "OTHER"; },
         [&](const CamCfg& c) { EXPECT_EQ(c.type, installed.type); }},
        {"another width (ignored)", [](CamCfg& c) { c.width = 640; },
         [&](const CamCfg& c) { EXPECT_EQ(c.width, installed.width); }},
        {"another height (ignored)", [](CamCfg& c) { c.height = 480; },
         [&](const CamCfg& c) { EXPECT_EQ(c.height, installed.height); }},
        {"another calibration (ignored)", [](CamCfg& c) { c.activeCalibrationId += 7; },
         [&](const CamCfg& c) { EXPECT_EQ(c.activeCalibrationId, installed.activeCalibrationId); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the configuration first installed, so a change from one case is
        // not carried into the next.
        CamCfg config = installed;
        c.change(config);
        svc.UpdateCameraConfig(config);
        c.check(Access::Camera(svc, 1)->cam_cfg);
    }

    // Switching recalibration off stops new reservations at once, but the state stays Collecting:
    // the update itself does not close the open night.
    CamCfg off = Access::Camera(svc, 1)->cam_cfg;
    off.autoRecalibrationEnabled = false;
    svc.UpdateCameraConfig(off);
    EXPECT_FALSE(svc.TryReserve(1));
    EXPECT_EQ(svc.GetStatus(1).state, "Collecting");
}

}  // namespace
