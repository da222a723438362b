// Applying an edited camera configuration: the replacement camera, the
// calibration reset with the end of the recalibration lineage, the rollback
// to the old camera, and the registration helpers. Cameras run over the fake
// camera table of the camera tests; the database is a temporary file made by
// the program's own schema.
#include "app/camera_config_change.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/shell_globals.h"
#include "camera/cam_plugin.h"
#include "recalibration/event_recalibration_repository.h"
#include "recalibration/event_recalibration_service.h"
#include "storage/database.h"
#include "tests/camera/camera_fixture.h"
#include "tests/camera/camera_test_support.h"
#include "tests/recalibration/service_fixture.h"
#include "tests/storage/sqlite_probe.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

using tw::camera_test::FakeCamera;
using tw::camera_test::MeteorPtr;

namespace {

using Rows = std::vector<std::vector<std::string>>;

// Builds a camera whose type "FAKE" is the key SetUp registers. The 64 by 48 size has to agree
// with the root calibration and the grey mask set up below. The pointing values 70 and 135 are
// what later tests look for when a calibration reset must leave the pointing alone.
CamCfg FakeConfig(int id, const std::string& name, const std::string& device) {
    CamCfg camera;
    camera.id = id;
    camera.name = name;
    camera.type = "FAKE";
    camera.device = device;
    camera.width = 64;
    camera.height = 48;
    camera.fovHorizDeg = 70.0;
    camera.azimuthDeg = 135.0;
    return camera;
}

// The shell as a running program has it for camera 7 ("cam7" on the fake
// device "old"): its database row with a manual root calibration and an
// open night, its snapshot in the calibration store, its configuration in
// cfg, and the camera running, registered and selected.
class ConfigChangeTest : public ::testing::Test {
  protected:
    // The order matters: the repository refers to the database, so that comes first, and
    // StartCamera dereferences the registry entry of the type, so "FAKE" is registered before a
    // camera is made.
    void SetUp() override {
        tw_dir_path = dir.PathString();
        db = std::make_shared<DataBase>(dir.File("tw.db"));
        g_eventRecalibrationRepository =
            std::make_unique<EventRecalibrationRepository>(*db, &db_mtx);
        g_pluginMgr.cameras.entries.clear();
        g_pluginMgr.cameras.Register("FAKE", FakeCamera::Install("FAKE"));

        current = FakeConfig(7, "cam7", "old");
        g_eventRecalibrationRepository->EnsureCameraRow(current);
        CameraCalibration row;
        row.camera_id = 7;
        row.model = "pointing_only";
        row.source_kind = "manual";
        row.image_width = 64;
        row.image_height = 48;
        CalibrationSnapshot snapshot;
        snapshot.camera_id = 7;
        snapshot.image_width = 64;
        snapshot.image_height = 48;
        snapshot.solution = recal_test::RootSolution();
        CalibrationSnapshot root;
        std::string error;
        // The save hands back the stored snapshot in root. The steps below use root rather than
        // snapshot, because only root carries the calibration id and fingerprint that the open
        // night must refer to.
        ASSERT_TRUE(g_eventRecalibrationRepository->SaveManualRoot(current, row, snapshot, {}, {},
                                                                   &root, &error))
            << error;
        g_calibrationStore.Seed(root);
        g_eventRecalibrationRepository->GetOrCreateNight(7, "2024-03-10", root.calibration_id,
                                                         root.root_fingerprint, "SCRIPTED", 2,
                                                         1710000000.0);
        // Copied only after the root calibration is saved, so the list holds the configuration as
        // the save left it. The rollback test later expects calibEnabled to be true in this entry.
        cfg.cameras = {current};

        old_camera = StartCamera(current);
        // The mask must be in place before the registration on the next line, which publishes it
        // for camera 7. The rollback test relies on a published mask being there from the start.
        old_camera->mask_view.Recreate(64, 48, Cam::View::Gray8);
        RegisterRuntimeCamera(old_camera, old_path);
        g_cur_cam = old_camera;
    }

    // Undoes SetUp on globals that outlive the test. Cameras are stopped and released before the
    // registry entries are cleared, and the service, the repository and the database go in that
    // order because each refers to the one after it.
    void TearDown() override {
        for (const auto& camera : cameras)
            if (camera) camera->Stop(false);
        cameras.clear();
        g_cur_cam.reset();
        old_camera.reset();
        camMasks.Clear();
        {
            // The lock lives only in this block, so storage_mtx is free again before the service
            // and the repository are destroyed below.
            const std::lock_guard lock(storage_mtx);
            live_storage.clear();
        }
        g_calibrationStore.Remove(7);
        g_eventRecalibrationService.reset();
        g_eventRecalibrationRepository.reset();
        db.reset();
        cfg = Config();
        g_pluginMgr.cameras.entries.clear();
    }

    // Makes and starts a camera but leaves it unregistered, so a test decides whether and in which
    // order it joins the cameras list. The type must already be in the registry, since the result
    // of Get is dereferenced unchecked.
    std::shared_ptr<Cam> StartCamera(const CamCfg& config) {
        auto camera = std::make_shared<CamPlugin>(config, &meteorQueue, cfg.station,
                                                  *g_pluginMgr.cameras.Get(config.type),
                                                  &g_pluginMgr.detectors);
        camera->PrepareStart();
        // EXPECT is used because the fatal ASSERT macros need a function returning void; a failed
        // start is reported, and the camera is still returned.
        EXPECT_TRUE(camera->Start());
        return camera;
    }

    std::string LivePath(int id) {
        const std::lock_guard lock(storage_mtx);
        const auto entry = live_storage.find(id);
        return entry == live_storage.end() ? "<none>" : entry->second.configPath;
    }

    // Records whether each starting camera would detect at that moment.
    void WatchDetectingAtStart() {
        // The hook's user pointer is taken to be the CamPlugin being started. Tests set the hook
        // after SetUp, so the start of the old camera is not recorded and a single replacement
        // leaves exactly one entry in detecting_at_start.
        FakeCamera::Current().during_start = [this](CamFrameCallback, void* user) {
            detecting_at_start.push_back(static_cast<CamPlugin*>(user)->detecting.load());
        };
    }

    // Declared before probe and old_path, whose initialisers call dir.File. Members are
    // initialised in declaration order and destroyed in reverse, so the folder also outlives the
    // probe on the file inside it.
    tw::test::TempFolder dir;
    SqliteProbe probe{dir.File("tw.db")};
    CamCfg current;
    std::shared_ptr<Cam> old_camera;
    const std::string old_path = dir.File("configs/cam7.config");
    std::vector<bool> detecting_at_start;
};

}  // namespace

// Exposure and gain do not alter the image geometry, so the calibration still fits. The test
// checks this in the four places that hold it: the camera row, the night and state tables, the
// calibration store and the edited configuration itself.
TEST_F(ConfigChangeTest, AnExposureChangeKeepsTheCalibrationAndTheLineage) {
    WatchDetectingAtStart();
    CamCfg edited = current;
    edited.exposureMs = 25.0;
    edited.gain = 3;
    std::string error = "left over";
    ASSERT_TRUE(ApplyCameraConfigChange(edited, current, nullptr, &error)) << error;

    EXPECT_EQ(probe.Rows("SELECT exposureMs, gain, calibEnabled, activeCalibrationId FROM camera"),
              (Rows{{"25.0", "3", "1", "1"}}));
    EXPECT_EQ(probe.Rows("SELECT state, final_reason FROM camera_auto_calibration_night"),
              (Rows{{"Collecting", ""}}));
    EXPECT_EQ(probe.Value("SELECT COUNT(*) FROM camera_calibration_state"), "1");
    EXPECT_TRUE(g_calibrationStore.Get(7));
    EXPECT_TRUE(edited.calibEnabled);
    EXPECT_EQ(edited.activeCalibrationId, 1);
    // One start, already detecting: with the calibration kept there is no reset to wait for. The
    // width change below expects false at the same moment.
    EXPECT_EQ(detecting_at_start, (std::vector<bool>{true}));

    ASSERT_EQ(cameras.size(), 1u);
    // The change is applied by building another camera object, not by altering the running one, so
    // the list and the selection must both point to the new object.
    EXPECT_NE(cameras[0], old_camera);
    EXPECT_EQ(g_cur_cam, cameras[0]);
    EXPECT_EQ(cameras[0]->cam_cfg.exposureMs, 25.0);
    EXPECT_TRUE(cameras[0]->detecting.load());
    EXPECT_EQ(cfg.cameras.size(), 1u);
    EXPECT_EQ(cfg.cameras[0].exposureMs, 25.0);
    EXPECT_EQ(LivePath(7), old_path);  // the registered camera's file
    EXPECT_FALSE(camMasks.Get(7));     // the new camera has no mask
}

// The replaced camera's detector may still hold a meteor: the old camera's
// stop hands it on to be saved, stamped with the camera.
TEST_F(ConfigChangeTest, TheReplacedCameraHandsOnTheMeteorItsDetectorStillHolds) {
    // The queue is global and may hold meteors from earlier work. It is emptied first so that the
    // one meteor found at the end can only come from this change.
    MeteorPtr stale;
    while (meteorQueue.try_dequeue(stale)) {
    }
    auto scripted = std::make_unique<tw::camera_test::ScriptedBackend>();
    // The reference is taken before ownership moves into the camera, because the backend's call
    // log is read after the change, when scripted is already empty.
    tw::camera_test::ScriptedBackend& backend = *scripted;
    backend.at_finish = {tw::camera_test::MakeMeteor(1.7e9, 0.5, 0, 0, 40, 0)};
    {
        // The old camera is running, so its backend is swapped under its own mutex. The block ends
        // the lock before Det is called on the same camera.
        std::lock_guard lock(old_camera->cam_mtx);
        old_camera->det_backend = std::move(scripted);
    }
    old_camera->Det(tw::camera_test::GreyBundle(64, 48, 0), 1.7e9 + 3.5);
    CamCfg edited = current;
    edited.exposureMs = 25.0;
    std::string error;
    ASSERT_TRUE(ApplyCameraConfigChange(edited, current, nullptr, &error)) << error;
    // "frame" comes from the Det call above; "finish" and "clear" come from the stop during the
    // change. Their order matters: clearing before finishing would lose the meteor that at_finish
    // supplies.
    EXPECT_EQ(backend.Calls(), "frame finish clear");
    MeteorPtr meteor;
    ASSERT_TRUE(meteorQueue.try_dequeue(meteor));
    EXPECT_EQ(meteor->camid, 7);
    EXPECT_FALSE(meteorQueue.try_dequeue(meteor));
}

// A calibration solved for a 64 pixel wide image does not fit one of 32, so the reset must reach
// the database row, the lineage, the store and the configuration. The exposure is edited too, to
// show that ordinary settings are still saved along with the reset.
TEST_F(ConfigChangeTest, AWidthChangeResetsTheCalibrationAndEndsTheLineage) {
    WatchDetectingAtStart();
    CamCfg edited = current;
    edited.width = 32;
    edited.exposureMs = 40.0;
    // The edited configuration arrives with an embedded calibration marked valid, so the checks
    // below prove that the reset clears it instead of finding it empty from the start.
    edited.embeddedCalibration.valid = true;
    edited.embeddedCalibration.solved = true;
    edited.embeddedCalibration.solution = recal_test::RootSolution();
    const std::string path = dir.File("configs/elsewhere.config");
    std::string error;
    ASSERT_TRUE(ApplyCameraConfigChange(edited, current, &path, &error)) << error;

    EXPECT_EQ(probe.Rows("SELECT exposureMs, calibEnabled, activeCalibrationId, calibModel, "
                         "calibRmsPx, calibCenterRa, calibScaleX FROM camera"),
              (Rows{{"40.0", "0", "-1", "", "0.0", "0.0", "0.0"}}));
    // The end time differs from run to run, so SQLite evaluates the comparison and returns 1 when
    // it holds, which leaves a fixed row to compare.
    EXPECT_EQ(probe.Rows("SELECT state, final_reason, ended_at > 1.7e9 FROM "
                         "camera_auto_calibration_night"),
              (Rows{{"FinalizedNoUpdate", "camera_replaced", "1"}}));
    EXPECT_EQ(probe.Value("SELECT COUNT(*) FROM camera_calibration_state"), "0");
    // Ending the lineage removes its state row but not the stored calibration: the root stays in
    // cameraCalibration, merely no longer active.
    EXPECT_EQ(probe.Value("SELECT COUNT(*) FROM cameraCalibration"), "1");
    EXPECT_FALSE(g_calibrationStore.Get(7));

    EXPECT_FALSE(edited.calibEnabled);
    EXPECT_EQ(edited.activeCalibrationId, -1);
    EXPECT_FALSE(edited.embeddedCalibration.valid);
    // The embedded solution goes back to a scale of 1.0, while the calibScaleX column above is
    // reset to 0.0. The two resets use different neutral values.
    EXPECT_EQ(edited.embeddedCalibration.solution.pointing.scale_x, 1.0);
    EXPECT_EQ(edited.fovHorizDeg, 70.0);
    EXPECT_EQ(edited.azimuthDeg, 135.0);
    EXPECT_EQ(edited.width, 32);
    // Detection stayed off until the configuration list held the change.
    EXPECT_EQ(detecting_at_start, (std::vector<bool>{false}));
    ASSERT_EQ(cameras.size(), 1u);
    EXPECT_TRUE(cameras[0]->detecting.load());
    EXPECT_FALSE(cfg.cameras[0].calibEnabled);
    EXPECT_EQ(cfg.cameras[0].width, 32);
    EXPECT_EQ(LivePath(7), path);
}

TEST_F(ConfigChangeTest, ANewCameraThatDoesNotStartLeavesEverythingAsItWas) {
    FakeCamera& fake = FakeCamera::Current();
    // The status is chosen at open time from the device, so the replacement on "new" fails while
    // the restart of the old camera on "old" succeeds. A fixed failure status would make the
    // rollback fail as well.
    fake.during_open = [&fake] {
        fake.start_status = fake.last_device == "new" ? PLUGIN_STATUS_FAILURE : PLUGIN_STATUS_OK;
    };
    // Shared pointers compare by address, so the later equality demands the very same camera
    // objects in the same order, not merely equal configurations.
    const std::vector<std::shared_ptr<Cam>> cameras_before = cameras;
    const int starts_before = fake.starts;
    const auto mask_before = camMasks.Get(7);
    ASSERT_TRUE(mask_before);

    CamCfg edited = current;
    edited.device = "new";
    std::string error;
    EXPECT_FALSE(ApplyCameraConfigChange(edited, current, nullptr, &error));
    EXPECT_EQ(error, "Failed to restart camera 'cam7'");

    EXPECT_EQ(cameras, cameras_before);
    EXPECT_EQ(g_cur_cam, old_camera);
    EXPECT_EQ(camMasks.Get(7), mask_before);
    EXPECT_EQ(LivePath(7), old_path);
    ASSERT_EQ(cfg.cameras.size(), 1u);
    EXPECT_EQ(cfg.cameras[0].device, "old");
    EXPECT_TRUE(cfg.cameras[0].calibEnabled);
    // The database still describes the old device with its calibration enabled, so after a failed
    // start the stored row agrees with the camera that is running again.
    EXPECT_EQ(probe.Rows("SELECT device, calibEnabled FROM camera"), (Rows{{"old", "1"}}));
    EXPECT_EQ(probe.Value("SELECT state FROM camera_auto_calibration_night"), "Collecting");
    EXPECT_TRUE(g_calibrationStore.Get(7));
    // The new camera failed to start, then the old one started again.
    EXPECT_EQ(fake.starts, starts_before + 2);
    EXPECT_EQ(fake.last_device, "old");
    EXPECT_TRUE(old_camera->running.load());
}

// No running camera has id 9, so there is nothing to replace: the stop count must not move, the
// new camera is appended to both lists, and the selection stays where it was.
TEST_F(ConfigChangeTest, ACameraNoneRunsIsStartedWithoutStoppingAnother) {
    const int stops_before = FakeCamera::Current().stops;
    CamCfg added = FakeConfig(9, "cam9", "nine");
    CamCfg edited = added;
    std::string error;
    ASSERT_TRUE(ApplyCameraConfigChange(edited, added, nullptr, &error)) << error;
    EXPECT_EQ(FakeCamera::Current().stops, stops_before);
    ASSERT_EQ(cameras.size(), 2u);
    EXPECT_EQ(cameras[0], old_camera);
    EXPECT_EQ(cameras[1]->cam_cfg.id, 9);
    EXPECT_EQ(g_cur_cam, old_camera);
    ASSERT_EQ(cfg.cameras.size(), 2u);
    EXPECT_EQ(cfg.cameras[1].name, "cam9");
    // No path was passed and camera 9 had none registered, so the path is formed from the camera's
    // name: "cam9" gives configs/cam9.config in the temporary folder.
    EXPECT_EQ(LivePath(9), dir.File("configs/cam9.config"));
}

// Both twins have id -1, so the id cannot tell them apart. The list goes from old, first, second
// to old, second, replacement: the first match is taken out and the new camera is added at the
// end.
TEST_F(ConfigChangeTest, OfTwoUnsavedCamerasOfOneNameTheFirstIsReplaced) {
    const auto first = StartCamera(FakeConfig(-1, "twin", "a"));
    const auto second = StartCamera(FakeConfig(-1, "twin", "b"));
    RegisterRuntimeCamera(first, "");
    RegisterRuntimeCamera(second, "");
    // Selecting the twin that is not replaced shows that the selection moves to the new camera
    // only when the replaced one was selected.
    g_cur_cam = second;
    CamCfg twin = FakeConfig(-1, "twin", "a");
    CamCfg edited = twin;
    edited.exposureMs = 12.0;
    std::string error;
    ASSERT_TRUE(ApplyCameraConfigChange(edited, twin, nullptr, &error)) << error;
    ASSERT_EQ(cameras.size(), 3u);
    EXPECT_EQ(cameras[0], old_camera);
    EXPECT_EQ(cameras[1], second);
    EXPECT_EQ(cameras[2]->cam_cfg.exposureMs, 12.0);
    EXPECT_EQ(g_cur_cam, second);  // another camera stays selected
}

TEST_F(ConfigChangeTest, AnEmptyTypeTakesTheSmallestRegisteredType) {
    CameraRegistry::Entry smallest = *g_pluginMgr.cameras.Get("FAKE");
    // The entry is a copy of the fake plugin under a key that sorts before "FAKE", so the camera
    // can really start and the type written back reveals which key was picked.
    smallest.type = "AAA";
    g_pluginMgr.cameras.Register("AAA", smallest);
    CamCfg edited = current;
    edited.type.clear();
    std::string error;
    EXPECT_TRUE(ApplyCameraConfigChange(edited, current, nullptr, &error)) << error;
    EXPECT_EQ(edited.type, "AAA");

    // Every camera goes before the registry entries it drives, as at the
    // program's exit: the replaced one too, which the fixture still holds.
    for (const auto& camera : cameras) camera->Stop(false);
    cameras.clear();
    g_cur_cam.reset();
    old_camera.reset();
    g_pluginMgr.cameras.entries.clear();
    // With the registry empty there is no type to fall back on, so the type stays empty and the
    // error quotes it as ''.
    CamCfg untyped = current;
    untyped.type.clear();
    EXPECT_FALSE(ApplyCameraConfigChange(untyped, current, nullptr, &error));
    EXPECT_EQ(error, "No plugin for camera type ''");
}

TEST_F(ConfigChangeTest, ARunningServiceTakesTheChangeOfItsCamera) {
    CamCfg serviced = current;
    serviced.autoRecalibrationEnabled = true;
    // The service gets its own copy of the configuration with automatic recalibration switched on.
    // GetStatus answers "Unknown" for a camera without a runtime, which is how the checks below
    // tell whether the runtime exists.
    g_eventRecalibrationService = std::make_unique<EventRecalibrationService>(
        *g_eventRecalibrationRepository, g_calibrationStore, cfg.station,
        std::vector<CamCfg>{serviced}, recal_test::FakeSolverEntry(), "{}");
    std::string error;
    ASSERT_TRUE(g_eventRecalibrationService->Start(&error)) << error;
    ASSERT_NE(g_eventRecalibrationService->GetStatus(7).state, "Unknown");

    // A configuration of the same camera: the service keeps its runtime.
    CamCfg edited = serviced;
    edited.exposureMs = 30.0;
    ASSERT_TRUE(ApplyCameraConfigChange(edited, serviced, nullptr, &error)) << error;
    EXPECT_NE(g_eventRecalibrationService->GetStatus(7).state, "Unknown");
    EXPECT_EQ(probe.Value("SELECT COUNT(*) FROM camera_calibration_state"), "1");

    // Another device: the service ends the lineage and drops the runtime.
    CamCfg moved = edited;
    moved.device = "moved";
    // The previous edit is passed as the running configuration, so the device is the only
    // difference between the two, and the lost calibration can be put down to it alone.
    ASSERT_TRUE(ApplyCameraConfigChange(moved, edited, nullptr, &error)) << error;
    EXPECT_EQ(g_eventRecalibrationService->GetStatus(7).state, "Unknown");
    EXPECT_EQ(probe.Value("SELECT COUNT(*) FROM camera_calibration_state"), "0");
    EXPECT_EQ(probe.Rows("SELECT device, calibEnabled FROM camera"), (Rows{{"moved", "0"}}));
    EXPECT_FALSE(g_calibrationStore.Get(7));
    g_eventRecalibrationService->Stop(std::chrono::milliseconds(0));
}

// Runs without the fixture, because UpsertConfigCamera is checked here on the global cfg alone.
// The test therefore fills the list for each case and resets cfg itself at the end.
TEST(CameraConfigChange, ConfigurationsMatchByIdElseNameElseDevice) {
    struct Case {
        const char* name;
        CamCfg given;
        std::vector<CamCfg> list;
        std::vector<std::string> names_after;
    };
    // Case one: id 5 replaces the second entry, giving "renamed" twice; a match by name would have
    // left "five". Case two: an id that is set but not found appends, although name and device
    // match. Case three: without an id the name decides, and the list keeps three entries. Case
    // four: the unknown name falls back to device "e", so "b" becomes "new". Case five: empty
    // names and devices do not count as equal, so the entry is appended.
    const Case cases[] = {
        {"same id, other name",
         FakeConfig(5, "renamed", "x"),
         {FakeConfig(6, "renamed", "x"), FakeConfig(5, "five", "y")},
         {"renamed", "renamed"}},
        {"id set, no entry of that id",
         FakeConfig(5, "six", "x"),
         {FakeConfig(6, "six", "x")},
         {"six", "six"}},
        {"unsaved, by name",
         FakeConfig(-1, "b", "z"),
         {FakeConfig(3, "a", "d"), FakeConfig(4, "b", "e"), FakeConfig(8, "b", "f")},
         {"a", "b", "b"}},
        {"unsaved, by device",
         FakeConfig(-1, "new", "e"),
         {FakeConfig(3, "a", "d"), FakeConfig(4, "b", "e")},
         {"a", "new"}},
        {"unsaved, nothing to match", FakeConfig(-1, "", ""), {FakeConfig(3, "", "")}, {"", ""}},
    };
    for (const Case& c : cases) {
        cfg.cameras = c.list;
        UpsertConfigCamera(c.given);
        std::vector<std::string> names;
        for (const CamCfg& camera : cfg.cameras) names.push_back(camera.name);
        EXPECT_EQ(names, c.names_after) << c.name;
    }
    cfg = Config();
}

TEST_F(ConfigChangeTest, LineageInvalidationRefusesBadRequestsAndTouchesNothing) {
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        int camera_id;
        const char* reason;
        double time;
    };
    // A request needs a camera id that is not negative, a reason, and a finite time above zero;
    // each case breaks one of these. NaN has its own case because comparisons such as time <= 0
    // are false for it, so a range test alone could let it through.
    const Case cases[] = {
        {"negative camera", -1, "camera_replaced", 5.0},
        {"empty reason", 7, "", 5.0},
        {"time 0", 7, "camera_replaced", 0.0},
        {"negative time", 7, "camera_replaced", -1.0},
        {"infinite time", 7, "camera_replaced", inf},
        {"NaN time", 7, "camera_replaced", nan},
    };
    for (const Case& c : cases) {
        // Filled beforehand so that the check below proves the refusal overwrites the text. The
        // service pointer is null in these calls, so the repository is the one that would do the
        // work.
        std::string error = "left over";
        EXPECT_FALSE(InvalidateGuiCameraLineage(nullptr, g_eventRecalibrationRepository.get(),
                                                g_calibrationStore, c.camera_id, c.reason, c.time,
                                                &error, nullptr))
            << c.name;
        EXPECT_EQ(error, "invalid_camera_invalidation") << c.name;
    }
    EXPECT_TRUE(g_calibrationStore.Get(7));
    EXPECT_EQ(probe.Value("SELECT COUNT(*) FROM camera_calibration_state"), "1");

    // A repository refusal is passed on; the store keeps the snapshot.
    CamCfg other = current;
    // The replacement must describe the camera whose lineage ends. Id 8 offered for camera 7 is
    // refused before the store is touched, so memory and database still agree.
    other.id = 8;
    std::string error;
    EXPECT_FALSE(InvalidateGuiCameraLineage(nullptr, g_eventRecalibrationRepository.get(),
                                            g_calibrationStore, 7, "camera_deleted", 5.0, &error,
                                            &other));
    EXPECT_EQ(error, "replacement_camera_id_mismatch");
    EXPECT_TRUE(g_calibrationStore.Get(7));

    EXPECT_TRUE(InvalidateGuiCameraLineage(nullptr, g_eventRecalibrationRepository.get(),
                                           g_calibrationStore, 7, "camera_deleted", 5.0, &error,
                                           nullptr));
    // The message of the refused call was still in error, so the empty string shows that success
    // clears it.
    EXPECT_EQ(error, "");
    EXPECT_FALSE(g_calibrationStore.Get(7));
    EXPECT_EQ(probe.Rows("SELECT state, final_reason FROM camera_auto_calibration_night"),
              (Rows{{"FinalizedNoUpdate", "camera_deleted"}}));

    // Without service and repository only the store entry goes.
    g_calibrationStore.Seed(CalibrationSnapshot{7, 1, 64, 48, "x", recal_test::RootSolution()});
    EXPECT_TRUE(InvalidateGuiCameraLineage(nullptr, nullptr, g_calibrationStore, 7,
                                           "camera_deleted", 5.0, &error, nullptr));
    EXPECT_FALSE(g_calibrationStore.Get(7));
}

TEST_F(ConfigChangeTest, MasksArePublishedDroppedOrRefused) {
    tw::test::LogCapture log;
    struct Case {
        const char* name;
        std::function<void(Cam::View&)> make;
        bool kept;
        bool warned;
    };
    // Three outcomes are told apart: a grey mask of the right size is kept, an absent mask is
    // dropped silently because having none is normal, and an unusable one is dropped with a
    // warning. A grey row of 64 pixels needs 64 bytes, so a stride of 10 cannot hold it.
    const Case cases[] = {
        {"grey mask", [](Cam::View& v) { v.Recreate(64, 48, Cam::View::Gray8); }, true, false},
        {"no mask", [](Cam::View& v) { v.Release(); }, false, false},
        {"colour mask", [](Cam::View& v) { v.Recreate(64, 48, Cam::View::Bgr24); }, false, true},
        {"stride below the width",
         [](Cam::View& v) {
             v.Recreate(64, 48, Cam::View::Gray8);
             v.stride = 10;
         },
         false, true},
    };
    for (const Case& c : cases) {
        // The captured log grows over the cases, so only an increase over this count shows that
        // the current case gave a warning.
        const std::size_t warnings = log.Count("Camera 'cam7' mask is invalid");
        camMasks.PublishValid(7, old_camera->mask_view, 64);
        Cam::View& mask = old_camera->mask_view;
        c.make(mask);
        RegisterRuntimeCamera(old_camera, old_path);
        EXPECT_EQ(static_cast<bool>(camMasks.Get(7)), c.kept) << c.name;
        EXPECT_EQ(log.Count("Camera 'cam7' mask is invalid") > warnings, c.warned) << c.name;
        // Only the stride case leaves 10 behind; it is set back to the width, one byte per grey
        // pixel, so that the view is consistent again before it is used further.
        if (mask.stride == 10) mask.stride = static_cast<std::ptrdiff_t>(mask.width);
    }
    EXPECT_EQ(cameras.size(), 1u);  // registering again does not add it twice
}

TEST_F(ConfigChangeTest, PersistingReportsADatabaseFailure) {
    CamCfg changed = current;
    changed.gain = 9;
    std::string error;
    EXPECT_TRUE(PersistCameraConfig(changed, &error));
    EXPECT_EQ(probe.Value("SELECT gain FROM camera"), "9");
    // The probe removes the table behind the program's back, which makes the next update fail
    // inside SQLite. The caller receives the plain message, while db_last_error holds the same
    // text with the operation's name in front.
    probe.Exec("DROP TABLE camera");
    EXPECT_FALSE(PersistCameraConfig(changed, &error));
    EXPECT_NE(error.find("no such table"), std::string::npos) << error;
    EXPECT_EQ(db_last_error, "UpdateCamera: " + error);

    db.reset();
    // Without a database there is nothing to write, and this counts as success rather than as a
    // failure.
    EXPECT_TRUE(PersistCameraConfig(changed, &error));
}

// Works on the structure alone, with no database or camera. Results of a calibration, such as
// model, error and roll, are cleared, while field of view, azimuth and the recalibration settings
// are the user's input and must survive.
TEST(CameraConfigChange, ClearingACalibrationKeepsThePointingHints) {
    CamCfg camera = FakeConfig(7, "cam7", "old");
    camera.calibEnabled = true;
    camera.activeCalibrationId = 4;
    camera.calibModel = "radial3";
    camera.calibRmsPx = 0.5;
    camera.calibRollDeg = 12.0;
    camera.embeddedCalibration.valid = true;
    camera.embeddedCalibration.solution = recal_test::RootSolution();
    camera.autoRecalibrationMinStars = 40;
    ClearCameraCalibration(&camera);
    EXPECT_FALSE(camera.calibEnabled);
    EXPECT_EQ(camera.activeCalibrationId, -1);
    EXPECT_EQ(camera.calibModel, "");
    EXPECT_EQ(camera.calibRmsPx, 0.0);
    EXPECT_EQ(camera.calibRollDeg, 0.0);
    EXPECT_FALSE(camera.embeddedCalibration.valid);
    EXPECT_EQ(camera.embeddedCalibration.solution.distortion.type, DistortionNone);
    EXPECT_EQ(camera.fovHorizDeg, 70.0);
    EXPECT_EQ(camera.azimuthDeg, 135.0);
    EXPECT_EQ(camera.autoRecalibrationMinStars, 40);
    // A null pointer is accepted and does nothing; the test passes here simply by not crashing.
    ClearCameraCalibration(nullptr);
}
