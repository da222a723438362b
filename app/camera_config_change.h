#pragma once

// Applying an edited camera configuration by replacing the running camera:
// a new camera object is built from the edited configuration and started in
// place of the old one, and only when it runs is it made the registered one
// (database row, recalibration lineage or service, mask store, live storage,
// runtime camera list, selected camera and the camera list of cfg), and its
// own configuration file in the configs folder takes the change (see
// WriteOwnCameraConfig, app/configs_folder.h; a renamed camera's file of its
// former name is retired). A change of type, device or frame size also
// clears the camera's calibration and ends its recalibration lineage
// ("camera_replaced"). When the new camera does not start or the change
// cannot be stored, the old camera is started again (and, when its source
// does not answer, keeps trying).
//
// Everything here runs on the GUI thread, which alone changes cameras,
// g_cur_cam and cfg's camera list (after the camera-bootstrap thread has
// ended); live_storage is used under storage_mtx, the database under db_mtx
// (never held across a repository call), cfg's camera list is written under
// cfg_mtx. Stopping and starting cameras blocks for as long as their
// plug-ins take.

#include <memory>
#include <string>

#include "camera/cam.h"
#include "config/cam_cfg.h"
#include "config/station_cfg.h"
#include "storage/calibration_store.h"

class EventRecalibrationRepository;
class EventRecalibrationService;

// The reason with which a replaced camera's lineage ends.
inline constexpr const char* kCameraReplacedReason = "camera_replaced";

// True when the new camera runs and is registered; `edited` then holds the
// configuration it runs with (its id and type may be filled in even on
// failure). `current` is the replaced camera's configuration as the caller
// holds it; `configPath` (may be null) names the camera's configuration file.
// False with a text in `error` (may be null): "Camera startup is still
// running", "No plugin for camera type '<type>'", "Failed to restart camera
// '<name>'", the database's or the lineage invalidation's reason, or an
// exception's text ("Replacement camera initialization failed" for one
// without text). Before the change is committed a failure restarts the old
// camera; after it, neither camera runs.
bool ApplyCameraConfigChange(CamCfg& edited, const CamCfg& current, const std::string* configPath,
                             std::string* error);

// Every runtime camera takes `station` for its daylight test from its next
// frame on: a station changed and stored applies without a restart.
void ApplyStationToCameras(const StationCfg& station);

// Clears the calibration summary and replaces the embedded calibration by a
// default one; the pointing hints and the recalibration settings stay. A
// null pointer is ignored.
void ClearCameraCalibration(CamCfg* camera);

// Updates the camera's database row under db_mtx; true without a database.
// A failure is recorded with SetDbError ("UpdateCamera") after db_mtx is
// released and its text goes to `error`.
bool PersistCameraConfig(const CamCfg& camera, std::string* error);

// Publishes the camera's mask (or drops a stale or invalid one, with a
// warning for an invalid one), appends the camera to `cameras` unless it is
// there already, and makes its live-storage entry with that path.
void RegisterRuntimeCamera(const std::shared_ptr<Cam>& camera, const std::string& configPath);

// Copies the configuration over the first entry of cfg's camera list that it
// matches (by id when both ids are set, else by name, else by device), or
// appends it.
void UpsertConfigCamera(const CamCfg& camera);

// Whether configuration `a` denotes configuration `b` under that rule.
bool CameraConfigMatches(const CamCfg& a, const CamCfg& b);

// Ends the camera's recalibration lineage: through the service when it runs,
// else through the repository (then the camera's snapshot leaves the store),
// else only the store entry goes. False with "invalid_camera_invalidation"
// for a negative id, an empty reason or a time that is not a positive finite
// number, or with the failure's reason ("camera_invalidation_failed" when it
// has none). Service and repository may be null.
bool InvalidateGuiCameraLineage(EventRecalibrationService* service,
                                EventRecalibrationRepository* repository, CalibrationStore& store,
                                int cameraId, const std::string& reason, double unixTime,
                                std::string* error, const CamCfg* replacement);
