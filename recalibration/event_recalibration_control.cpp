// Steering the event recalibration service from outside the worker: the
// status copy the pages read, the operator's cancel and rollback, the
// reactions to a manual calibration, to a camera's changed identity and to a
// changed configuration, and the three ways a camera is withdrawn from
// collection.
#include <spdlog/spdlog.h>

#include <chrono>
#include <exception>
#include <utility>

#include "event_recalibration_service_impl.h"
#include "recalibration/event_recalibration_repository.h"

namespace {

using CameraState = EventRecalibrationService::ReservationState::CameraState;

// Exceptions of an operator action become its reason text.
void SetExceptionText(std::string* text, const char* fallback) {
    // Rethrows the exception being handled to find its type, so this may be called only from
    // inside a catch block; elsewhere a bare throw ends the program.
    try {
        throw;
    } catch (const std::exception& e) {
        SetText(text, e.what());
    } catch (...) {
        SetText(text, fallback);
    }
}

// Wall-clock seconds with their fraction, for the times written to the repository. It reads the
// system clock directly, not deps.wall_clock_seconds.
double SystemSecondsNow() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return static_cast<double>(ns.count()) / 1e9;
}

EventRecalibrationStatus UnknownStatus(int camera_id) {
    EventRecalibrationStatus status;
    status.camera_id = camera_id;
    status.state = recalibration_state::kUnknown;
    return status;
}

}  // namespace

// Returns a copy made under the lock, so a page never reads a status while it is changing. Its
// queue figure is rebuilt as the sum of reserved, queued and running work: 1, 2 and 1 give 4. The
// sum is formed in 64 bits and capped, so it cannot overflow.
EventRecalibrationStatus EventRecalibrationService::Impl::GetStatus(int camera_id) const noexcept {
    try {
        std::lock_guard<std::mutex> lock(state->mutex);
        const auto it = state->cameras.find(camera_id);
        if (it == state->cameras.end()) return UnknownStatus(camera_id);
        const CameraState& camera = it->second;
        EventRecalibrationStatus copy = camera.status;
        copy.queued = static_cast<std::int32_t>(std::min<std::int64_t>(
            static_cast<std::int64_t>(camera.reserved) + camera.queued + camera.running,
            std::numeric_limits<std::int32_t>::max()));
        return copy;
    } catch (...) {
        // Building the unknown status fills in a string and may itself throw; in a noexcept
        // function that would end the program, hence the bare default as a last resort.
        try {
            return UnknownStatus(camera_id);
        } catch (...) {
            return EventRecalibrationStatus();
        }
    }
}

// False has two meanings here: the repository did not cancel, or it did and the reload afterwards
// failed. The logged transition tells them apart.
bool EventRecalibrationService::Impl::CancelPending(int camera_id, std::string* reason) {
    try {
        std::lock_guard<std::mutex> lifecycle(lifecycle_mutex);
        // Done before the repository is touched: the raised token makes a Finalize that is still
        // working from an older snapshot fail its token check. A failed cancel does not give the
        // eligibility back.
        InvalidateCameraEligibility(camera_id);
        if (!repository.CancelPending(camera_id, reason)) {
            LogTransition(camera_id, "cancel_failed");
            return false;
        }
        const bool reloaded = ReconcilePublished(camera_id, reason, std::nullopt);
        LogTransition(camera_id, reloaded ? "pending_cancelled" : "reconcile_failed");
        return reloaded;
    } catch (...) {
        SetExceptionText(reason, "cancel_failed");
        return false;
    }
}

// Goes from checks to changes: the stored state must exist and hold no pending calibration, then
// the open night is ended, and only then is the calibration switched and reloaded. If the
// repository refuses the switch, the night already suspended stays ended.
bool EventRecalibrationService::Impl::RollbackPrevious(int camera_id, std::string* reason) {
    try {
        std::lock_guard<std::mutex> lifecycle(lifecycle_mutex);
        std::string load_reason;
        const std::optional<CameraCalibrationState> ids =
            repository.LoadCalibrationState(camera_id, &load_reason);
        if (!ids) {
            SetText(reason, load_reason.empty() ? "calibration_state_not_found" : load_reason);
            LogTransition(camera_id, "rollback_failed");
            return false;
        }
        // Ids of 0 and above are real, so a pending calibration has to be dealt with first, for
        // instance through CancelPending.
        if (ids->pending_calibration_id >= 0) {
            SetText(reason, "pending_calibration_exists");
            LogTransition(camera_id, "rollback_failed");
            return false;
        }
        // The open night was collected against the calibration about to be replaced. If its end
        // cannot be stored, nothing is rolled back. A camera without a runtime entry stops here
        // too.
        if (!SuspendOpenNight(camera_id, "rollback_requested")) {
            SetText(reason, "suspension_persistence_failed");
            LogTransition(camera_id, "suspension_persistence_failed");
            return false;
        }
        // Still needed after the suspension, which returns early and leaves token and eligibility
        // alone when no night is open.
        InvalidateCameraEligibility(camera_id);
        if (!repository.RollbackPrevious(camera_id, reason)) {
            LogTransition(camera_id, "rollback_failed");
            return false;
        }
        const bool reloaded = ReconcilePublished(camera_id, reason, std::nullopt);
        LogTransition(camera_id, reloaded ? "rollback_activated" : "reconcile_failed");
        return reloaded;
    } catch (...) {
        SetExceptionText(reason, "rollback_failed");
        return false;
    }
}

// Drops the camera's runtime state and rebuilds it from the repository under the new calibration.
// The lifecycle lock is held throughout, so no other operation that takes it can see the store
// between the removal and the reload.
void EventRecalibrationService::Impl::OnManualCalibrationChanged(int camera_id) {
    std::lock_guard<std::mutex> lifecycle(lifecycle_mutex);
    DiscardRuntimeCamera(camera_id);
    // The manual save has just published the new calibration; keep it so
    // that a failed reload below does not leave the camera without one.
    const std::shared_ptr<const CalibrationSnapshot> published = calibration_store.Get(camera_id);
    calibration_store.Remove(camera_id);
    bool reloaded = false;
    std::string reload_reason;
    try {
        // Reading the clock and classifying the night stay inside the try, so that a failure there
        // also reaches the fallback below. By day the key is empty.
        const ObservingNight night = ClassifyObservingNight(deps.wall_clock_seconds(), station);
        const std::string key = night.night ? night.night_key : std::string();
        reloaded = ReconcilePublished(camera_id, &reload_reason, key);
    } catch (const std::exception& e) {
        reload_reason = e.what();
    } catch (...) {
    }
    if (reloaded) return;
    spdlog::warn(
        "Event recalibration could not reload camera {} after its manual calibration ({}); "
        "keeping the calibration published before",
        camera_id, reload_reason);
    // The shared pointer has kept the snapshot alive since its removal from the store. If there
    // was none, the store stays without an entry.
    if (published) calibration_store.Seed(*published);
}

bool EventRecalibrationService::Impl::InvalidateCamera(int camera_id, const std::string& reason,
                                                       std::string* error,
                                                       const CamCfg* replacement) {
    SetText(error, "");
    // A replacement is optional, but when given it must describe the same camera; otherwise one
    // camera's history would be ended with another's configuration.
    if (camera_id < 0 || reason.empty() ||
        (replacement != nullptr && replacement->id != camera_id)) {
        SetText(error, "invalid_camera_invalidation");
        return false;
    }
    try {
        std::lock_guard<std::mutex> lifecycle(lifecycle_mutex);
        // The repository goes first. When it fails, the function returns with the runtime state
        // and the store untouched, so memory does not run ahead of what is stored.
        const RepositoryOperationResult result =
            repository.InvalidateCameraLineage(camera_id, reason, SystemSecondsNow(), replacement);
        if (result.code != 0) {
            SetText(error, result.reason.empty() ? "camera_invalidation_failed" : result.reason);
            return false;
        }
        DiscardRuntimeCamera(camera_id);
        calibration_store.Remove(camera_id);
        return true;
    } catch (...) {
        SetExceptionText(error, "camera_invalidation_failed");
        return false;
    }
}

// Takes over only settings that leave the camera what it was. A change of type, device, image size
// or active calibration is ignored here, because the collected candidates depend on them.
void EventRecalibrationService::Impl::UpdateCameraConfig(const CamCfg& config) noexcept {
    try {
        std::lock_guard<std::mutex> lifecycle(lifecycle_mutex);
        // The lifecycle lock is taken before the state lock, here and wherever these functions
        // need both; the opposite order could deadlock.
        std::lock_guard<std::mutex> lock(state->mutex);
        const auto it = state->cameras.find(config.id);
        if (it == state->cameras.end()) return;
        CameraState& camera = it->second;
        CamCfg copy = config;
        NormalizeServiceCameraConfig(copy);
        if (copy.type != camera.cam_cfg.type || copy.device != camera.cam_cfg.device ||
            copy.width != camera.cam_cfg.width || copy.height != camera.cam_cfg.height ||
            copy.activeCalibrationId != camera.base_snapshot.calibration_id) {
            return;
        }
        camera.cam_cfg = std::move(copy);
        // Switching the option off ends collection at once; switching it on does not make the
        // camera eligible by itself.
        if (!camera.cam_cfg.autoRecalibrationEnabled) camera.eligible = false;
    } catch (...) {
    }
}

// ---------------------------------------------------------------------------
// Withdrawing a camera

void EventRecalibrationService::Impl::InvalidateCameraEligibility(int camera_id) {
    // Takes the state lock itself, so callers must not hold it. The night and its queued work stay
    // as they are; raising the token and the shared generation only outdates what was handed out
    // earlier.
    std::lock_guard<std::mutex> lock(state->mutex);
    const auto it = state->cameras.find(camera_id);
    if (it == state->cameras.end()) return;
    CameraState& camera = it->second;
    camera.eligible = false;
    ++camera.token;
    if (camera.eligibility) ++camera.eligibility->generation;
}

// Works in two locked phases around a repository write made without the state lock: the first
// stops collection in memory, the second records how the write went. Returns true when no night is
// open.
bool EventRecalibrationService::Impl::SuspendOpenNight(int camera_id, const std::string& reason) {
    std::int32_t night_id = -1;
    std::string night_key;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        const auto it = state->cameras.find(camera_id);
        if (it == state->cameras.end()) return false;
        CameraState& camera = it->second;
        if (camera.status.state != kNightCollecting && camera.status.state != kNightFinalizing) {
            return true;
        }
        night_id = camera.night_id;
        night_key = camera.status.night_key;
        camera.eligible = false;
        camera.suspended_night_key = night_key;
        // Finalize waits until no reservation is left, so outstanding ones are given up here.
        camera.reserved = 0;
        ++camera.token;
        if (camera.eligibility) {
            camera.eligibility->closed = true;
            ++camera.eligibility->generation;
        }
        camera.finalize_requested = false;
        // With closed set, TickDay no longer acts on the grace deadline of this night.
        camera.closed = true;
    }
    bool stored = false;
    try {
        stored =
            repository.FinalizeWithoutUpdateDetailed(night_id, reason, SystemSecondsNow()).code ==
            0;
    } catch (...) {
        stored = false;
    }
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        const auto it = state->cameras.find(camera_id);
        // The lock was free during the write, so the camera may be gone or in another night; the
        // outcome must not be put on that one.
        if (it == state->cameras.end() || it->second.night_id != night_id ||
            it->second.status.night_key != night_key) {
            return false;
        }
        CameraState& camera = it->second;
        if (stored) {
            camera.status.state = kNightFinalizedNoUpdate;
            camera.status.final_reason = reason;
            camera.eligible = false;
        } else {
            EnterRecoveryRequiredLocked(camera_id, camera);
        }
    }
    LogTransition(camera_id, stored ? reason : std::string("suspension_persistence_failed"));
    return stored;
}

void EventRecalibrationService::Impl::DiscardRuntimeCamera(int camera_id) noexcept {
    try {
        std::lock_guard<std::mutex> lock(state->mutex);
        const auto it = state->cameras.find(camera_id);
        if (it != state->cameras.end()) {
            CameraState& camera = it->second;
            camera.eligible = false;
            // The eligibility object is shared and can outlive the camera entry, so whoever still
            // holds it learns from these flags that its camera is gone.
            if (camera.eligibility) camera.eligibility->discarded = true;
            ++camera.token;
            if (camera.eligibility) {
                camera.eligibility->closed = true;
                ++camera.eligibility->generation;
            }
        }
        RemoveQueuedItemsLocked(camera_id, nullptr);
        if (it != state->cameras.end()) state->cameras.erase(it);
        // Wakes the waiting threads so that they look again at a state without this camera.
        state->cv.notify_all();
    } catch (...) {
    }
}
