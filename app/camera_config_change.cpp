/*
 * Replaces a running camera by a new one built from an edited configuration, and provides the
 * smaller steps that do it. ApplyCameraConfigChange drives the order: build the new camera, stop
 * the old one, start the new one, store the change, then update the runtime registries and cfg.
 * ChangeProgress records how far this got, and RollBack reads it to decide which camera to stop or
 * start again. The store step has two branches: a plain database update, or, when the source or
 * frame size changed, the end of the camera's recalibration lineage.
 */
#include "camera_config_change.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <exception>
#include <limits>
#include <mutex>
#include <utility>

#include "app/configs_folder.h"
#include "app/database_error.h"
#include "app/shell_globals.h"
#include "app/startup.h"
#include "camera/cam_plugin.h"
#include "recalibration/event_recalibration_repository.h"
#include "recalibration/event_recalibration_service.h"
#include "storage/database.h"

namespace {

constexpr const char* kReplacementFailed = "Replacement camera initialization failed";
constexpr const char* kInvalidationFailed = "camera_invalidation_failed";

// The constant false lets a caller write "return Fail(...)" in one statement; with a null `error`
// the text is dropped.
bool Fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

// An exception's text, or the given one for an exception without text.
std::string TextOr(const std::exception& e, const char* fallback) {
    return *e.what() ? e.what() : fallback;
}

double UnixSecondsNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// How far one change got; the rollback reads it.
struct ChangeProgress {
    bool old_stopped = false;
    // Set after Start returned true, so a new camera that refused to start is not stopped by the
    // rollback.
    bool new_started = false;
    // Set once the change is stored. From then on the old configuration is out of date, so the old
    // camera stays stopped even if a later step fails.
    bool committed = false;
};

// Stops a new camera that started; before the commit, starts the old camera
// again. Never throws.
void RollBack(const ChangeProgress& progress, const std::shared_ptr<Cam>& old_camera,
              const std::shared_ptr<Cam>& new_camera, int current_id) {
    // The new camera stops first because both may name the same device. Its exceptions are
    // swallowed here so that they cannot keep the old camera from being restarted below.
    if (progress.new_started && new_camera) {
        try {
            new_camera->Stop(false);
        } catch (...) {
        }
    }
    // An old camera that was not stopped yet, for instance because building the new one threw, is
    // still running and must not be started a second time.
    if (progress.committed || !progress.old_stopped || !old_camera) return;
    try {
        old_camera->PrepareStart();
        if (!old_camera->Start()) {
            spdlog::error("Failed to restart camera {} after replacement rollback", current_id);
            // It waits for its source again, as it may have before the change.
            old_camera->KeepStarting(StartRetry::kAfterBackoff);
        }
    } catch (const std::exception& e) {
        if (*e.what()) {
            spdlog::error("Failed to restart camera {} after replacement rollback: {}", current_id,
                          e.what());
        } else {
            spdlog::error("Failed to restart camera {} after replacement rollback", current_id);
        }
    } catch (...) {
        spdlog::error("Failed to restart camera {} after replacement rollback", current_id);
    }
}

// The caller's path, else the camera's live-storage entry, else the file the
// camera's name gives in the configs folder.
std::string ChooseConfigPath(const std::string* config_path, const CamCfg& camera) {
    // An empty path counts as not given, just like a null pointer.
    if (config_path && !config_path->empty()) return *config_path;
    if (camera.id >= 0) {
        // The returned string is copied while the lock is still held, so a later change of the
        // table cannot touch it.
        const std::lock_guard lock(storage_mtx);
        const auto entry = live_storage.find(camera.id);
        if (entry != live_storage.end() && !entry->second.configPath.empty())
            return entry->second.configPath;
    }
    return MakeConfigPath(camera.name.empty() ? "camera" : camera.name);
}

// A Gray8 mask whose rows and total size fit the pixel memory it names.
bool IsValidMask(const Cam::View& mask) {
    // The stride's sign is tested before the cast: a negative stride would become a huge unsigned
    // number and pass the comparison with the width.
    if (mask.data == nullptr || mask.width == 0 || mask.height == 0 ||
        mask.format != Cam::View::Gray8 || mask.stride <= 0 ||
        static_cast<std::size_t>(mask.stride) < mask.width)
        return false;
    // One row needs no stride arithmetic, and leaving here also keeps the division by height - 1
    // below from dividing by zero.
    if (mask.height < 2) return true;
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    const auto stride = static_cast<std::size_t>(mask.stride);
    // The last byte lies at stride * (height - 1) + width, so 640 x 480 with stride 704 spans 704
    // * 479 + 640 = 337856 bytes. Dividing the maximum instead of multiplying keeps the test
    // itself from overflowing. The second half asks the same of the rows packed without padding,
    // width * height.
    return stride <= (kMax - mask.width) / (mask.height - 1) && mask.width <= kMax / mask.height;
}

// The camera's own file takes the change: the next start reads from it what
// the camera's row has no column for. A renamed camera's file of its former
// name would be taken for a camera of its own by the next start, so it is
// retired. A file that cannot be written is said in the log; the change
// stands.
void KeepOwnFile(const CamCfg& camera, const std::string& former_name) {
    // The old file is retired after the new one is written, so a failed write leaves the former
    // file in place. Paths are compared instead of names because two names can give the same file,
    // which is then the one just written.
    if (WriteOwnCameraConfig(camera, cfg.station) &&
        MakeConfigPath(former_name) != MakeConfigPath(camera.name))
        RetireOwnCameraConfig(former_name);
}

}  // namespace

bool CameraConfigMatches(const CamCfg& a, const CamCfg& b) {
    // Two set ids decide alone: id 3 "North" and id 4 "North" do not match, while id -1 "North"
    // and id 4 "North" match by name.
    if (a.id >= 0 && b.id >= 0) return a.id == b.id;
    if (!a.name.empty() && a.name == b.name) return true;
    // Reached also when both names are set but differ, so a renamed camera without an id is still
    // found by its device. Empty names or devices do not match each other.
    return !a.device.empty() && a.device == b.device;
}

// A calibration field added to CamCfg needs its own line here or it survives the reset;
// embeddedCalibration is replaced whole and takes its new fields along.
void ClearCameraCalibration(CamCfg* camera) {
    if (!camera) return;
    camera->calibEnabled = false;
    camera->activeCalibrationId = -1;
    camera->calibModel.clear();
    camera->calibRmsPx = 0.0;
    camera->calibCenterRa = 0.0;
    camera->calibCenterDec = 0.0;
    camera->calibRollDeg = 0.0;
    camera->calibScaleX = 0.0;
    camera->calibScaleY = 0.0;
    camera->embeddedCalibration = CamCalibrationCfg();
}

bool PersistCameraConfig(const CamCfg& camera, std::string* error) {
    if (!db) return true;
    try {
        // The guard lives inside the try block, so unwinding releases the mutex before the handler
        // runs.
        const std::lock_guard lock(db_mtx);
        db->UpdateCamera(camera);
        db_last_error.clear();
        return true;
    } catch (const std::exception& e) {
        // db_mtx is released here: SetDbError takes it itself.
        SetDbError("UpdateCamera", e);
        return Fail(error, e.what());
    }
}

void RegisterRuntimeCamera(const std::shared_ptr<Cam>& camera, const std::string& configPath) {
    if (!camera) return;
    const Cam::View& mask = camera->mask_view;
    const int id = camera->cam_cfg.id;
    // A view with no data and no size means the camera has no mask, which is no error: an earlier
    // mask under this id is dropped without a warning.
    if (mask.data == nullptr && mask.width == 0 && mask.height == 0) {
        camMasks.Erase(id);
    } else if (IsValidMask(mask)) {
        if (!camMasks.PublishValid(id, mask, mask.width))
            spdlog::warn(
                "Camera '{}' mask snapshot publication failed; keeping the previous snapshot",
                camera->cam_cfg.name);
    } else {
        camMasks.Erase(id);
        spdlog::warn("Camera '{}' mask is invalid", camera->cam_cfg.name);
    }
    // Compares the objects, not their ids, so registering the same camera twice lists it once.
    if (std::find(cameras.begin(), cameras.end(), camera) == cameras.end())
        cameras.push_back(camera);
    UpdateLiveStorage(camera->cam_cfg, configPath);
}

void ApplyStationToCameras(const StationCfg& station) {
    for (const std::shared_ptr<Cam>& camera : cameras)
        if (camera) camera->SetStation(station);
}

void UpsertConfigCamera(const CamCfg& camera) {
    const std::lock_guard lock(cfg_mtx);
    for (CamCfg& entry : cfg.cameras) {
        if (CameraConfigMatches(camera, entry)) {
            // The whole entry is overwritten, id included, so an entry matched by name or device
            // takes over the id of `camera`.
            entry = camera;
            return;
        }
    }
    cfg.cameras.push_back(camera);
}

bool InvalidateGuiCameraLineage(EventRecalibrationService* service,
                                EventRecalibrationRepository* repository, CalibrationStore& store,
                                int cameraId, const std::string& reason, double unixTime,
                                std::string* error, const CamCfg* replacement) {
    // Cleared first so that the test for an empty text after the service call sees what this call
    // wrote, not an older message.
    if (error) error->clear();
    // NaN needs the isfinite test, since comparing NaN with 0.0 is false and would let it through.
    if (cameraId < 0 || reason.empty() || !std::isfinite(unixTime) || unixTime <= 0.0)
        return Fail(error, "invalid_camera_invalidation");
    try {
        if (service) {
            // On this path the store is not touched here and `unixTime` is not handed on; both
            // serve the branches below.
            if (service->InvalidateCamera(cameraId, reason, error, replacement)) return true;
            if (error && error->empty()) *error = kInvalidationFailed;
            return false;
        }
        if (repository) {
            const RepositoryOperationResult result =
                repository->InvalidateCameraLineage(cameraId, reason, unixTime, replacement);
            // Returning here leaves the camera's entry in the store when the repository refused
            // the change.
            if (result.code != RepositoryDone)
                return Fail(error, result.reason.empty() ? kInvalidationFailed : result.reason);
        }
        store.Remove(cameraId);
        return true;
    } catch (const std::exception& e) {
        return Fail(error, TextOr(e, kInvalidationFailed));
    } catch (...) {
        return Fail(error, kInvalidationFailed);
    }
}

bool ApplyCameraConfigChange(CamCfg& edited, const CamCfg& current, const std::string* configPath,
                             std::string* error) {
    // The bootstrap thread may change `cameras` until it has ended, so the list must not be
    // searched before that.
    if (!WaitForCameraBootstrap()) return Fail(error, "Camera startup is still running");
    if (edited.id < 0 && current.id >= 0) edited.id = current.id;
    if (edited.type.empty() && !g_pluginMgr.cameras.entries.empty())
        edited.type = g_pluginMgr.cameras.entries.begin()->first;
    const CameraRegistry::Entry* entry = g_pluginMgr.cameras.Get(edited.type);
    if (!entry) return Fail(error, "No plugin for camera type '" + edited.type + "'");

    // Another source or frame size makes the old calibration meaningless.
    const bool reset = current.type != edited.type || current.device != edited.device ||
                       current.width != edited.width || current.height != edited.height;
    // Work goes on in a copy; `edited` receives the running configuration after the change is
    // stored.
    CamCfg new_cfg = edited;
    if (reset) ClearCameraCalibration(&new_cfg);

    std::shared_ptr<Cam> old_camera;
    for (const std::shared_ptr<Cam>& camera : cameras) {
        // Searches with `current`, because `edited` may already carry a new name or device.
        if (camera && CameraConfigMatches(current, camera->cam_cfg)) {
            old_camera = camera;
            break;
        }
    }
    // Must be settled before the old camera's live-storage entry is removed below, since that
    // entry may be where the path comes from.
    const std::string path = ChooseConfigPath(configPath, new_cfg);

    ChangeProgress progress;
    std::shared_ptr<Cam> new_camera;
    // Captures by reference, so each call sees the progress and the new camera as they are at that
    // moment.
    const auto fail = [&](const std::string& text) {
        RollBack(progress, old_camera, new_camera, current.id);
        return Fail(error, text);
    };
    try {
        // Built while the old camera still runs: if the constructor throws, nothing has been
        // stopped and the rollback has nothing to restart.
        new_camera = std::make_shared<CamPlugin>(new_cfg, &meteorQueue, cfg.station, *entry,
                                                 &g_pluginMgr.detectors);
        // Detection waits until the configuration list holds the change.
        if (reset) new_camera->detecting.store(false);
        if (old_camera) {
            old_camera->RequestStop();
            old_camera->Stop(false);
            progress.old_stopped = true;
        }
        new_camera->PrepareStart();
        if (!new_camera->Start()) return fail("Failed to restart camera '" + new_cfg.name + "'");
        progress.new_started = true;

        // Taken from the camera after its start, so the stored record is the one it runs with.
        CamCfg applied = new_camera->cam_cfg;
        if (!reset) {
            // The database's text is in `error` already.
            if (!PersistCameraConfig(applied, error)) {
                // Rolls back directly, because `fail` would overwrite the database's text in
                // `error`.
                RollBack(progress, old_camera, new_camera, current.id);
                return false;
            }
            progress.committed = true;
            edited = std::move(applied);
            if (g_eventRecalibrationService) {
                // The row is already stored, so an exception from the service is logged here;
                // reaching the outer handler, it would stop the new camera.
                try {
                    g_eventRecalibrationService->UpdateCameraConfig(edited);
                } catch (const std::exception& e) {
                    if (*e.what()) {
                        spdlog::error(
                            "Automatic recalibration camera config update failed for camera {}: "
                            "{}",
                            edited.id, e.what());
                    } else {
                        spdlog::error(
                            "Automatic recalibration camera config update failed for camera {}",
                            edited.id);
                    }
                } catch (...) {
                    spdlog::error(
                        "Automatic recalibration camera config update failed for camera {}",
                        edited.id);
                }
            }
        } else {
            // The lineage invalidation rewrites the camera row from `applied`
            // in its own transaction; nothing else stores the change.
            ClearCameraCalibration(&applied);
            // A local string, since `error` may be null and the test for an empty reason needs a
            // text to look at.
            std::string reason;
            if (!InvalidateGuiCameraLineage(g_eventRecalibrationService.get(),
                                            g_eventRecalibrationRepository.get(),
                                            g_calibrationStore, current.id, kCameraReplacedReason,
                                            UnixSecondsNow(), &reason, &applied))
                return fail(reason.empty() ? "Automatic recalibration camera invalidation failed"
                                           : reason);
            progress.committed = true;
            edited = std::move(applied);
        }

        // The old entries go before the new ones are made: both cameras usually share one id, and
        // the reverse order would erase the new camera's storage entry and mask.
        if (old_camera) {
            RemoveLiveStorage(old_camera->cam_cfg.id);
            camMasks.Erase(old_camera->cam_cfg.id);
            cameras.erase(std::remove(cameras.begin(), cameras.end(), old_camera), cameras.end());
        }
        RegisterRuntimeCamera(new_camera, path);
        // A selection of some other camera is left alone.
        if (!g_cur_cam || g_cur_cam == old_camera) g_cur_cam = new_camera;
        UpsertConfigCamera(edited);
        // Follows the update of cfg's list, because a former name still found there would keep its
        // file from being retired.
        KeepOwnFile(edited, current.name);
        if (reset) new_camera->detecting.store(true);
        return true;
    } catch (const std::exception& e) {
        return fail(TextOr(e, kReplacementFailed));
    } catch (...) {
        return fail(kReplacementFailed);
    }
}
