// The transitions that start, adopt, move and end a camera's calibration
// lineage: manual and existing roots, activation of the pending calibration,
// its cancellation, rollback to the previous one, and invalidation.

#include <chrono>
#include <cmath>

#include "event_recalibration_repository.h"
#include "repository_steps.h"

using namespace tw::orm;
using namespace tw::repository;
using Night = CameraAutoCalibrationNight;
using State = CameraCalibrationState;

namespace {

// duration_cast drops the fraction, so a clock at 1700000000.9 gives 1700000000.0. SaveManualRoot
// uses the value as the end time of the nights it closes.
double WholeUnixSecondsNow() {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// The camera's state row when it has a pending calibration; otherwise
// empty, with the reason.
std::optional<State> StateWithPending(Storage& storage, int camera_id, std::string& reason) {
    std::optional<State> state = storage.get_optional<State>(camera_id);
    if (!state) {
        reason = "calibration_state_not_found";
    } else if (state->pending_calibration_id < 0) {
        // A negative id stands for "none". The row is dropped here as well, so callers need a
        // single test on the returned optional and find the exact cause in reason.
        reason = "no_pending_calibration";
        state.reset();
    }
    return state;
}

// The one night whose promotion made the camera's pending calibration;
// empty unless there is exactly one.
std::optional<Night> PendingNight(Storage& storage, int camera_id, int pending_calibration_id) {
    // Camera, state and promoted id must all match. Promotion writes the state and the promoted id
    // together on the night, which is what makes this lookup work for a calibration it created.
    std::vector<Night> nights = storage.get_all<Night>(
        where(c(&Night::camera_id) == camera_id && c(&Night::state) == std::string(kNightPending) &&
              c(&Night::promoted_calibration_id) == pending_calibration_id));
    // No match and several matches are treated alike. With two nights claiming one calibration it
    // would be unclear which of them to close, so ActivatePending and CancelPending then stop with
    // pending_night_not_found.
    if (nights.size() != 1) return std::nullopt;
    return nights.front();
}

// The camera row's calibration summary as a camera without a lineage has it.
void ClearCalibrationSummary(CamCfg& camera) {
    // Changes only the object in memory; the caller has to write it to the database. The id
    // becomes -1 because 0 counts as a real id in the ">= 0" tests of this code.
    camera.calibEnabled = false;
    camera.activeCalibrationId = -1;
    camera.calibModel.clear();
    camera.calibRmsPx = 0.0;
    camera.calibCenterRa = 0.0;
    camera.calibCenterDec = 0.0;
    camera.calibRollDeg = 0.0;
    camera.calibScaleX = 0.0;
    camera.calibScaleY = 0.0;
    // Only the two flags are reset; whatever else the embedded calibration holds is left in place.
    camera.embeddedCalibration.valid = false;
    camera.embeddedCalibration.solved = false;
}

}  // namespace

// Stores a solution as the start of a new lineage, or keeps an import that is already active. row
// and snapshot are taken by value because the transition fills in their id and fingerprint. The
// caller's camera and *out are written only after the transition has committed, so a failed save
// leaves both as they were.
bool EventRecalibrationRepository::SaveManualRoot(
    CamCfg& camera, CameraCalibration row, CalibrationSnapshot snapshot,
    const std::vector<CameraCalibrationStar>& stars,
    const std::vector<CameraCalibrationMatch>& matches, CalibrationSnapshot* out,
    std::string* error) {
    if (error) error->clear();
    // The camera, the row and the snapshot must name the same camera, and the image size must be
    // positive. out is required, while error may be null.
    if (!out || camera.id < 0 || row.camera_id != camera.id || snapshot.camera_id != camera.id ||
        snapshot.image_width <= 0 || snapshot.image_height <= 0) {
        if (error) *error = "invalid_manual_calibration";
        return false;
    }
    Storage& storage = db.storage;
    CalibrationSnapshot saved;
    bool reused = false;
    const bool committed = RunPlainTransition(
        storage, db_mutex, error, "manual_calibration_save_failed", nullptr,
        [&](std::string& reason) {
            const std::optional<CamCfg> camera_row = storage.get_optional<CamCfg>(camera.id);
            if (!camera_row) {
                reason = "camera_not_found";
                return false;
            }
            const std::optional<State> state = storage.get_optional<State>(camera.id);

            if (row.source_kind == kSourceConfigImport) {
                // An import that is already the camera's active root is kept:
                // importing the same configuration again writes nothing.
                const int active = state && state->active_calibration_id >= 0
                                       ? state->active_calibration_id
                                       : camera_row->activeCalibrationId;
                // The state row's active id wins, and the camera row's id is the fallback when
                // there is no state or its id is negative. For example, a state with -1 and a
                // camera row with 7 looks up calibration 7; if both are negative there is no
                // lookup and the import is saved as a new root.
                const std::optional<CameraCalibration> existing =
                    active >= 0 ? storage.get_optional<CameraCalibration>(active) : std::nullopt;
                // The id alone is not enough: the row found must belong to this camera and must
                // itself be an import. An import over an active manual or automatic calibration
                // therefore goes on to create a new root.
                if (existing && existing->camera_id == camera.id &&
                    existing->source_kind == kSourceConfigImport) {
                    // From here row holds the stored numbers, so the camera summary filled in
                    // after the commit comes from the database and not from the values passed in.
                    // The stars and matches given by the caller are not used on this path.
                    row = *existing;
                    snapshot.calibration_id = existing->id;
                    snapshot.root_fingerprint = existing->root_fingerprint;
                    saved = snapshot;
                    reused = true;
                    return true;
                }
            }

            const std::string now = CurrentTimestamp(storage);
            // The id, creation time and fingerprint passed in are discarded. The fingerprint has
            // to stay empty for the first insert because it depends on the id that this insert
            // returns.
            row.id = -1;
            row.created_at = now;
            row.root_fingerprint.clear();
            const int calibration_id = storage.insert(row);
            // The fingerprint covers the new id, so two saves of one solution
            // start two lineages.
            snapshot.calibration_id = calibration_id;
            snapshot.root_fingerprint = BuildRootCalibrationFingerprint(snapshot);
            // A root without a fingerprint would be of no use later: promotion and ActivatePending
            // both refuse an empty one.
            if (snapshot.root_fingerprint.empty()) {
                reason = "invalid_manual_calibration";
                return false;
            }
            // The update needs the new id to reach the row just inserted. This second write adds
            // the fingerprint that could not be known at the insert.
            row.id = calibration_id;
            row.root_fingerprint = snapshot.root_fingerprint;
            storage.update(row);
            // The loop works on copies, as the caller's lists are const. Only the row id and the
            // calibration id are replaced; the observation ids stay, so the matches stored next
            // still refer to these stars.
            for (CameraCalibrationStar star : stars) {
                star.id = -1;
                star.calibration_id = calibration_id;
                storage.insert(star);
            }
            for (CameraCalibrationMatch match : matches) {
                match.id = -1;
                match.calibration_id = calibration_id;
                storage.insert(match);
            }

            // A new root is a new incarnation: the old one's nights end and
            // its previous and pending calibrations go with its state row, so
            // no rollback reaches behind a manual calibration.
            if (state) {
                // The incarnation id comes from the old state row, and it selects the nights to
                // close. It must therefore be the old id that is passed here, not the new one
                // created for the fresh row below.
                FinalizeOpenNightsForIncarnation(storage, camera.id, state->incarnation_id,
                                                 "manual_calibration_saved", WholeUnixSecondsNow());
                storage.remove<State>(camera.id);
            }
            State fresh;
            fresh.camera_id = camera.id;
            fresh.active_calibration_id = calibration_id;
            fresh.previous_calibration_id = -1;
            fresh.pending_calibration_id = -1;
            fresh.root_fingerprint = snapshot.root_fingerprint;
            // The new id separates nights of this lineage from those of the one just ended, even
            // though the camera id is the same.
            fresh.incarnation_id = NewCameraIncarnationId();
            fresh.updated_at = now;
            // An insert that meets an existing key is ignored instead of failing, so its success
            // alone does not prove that this row was stored. The row is read back below for that
            // reason.
            storage.insert_or_ignore(
                fresh,
                columns(&State::camera_id, &State::active_calibration_id,
                        &State::previous_calibration_id, &State::pending_calibration_id,
                        &State::root_fingerprint, &State::incarnation_id, &State::updated_at));
            std::optional<State> stored = storage.get_optional<State>(camera.id);
            if (!stored) {
                reason = "calibration_state_insert_failed";
                return false;
            }
            // Written again on the row read back, so that it names this root whichever insert put
            // it there.
            stored->active_calibration_id = calibration_id;
            stored->previous_calibration_id = -1;
            stored->root_fingerprint = snapshot.root_fingerprint;
            stored->updated_at = now;
            storage.update(*stored);
            // Runs after row has received its id and fingerprint, so the camera row is brought in
            // line with the complete calibration.
            SynchronizeCamera(storage, camera.id, row);
            saved = snapshot;
            return true;
        });
    if (!committed) return false;

    // calibModel stays as the caller set it.
    camera.calibEnabled = true;
    // row was changed inside the transition: it carries the new id after a save, or the stored id
    // when an import was reused.
    camera.activeCalibrationId = row.id;
    camera.calibRmsPx = row.rms_px;
    camera.calibCenterRa = row.center_ra;
    camera.calibCenterDec = row.center_dec;
    camera.calibRollDeg = row.roll_deg;
    camera.calibScaleX = row.scale_x;
    camera.calibScaleY = row.scale_y;
    *out = saved;
    // Only the reuse path can get here with an empty fingerprint, since a new root without one was
    // refused before the commit.
    if (reused && saved.root_fingerprint.empty()) {
        // Callers rely on the camera and *out being updated even here.
        if (error) *error = "existing_config_import_has_no_root";
        return false;
    }
    return true;
}

// Gives a calibration that is already stored its root fingerprint and makes sure the camera's
// state row carries the same one. Calling it again with the same values succeeds and merely renews
// the state's timestamp, while a different fingerprint is refused.
bool EventRecalibrationRepository::EnsureExistingRoot(CameraCalibration row,
                                                      const std::string& root_fingerprint,
                                                      std::string* error) {
    if (error) error->clear();
    if (row.camera_id < 0 || row.id < 0 || root_fingerprint.empty()) {
        if (error) *error = "invalid_root_lineage";
        return false;
    }
    Storage& storage = db.storage;
    return RunPlainTransition(
        storage, db_mutex, error, "root_lineage_save_failed", nullptr, [&](std::string& reason) {
            const std::optional<CameraCalibration> stored =
                storage.get_optional<CameraCalibration>(row.id);
            if (!stored || stored->camera_id != row.camera_id) {
                reason = "calibration_not_found";
                return false;
            }
            // An empty stored fingerprint may be filled in, but one that is set can never be
            // replaced here, because calibrations promoted from this row have copied it.
            if (!stored->root_fingerprint.empty() && stored->root_fingerprint != root_fingerprint) {
                reason = "root_fingerprint_mismatch";
                return false;
            }
            // An automatic calibration only ever inherits its root.
            if (stored->root_fingerprint.empty() && stored->auto_generated != 0) {
                reason = "automatic_calibration_has_no_root";
                return false;
            }
            row.root_fingerprint = root_fingerprint;
            // The update writes the caller's whole row, not just the fingerprint. The caller must
            // therefore pass a complete row, as its other columns replace the stored ones.
            storage.update(row);

            const std::string now = CurrentTimestamp(storage);
            std::optional<State> state = storage.get_optional<State>(row.camera_id);
            if (!state) {
                // The incarnation keeps its empty default; the next
                // EnsureCalibrationState gives it one.
                State fresh;
                fresh.camera_id = row.camera_id;
                fresh.active_calibration_id = row.id;
                fresh.previous_calibration_id = -1;
                fresh.pending_calibration_id = -1;
                fresh.root_fingerprint = root_fingerprint;
                fresh.updated_at = now;
                storage.insert_or_ignore(
                    fresh, columns(&State::camera_id, &State::active_calibration_id,
                                   &State::previous_calibration_id, &State::pending_calibration_id,
                                   &State::root_fingerprint, &State::updated_at));
                state = storage.get_optional<State>(row.camera_id);
            }
            // The calibration must be the active one. With row 4 given and 9 active in the state,
            // the call is refused, since the state's fingerprint describes the lineage of what is
            // active. An empty fingerprint in the state is accepted and filled in below.
            if (!state || state->active_calibration_id != row.id ||
                (!state->root_fingerprint.empty() && state->root_fingerprint != root_fingerprint)) {
                reason = "calibration_state_changed";
                return false;
            }
            state->root_fingerprint = root_fingerprint;
            state->updated_at = now;
            storage.update(*state);
            return true;
        });
}

// Makes the pending calibration the active one and returns its id, or empty with the reason in
// error. The caller passes the fingerprint it believes the lineage has, so a request based on an
// earlier lineage is refused.
std::optional<int> EventRecalibrationRepository::ActivatePending(
    int camera_id, const std::string& expected_root_fingerprint, std::string* error) {
    Storage& storage = db.storage;
    int activated = -1;
    const bool committed = RunPlainTransition(
        storage, db_mutex, error, "activation_failed", nullptr, [&](std::string& reason) {
            std::optional<State> state = StateWithPending(storage, camera_id, reason);
            if (!state) return false;
            const std::optional<CameraCalibration> pending =
                storage.get_optional<CameraCalibration>(state->pending_calibration_id);
            if (!pending) {
                reason = "pending_calibration_not_found";
                return false;
            }
            // The empty test matters: without it, an empty expectation would match a state and a
            // calibration that both lack a root. Caller, state and pending row must agree on one
            // non-empty fingerprint.
            if (pending->camera_id != camera_id || expected_root_fingerprint.empty() ||
                expected_root_fingerprint != state->root_fingerprint ||
                pending->root_fingerprint != expected_root_fingerprint) {
                reason = "root_fingerprint_mismatch";
                return false;
            }
            // Looked up before the state changes, because the search needs the pending id that is
            // reset to -1 below.
            std::optional<Night> night =
                PendingNight(storage, camera_id, state->pending_calibration_id);
            if (!night) {
                reason = "pending_night_not_found";
                return false;
            }
            // The order of these assignments matters, as the active id must be saved before it is
            // overwritten. With previous 3, active 5 and pending 8 the result is previous 5,
            // active 8 and pending -1; rollback can then reach 5 but no longer 3.
            state->previous_calibration_id = state->active_calibration_id;
            state->active_calibration_id = pending->id;
            state->pending_calibration_id = -1;
            state->updated_at = CurrentTimestamp(storage);
            storage.update(*state);
            SynchronizeCamera(storage, camera_id, *pending);
            night->state = kNightActivated;
            night->final_reason.clear();
            storage.update(*night);
            activated = pending->id;
            return true;
        });
    if (!committed) return std::nullopt;
    return activated;
}

// Drops the pending calibration without touching the active or previous one, so the camera row
// needs no synchronisation here.
bool EventRecalibrationRepository::CancelPending(int camera_id, std::string* error) {
    Storage& storage = db.storage;
    return RunPlainTransition(
        storage, db_mutex, error, "cancel_failed", nullptr, [&](std::string& reason) {
            std::optional<State> state = StateWithPending(storage, camera_id, reason);
            if (!state) return false;
            std::optional<Night> night =
                PendingNight(storage, camera_id, state->pending_calibration_id);
            if (!night) {
                reason = "pending_night_not_found";
                return false;
            }
            // The calibration row, its stars and matches stay for the record.
            state->pending_calibration_id = -1;
            state->updated_at = CurrentTimestamp(storage);
            storage.update(*state);
            // This state is final for promotion, which accepts only a night that is finalizing.
            // The cancelled candidate cannot be promoted again from this night.
            night->state = kNightFinalizedNoUpdate;
            night->final_reason = "pending_cancelled";
            storage.update(*night);
            return true;
        });
}

std::optional<int> EventRecalibrationRepository::RollbackPrevious(int camera_id,
                                                                  std::string* error) {
    Storage& storage = db.storage;
    int activated = -1;
    const bool committed = RunPlainTransition(
        storage, db_mutex, error, "rollback_failed", nullptr, [&](std::string& reason) {
            std::optional<State> state = storage.get_optional<State>(camera_id);
            if (!state) {
                reason = "calibration_state_not_found";
                return false;
            }
            // A pending calibration was fitted on the active one as its base. Rolling back would
            // exchange that base underneath it, so it has to be activated or cancelled first.
            if (state->pending_calibration_id >= 0) {
                reason = "pending_calibration_exists";
                return false;
            }
            // This is also the outcome right after SaveManualRoot stores a new root, as it sets
            // the previous id to -1.
            if (state->previous_calibration_id < 0) {
                reason = "no_previous_calibration";
                return false;
            }
            const std::optional<CameraCalibration> previous =
                storage.get_optional<CameraCalibration>(state->previous_calibration_id);
            if (!previous) {
                reason = "previous_calibration_not_found";
                return false;
            }
            // Rollback stays inside one lineage: the target must belong to this camera and share
            // the root fingerprint of the state, which itself is not changed.
            if (previous->camera_id != camera_id ||
                previous->root_fingerprint != state->root_fingerprint) {
                reason = "root_fingerprint_mismatch";
                return false;
            }
            // A swap: the calibration left is the next rollback's target.
            state->previous_calibration_id = state->active_calibration_id;
            state->active_calibration_id = previous->id;
            state->updated_at = CurrentTimestamp(storage);
            storage.update(*state);
            SynchronizeCamera(storage, camera_id, *previous);
            activated = previous->id;
            return true;
        });
    if (!committed) return std::nullopt;
    return activated;
}

// Ends the camera's lineage and clears its calibration summary. With a replacement, the camera row
// is also overwritten by the new configuration; with null, the existing configuration is kept.
RepositoryOperationResult EventRecalibrationRepository::InvalidateCameraLineage(
    int camera_id, const std::string& reason, double ended_at, const CamCfg* replacement) {
    // The end time comes from the caller and is handed on to the nights, so NaN, infinity, zero
    // and negative values are refused before the database is used.
    if (camera_id < 0 || reason.empty() || !std::isfinite(ended_at) || ended_at <= 0.0)
        return {RepositoryInvalidRequest, "invalid_camera_invalidation"};
    if (replacement && replacement->id != camera_id)
        return {RepositoryInvalidRequest, "replacement_camera_id_mismatch"};
    Storage& storage = db.storage;
    return RunDetailed(
        storage, db_mutex, "camera_invalidation_transaction_rolled_back",
        "camera_invalidation_persistence_failed", [&](RepositoryOperationResult& result) {
            // Without its state row the camera's next EnsureCalibrationState
            // starts a new incarnation; older nights stay as they were.
            if (const std::optional<State> state = storage.get_optional<State>(camera_id)) {
                // Nights are closed while the incarnation id is at hand, then the state row goes.
                // A camera without a state row skips both steps and still has its summary cleared.
                FinalizeOpenNightsForIncarnation(storage, camera_id, state->incarnation_id, reason,
                                                 ended_at);
                storage.remove<State>(camera_id);
            }
            std::optional<CamCfg> camera = storage.get_optional<CamCfg>(camera_id);
            if (replacement) {
                // A replacement needs an existing camera row. Without a replacement, a missing
                // camera is no error and the call still reports RepositoryDone.
                if (!camera) {
                    result = {RepositoryNotFound, "replacement_camera_not_found"};
                    return false;
                }
                // The replacement is const, so a copy is cleared. Calibration values it carries
                // must not reach the camera row, since the lineage they would refer to has just
                // ended.
                CamCfg replaced = *replacement;
                ClearCalibrationSummary(replaced);
                db.UpdateCamera(replaced);
            } else if (camera) {
                ClearCalibrationSummary(*camera);
                storage.update(*camera);
            }
            result = {RepositoryDone, ""};
            return true;
        });
}
