// The event recalibration service at night: activating a promoted
// calibration once a new observing night has begun, making the runtime and
// the calibration store follow what the repository holds, and opening the
// camera's night row so that its events are collected.
#include <utility>

#include "event_recalibration_service_impl.h"
#include "recalibration/calibration_snapshots.h"
#include "recalibration/candidate_rows.h"
#include "recalibration/event_recalibration_repository.h"

namespace {

using CameraState = EventRecalibrationService::ReservationState::CameraState;

constexpr const char* kEventRecalibrationSource = "event_recalibration";

// The night row's figures become the runtime's current night.
void TakeOverNightRow(CameraState& camera, const CameraAutoCalibrationNight& row) {
    // The caller holds the state mutex. Counts kept in memory are overwritten by those of the row,
    // while eligibility and suspension are left for the caller to set.
    camera.night_id = row.id;
    camera.status.night_key = row.night_key;
    camera.status.state = row.state;
    camera.status.base_calibration_id = row.base_calibration_id;
    camera.status.processed = row.processed_count;
    camera.status.qualified = row.qualified_count;
    camera.status.rejected = row.rejected_count;
    camera.status.dropped = row.queue_drop_count;
    camera.status.selected_candidate_id = row.selected_candidate_id;
    camera.status.final_reason = row.final_reason;
}

}  // namespace

// Works in two stages: first a pending calibration is activated or a failed reload repeated, then
// tonight's row is opened. The state mutex is released around repository calls, so the camera is
// looked up again after each of them and may be gone by then.
void EventRecalibrationService::Impl::TickNight(int camera_id, const ObservingNight& night,
                                                double now) {
    const std::string& key = night.night_key;
    bool retry_reload = false;
    bool activation_due = false;
    std::string root_fingerprint;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        const auto it = state->cameras.find(camera_id);
        if (it == state->cameras.end()) return;
        CameraState& camera = it->second;
        // Neither state is left from here: the camera takes no events and its stored night is not
        // touched.
        if (camera.status.state == recalibration_state::kRecoveryRequired ||
            camera.status.state == recalibration_state::kDisabled) {
            camera.eligible = false;
            return;
        }
        // This is read before the suspension is tested, because a failed reload also suspends the
        // camera for tonight. In the other order the retry would have to wait for the next night.
        retry_reload = camera.reload_after_activation;
        if (!retry_reload) {
            if (camera.suspended_night_key == key) {
                camera.eligible = false;
                return;
            }
            // A pending calibration waits for a night other than the one the runtime last
            // recorded. If that was N1, ticks during N1 leave it pending and the first tick of N2
            // activates it.
            activation_due =
                camera.status.pending_calibration_id >= 0 && camera.status.night_key != key;
            if (activation_due) {
                // With eligibility withdrawn, TryReserve and Submit refuse events while the base
                // calibration is being exchanged. The fingerprint is copied so that the later
                // steps can check against the base seen here.
                root_fingerprint = camera.base_snapshot.root_fingerprint;
                camera.eligible = false;
            }
        }
    }

    if (retry_reload) {
        // The repository activated the pending calibration in an earlier tick
        // but the reload after it failed; until the reload succeeds the
        // runtime and the store still describe the old calibration.
        std::string reason;
        // On failure reload_after_activation stays set, so the next night tick comes back to this
        // branch.
        if (!ReconcilePublished(camera_id, &reason, std::nullopt)) {
            std::lock_guard<std::mutex> lock(state->mutex);
            const auto it = state->cameras.find(camera_id);
            if (it == state->cameras.end()) return;
            it->second.eligible = false;
            it->second.status.final_reason = reason.empty() ? "activation_failed" : reason;
            return;
        }
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            const auto it = state->cameras.find(camera_id);
            if (it == state->cameras.end()) return;
            it->second.reload_after_activation = false;
            // If tonight's suspension stayed, the next tick would stop at it and withdraw the
            // eligibility granted further down.
            if (it->second.suspended_night_key == key) it->second.suspended_night_key.clear();
        }
        LogTransition(camera_id, "pending_activated");
    } else if (activation_due) {
        std::string reason;
        // An invalid pending calibration is cancelled and the runtime reloaded, so that it takes
        // over the stored pending id. This tick opens no night. The next one does if the pending
        // id is then negative; otherwise the activation is tried again.
        if (!ValidatePendingLineage(camera_id, root_fingerprint, &reason)) {
            std::string ignored;
            repository.CancelPending(camera_id, &ignored);
            ReconcilePublished(camera_id, &ignored, std::nullopt);
            std::lock_guard<std::mutex> lock(state->mutex);
            const auto it = state->cameras.find(camera_id);
            if (it == state->cameras.end()) return;
            it->second.eligible = false;
            it->second.status.state = kNightFinalizedNoUpdate;
            it->second.status.final_reason = "pending_lineage_invalid";
            return;
        }
        // An id means that the repository has switched over, but the night goes on only if the
        // runtime and the store could follow.
        const std::optional<int> activated =
            repository.ActivatePending(camera_id, root_fingerprint, &reason);
        bool continue_to_night = false;
        if (activated) {
            if (ReconcilePublished(camera_id, &reason, std::nullopt)) {
                LogTransition(camera_id, "pending_activated");
                continue_to_night = true;
            }
        } else if (reason == "no_pending_calibration") {
            // The repository holds no pending calibration any more (it was
            // activated or cancelled without this runtime hearing of it):
            // catch up with the stored state instead of sitting out nights.
            std::string resync_reason;
            continue_to_night = ReconcilePublished(camera_id, &resync_reason, std::nullopt);
            if (!continue_to_night) reason = resync_reason;
        }
        // Both failures suspend the camera for tonight, but they recover differently. If the
        // repository activated and only the reload failed, the flag is set and the next tick
        // retries. If the activation itself was refused, the flag stays false and the camera waits
        // until the night key changes.
        if (!continue_to_night) {
            std::lock_guard<std::mutex> lock(state->mutex);
            const auto it = state->cameras.find(camera_id);
            if (it == state->cameras.end()) return;
            CameraState& camera = it->second;
            camera.eligible = false;
            camera.suspended_night_key = key;
            camera.status.final_reason = reason.empty() ? "activation_failed" : reason;
            camera.reload_after_activation = activated.has_value();
            return;
        }
    }

    // The copy is taken after any activation, so the night row is requested with the calibration
    // id and fingerprint of the base now in force, both from the same moment.
    CameraState snapshot;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        const auto it = state->cameras.find(camera_id);
        if (it == state->cameras.end()) return;
        CameraState& camera = it->second;
        if (!camera.cam_cfg.autoRecalibrationEnabled) {
            camera.eligible = false;
            return;
        }
        if (camera.status.night_key == key) {
            const std::string& current = camera.status.state;
            // A night that is already collecting must not go through the opening below again: that
            // would raise the token and make Submit refuse the reservations still held.
            if (current == kNightCollecting) {
                camera.eligible = BackendSupportsFixedScaleLocked();
                return;
            }
            // This night already reached its outcome: it is not opened again.
            if (current == kNightPending || current == kNightFinalizing ||
                current == kNightFinalizedNoUpdate || current == kNightActivated) {
                camera.eligible = false;
                return;
            }
        }
        snapshot = camera;
    }

    // This runs without the state mutex. If it throws, the exception reaches Tick, which ends the
    // tick for the remaining cameras too.
    const CameraAutoCalibrationNight row =
        repository.GetOrCreateNight(camera_id, key, snapshot.base_snapshot.calibration_id,
                                    snapshot.base_snapshot.root_fingerprint, solver_entry.type,
                                    static_cast<int>(solver_entry.api.api_minor), now);

    if (row.state != kNightCollecting) {
        // A row of this night that is no longer collecting (closed in an
        // earlier run, or suspended) is the night's settled outcome: the
        // camera sits the night out instead of reopening it on every tick.
        std::lock_guard<std::mutex> lock(state->mutex);
        const auto it = state->cameras.find(camera_id);
        if (it == state->cameras.end()) return;
        CameraState& camera = it->second;
        TakeOverNightRow(camera, row);
        // With this key set, later ticks of the night return at the suspension test and do not ask
        // the repository again.
        camera.suspended_night_key = row.night_key;
        camera.eligible = false;
        camera.finalize_requested = false;
        camera.closed = false;
        return;
    }

    if (backend && backend->SupportsFixedScalePointing()) {
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            const auto it = state->cameras.find(camera_id);
            if (it == state->cameras.end()) return;
            CameraState& camera = it->second;
            // Reservations from before the opening no longer match: one issued under token 7 is
            // refused by Submit once the camera is at 8.
            ++camera.token;
            if (camera.eligibility) {
                // Items queued earlier share this object, so its generation moves on before the
                // flags are cleared for the new night. Their stored generation then differs from
                // the current one.
                ++camera.eligibility->generation;
                camera.eligibility->shutdown = false;
                camera.eligibility->closed = false;
                camera.eligibility->deadline = EligibilityState::kNoDeadline;
            }
            // A suspension that belongs to another night has no meaning once this one is open.
            if (camera.suspended_night_key != row.night_key) camera.suspended_night_key.clear();
            TakeOverNightRow(camera, row);
            camera.eligible = row.state == kNightCollecting;
            camera.finalize_requested = false;
            camera.closed = false;
        }
        LogTransition(camera_id, "night_started");
        return;
    }

    // Only code 0 counts as closed. The starting value and the handler both use 5, so a call that
    // throws is treated like any other failure.
    int code = 5;
    // The exception is caught here because Tick would otherwise swallow it, leaving this camera's
    // state unset and skipping the cameras after it.
    try {
        code = repository.FinalizeWithoutUpdateDetailed(row.id, "unsupported_solver", now).code;
    } catch (...) {
        code = 5;
    }
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        const auto it = state->cameras.find(camera_id);
        if (it == state->cameras.end()) return;
        CameraState& camera = it->second;
        camera.night_id = row.id;
        // Recording the key lets the next tick recognise the night as finalized and return before
        // it asks for the row again.
        camera.status.night_key = row.night_key;
        if (code == 0) {
            camera.status.state = kNightFinalizedNoUpdate;
            camera.status.final_reason = "unsupported_solver";
        } else {
            EnterRecoveryRequiredLocked(camera_id, camera);
        }
        camera.eligible = false;
    }
    LogTransition(camera_id, "unsupported_solver");
}

// Checks in three steps that the pending calibration descends from the current base: the runtime's
// own values, the stored pending row, and both calibrations loaded afresh. Nothing is changed
// here; cancelling is left to TickNight. The state mutex must not be held by the caller.
bool EventRecalibrationService::Impl::ValidatePendingLineage(int camera_id,
                                                             const std::string& root_fingerprint,
                                                             std::string* error) {
    constexpr const char* kInvalid = "pending_lineage_invalid";
    CameraState runtime;
    bool supported = false;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        const auto it = state->cameras.find(camera_id);
        if (it == state->cameras.end()) {
            SetText(error, "camera_not_found");
            return false;
        }
        runtime = it->second;
        supported = BackendSupportsFixedScaleLocked();
    }
    const CalibrationSnapshot& base = runtime.base_snapshot;
    const int pending_id = runtime.status.pending_calibration_id;
    // The fingerprint was copied under an earlier lock, so this comparison also notices a base
    // that was replaced in the meantime.
    if (!supported || pending_id < 0 || root_fingerprint.empty() ||
        root_fingerprint != base.root_fingerprint) {
        SetText(error, kInvalid);
        return false;
    }

    std::string ignored;
    const std::optional<CameraCalibration> pending =
        repository.LoadCalibration(pending_id, &ignored);
    // The pending row must be a direct child of the base. With base 10, a row whose parent is 10
    // passes, while one whose parent is 9 is refused even if the root fingerprint agrees.
    if (!pending || pending->camera_id != camera_id || pending->auto_generated == 0 ||
        pending->parent_calibration_id != base.calibration_id ||
        pending->root_fingerprint != root_fingerprint ||
        (pending->source_kind != kSourceEventStack &&
         pending->source_kind != kEventRecalibrationSource) ||
        pending->image_width != base.image_width || pending->image_height != base.image_height ||
        pending->image_width != runtime.cam_cfg.width ||
        pending->image_height != runtime.cam_cfg.height) {
        SetText(error, kInvalid);
        return false;
    }

    CamCfg base_config = runtime.cam_cfg;
    // The configuration copy names the calibration to load, and the id test after loading confirms
    // that this one was returned.
    base_config.activeCalibrationId = base.calibration_id;
    CalibrationSnapshot reloaded_base;
    if (!LoadCalibrationSnapshot(repository, base_config, station, &reloaded_base, &ignored) ||
        reloaded_base.calibration_id != base.calibration_id ||
        reloaded_base.root_fingerprint != root_fingerprint) {
        SetText(error, kInvalid);
        return false;
    }
    CamCfg pending_config = runtime.cam_cfg;
    pending_config.activeCalibrationId = pending->id;
    CalibrationSnapshot pending_snapshot;
    // The fixed fields are compared between two freshly loaded solutions, so the result does not
    // depend on the runtime's copy of the base.
    if (!LoadCalibrationSnapshot(repository, pending_config, station, &pending_snapshot,
                                 &ignored) ||
        pending_snapshot.calibration_id != pending->id ||
        pending_snapshot.root_fingerprint != root_fingerprint ||
        !candidate_rows::FixedFieldsEqual(reloaded_base.solution, pending_snapshot.solution)) {
        SetText(error, kInvalid);
        return false;
    }
    SetText(error, "");
    return true;
}

// Loads the camera, the snapshot and the calibration ids before changing anything, so a failed
// load leaves the store and the runtime as they were. Without a suspended night key an existing
// camera keeps its night and state; with one its night is reset. The caller must not hold the
// state mutex.
bool EventRecalibrationService::Impl::ReconcilePublished(
    int camera_id, std::string* error, std::optional<std::string> suspended_night_key) {
    std::string load_error;
    std::optional<CamCfg> config = repository.LoadCamera(camera_id, &load_error);
    if (!config) {
        SetText(error, load_error);
        return false;
    }
    CalibrationSnapshot snapshot;
    if (!LoadCalibrationSnapshot(repository, *config, station, &snapshot, &load_error)) {
        SetText(error, load_error);
        return false;
    }
    const std::optional<CameraCalibrationState> ids =
        repository.LoadCalibrationState(camera_id, &load_error);
    if (!ids) {
        SetText(error, load_error);
        return false;
    }

    bool activated = false;
    // The hook is optional. If it is unset, returns false or throws, the store is seeded with the
    // snapshot instead, so a failing hook does not stop the reload.
    try {
        activated =
            deps.activate_calibration && deps.activate_calibration(calibration_store, snapshot);
    } catch (...) {
        activated = false;
    }
    if (!activated) calibration_store.Seed(snapshot);

    {
        std::lock_guard<std::mutex> lock(state->mutex);
        const auto it = state->cameras.find(camera_id);
        // An entry that is disabled and has no calibration is rebuilt from scratch. One that is
        // disabled but has base calibration 4 is kept, together with its disabled state.
        const bool keep_entry = it != state->cameras.end() &&
                                !(it->second.status.state == recalibration_state::kDisabled &&
                                  it->second.base_snapshot.calibration_id < 0);
        if (keep_entry) {
            CameraState& camera = it->second;
            camera.cam_cfg = *config;
            // A size missing from the configuration comes from the calibration: width 0 with a
            // 1920 pixel snapshot becomes 1920. Left at 0, it would fail the size comparison in
            // TryReserve.
            if (camera.cam_cfg.width <= 0) camera.cam_cfg.width = snapshot.image_width;
            if (camera.cam_cfg.height <= 0) camera.cam_cfg.height = snapshot.image_height;
            camera.base_snapshot = snapshot;
            camera.status.active_calibration_id = ids->active_calibration_id;
            camera.status.previous_calibration_id = ids->previous_calibration_id;
            camera.status.pending_calibration_id = ids->pending_calibration_id;
            camera.status.base_calibration_id = snapshot.calibration_id;
            // Publishing never grants eligibility; TickNight does that when it finds or opens a
            // collecting night.
            camera.eligible = false;
            if (suspended_night_key) {
                camera.status.state = recalibration_state::kIdle;
                camera.status.final_reason.clear();
                // Without a valid night id TryReserve refuses, and Submit rejects reservations
                // that carry the former id.
                camera.night_id = -1;
                camera.suspended_night_key = *suspended_night_key;
                camera.finalize_requested = false;
                camera.closed = false;
            }
        } else {
            CameraState fresh;
            InitializeFreshRuntime(fresh, *config, snapshot, *ids, solver_entry.type);
            if (suspended_night_key) fresh.suspended_night_key = *suspended_night_key;
            InstallFreshRuntimeLocked(std::move(fresh));
        }
    }
    SetText(error, "");
    return true;
}

// Fills everything that comes from the stored data. Generation, token and eligibility are left to
// InstallFreshRuntimeLocked, so the result is not ready for use before that call.
void EventRecalibrationService::Impl::InitializeFreshRuntime(CameraState& out, CamCfg config,
                                                             CalibrationSnapshot snapshot,
                                                             const CameraCalibrationState& ids,
                                                             const std::string& solver) {
    out = CameraState();
    out.cam_cfg = std::move(config);
    out.base_snapshot = std::move(snapshot);
    // The parameters have been moved from by now, so the sizes are read from the new owner.
    if (out.cam_cfg.width <= 0) out.cam_cfg.width = out.base_snapshot.image_width;
    if (out.cam_cfg.height <= 0) out.cam_cfg.height = out.base_snapshot.image_height;
    out.status.camera_id = out.cam_cfg.id;
    out.status.state = recalibration_state::kIdle;
    out.status.solver_type = solver;
    out.status.active_calibration_id = ids.active_calibration_id;
    out.status.previous_calibration_id = ids.previous_calibration_id;
    out.status.pending_calibration_id = ids.pending_calibration_id;
    out.status.base_calibration_id = out.base_snapshot.calibration_id;
}

// The caller must hold the state mutex, as the token counter and the camera map are changed here.
// An existing entry with the same id is replaced as a whole.
void EventRecalibrationService::Impl::InstallFreshRuntimeLocked(CameraState runtime) {
    runtime.generation = state->generation;
    runtime.token = ++state->token_counter;
    // A new object is made instead of reusing the old one; items queued for a replaced entry keep
    // the object they were given.
    runtime.eligibility = std::make_shared<EligibilityState>();
    runtime.eligibility->generation = runtime.token;
    // The id is read first because the runtime is moved from in the next statement.
    const int camera_id = runtime.cam_cfg.id;
    state->cameras.insert_or_assign(camera_id, std::move(runtime));
    state->cv.notify_all();
}
