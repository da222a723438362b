// The event recalibration service by day: closing a camera's night at
// daybreak, and the worker's finalization that selects one consistent
// candidate of the night and promotes it to the pending calibration, or ends
// the night without an update.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "event_recalibration_service_impl.h"
#include "recalibration/candidate_rows.h"
#include "recalibration/event_recalibration_repository.h"
#include "recalibration/night_selection.h"

namespace {

using CameraState = EventRecalibrationService::ReservationState::CameraState;
using WorkItem = EventRecalibrationService::ReservationState::WorkItem;

// The grace period in which late results of a closing night still count.
constexpr std::int64_t kFinalizeGraceNs = 5'000'000'000;
// More qualified candidates than this end the night without a selection;
// one more row is read only to detect the excess.
constexpr std::size_t kMaxSelectionCandidates = 4096;

// A candidate row as the night selection sees it. The metrics the row does
// not keep are rebuilt so that they pass the selection's consistency check:
// matches not below inliers, and the cell figures summing to the totals.
SelectionCandidate ToSelectionCandidate(const CameraAutoCalibrationCandidate& row) {
    // Throws when the stored solution is not valid JSON or has no root fingerprint; Finalize
    // catches this for each row and leaves the row out.
    SelectionCandidate candidate;
    candidate.candidate_id = row.id;
    candidate.event_id = row.event_id;
    candidate.event_time = row.event_time;
    candidate.image_width = row.image_width;
    candidate.image_height = row.image_height;
    const nlohmann::json document = nlohmann::json::parse(row.solution_json);
    candidate.root_fingerprint = document.at("root_fingerprint").get<std::string>();
    candidate.solution = candidate_rows::ParseSolution(row.solution_json);

    CandidateMetrics& metrics = candidate.metrics;
    // Each total is raised to at least the figures below it. A row with 40 detected, 18 matched
    // and 20 inlier stars becomes 40, 20 and 20; one with 0, 8 and 10 becomes 10, 10 and 10.
    metrics.detectable_star_count =
        std::max({row.detected_star_count, row.match_count, row.inlier_count});
    metrics.match_count = std::max(row.match_count, row.inlier_count);
    metrics.inlier_count = row.inlier_count;
    metrics.grid_cell_count = row.grid_cell_count;
    metrics.inlier_ratio = row.inlier_ratio;
    metrics.train_rms_px = row.train_rms_px;
    metrics.base_validation_rms_px = row.base_validation_rms_px;
    metrics.validation_rms_px = row.validation_rms_px;
    metrics.validation_p90_px = row.validation_p90_px;
    metrics.validation_max_px = row.validation_max_px;
    metrics.center_shift_px = row.center_shift_px;
    metrics.edge_shift_px = row.edge_shift_px;
    metrics.rank_score = row.rank_score;
    // The whole total goes into cell 0, since the row does not say how it was spread. With 40
    // detectable and 20 matched stars that cell gets a ratio of 0.5. The true number of occupied
    // cells survives only in grid_cell_count.
    metrics.cell_detectable[0] = metrics.detectable_star_count;
    metrics.cell_matched[0] = metrics.match_count;
    metrics.cell_match_ratio[0] =
        metrics.detectable_star_count == 0
            ? 0.0
            : static_cast<double>(metrics.match_count) / metrics.detectable_star_count;
    return candidate;
}

// Finalization's closing write: a night that cannot be closed leaves the
// camera in recovery.
int FinalizeWithoutUpdateCode(EventRecalibrationRepository& repository, int night_id,
                              const std::string& reason, double ended_at) {
    // Turns an exception into a nonzero code, so callers have one test: 0 means the night is
    // closed, anything else sends the camera to recovery.
    try {
        return repository.FinalizeWithoutUpdateDetailed(night_id, reason, ended_at).code;
    } catch (...) {
        return 5;
    }
}

}  // namespace

// Takes a camera at most one step per call. A collecting night is marked as finalizing and given
// its grace period; a later call, once the deadline has passed, closes it for good. In other
// states it only wakes the worker. The repository write happens without the state lock, so
// everything read before it is checked again afterwards.
void EventRecalibrationService::Impl::TickDay(int camera_id, double now) {
    std::int32_t night_id = -1;
    std::int32_t drops = 0;
    std::shared_ptr<EligibilityState> runtime_eligibility;
    std::vector<WorkItem> taken;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        const auto it = state->cameras.find(camera_id);
        if (it == state->cameras.end()) return;
        CameraState& camera = it->second;
        const std::string& current = camera.status.state;
        if (current == kNightCollecting) {
            camera.eligible = false;
            night_id = camera.night_id;
            // Remembers how many drops this write reports, because more may be added while the
            // lock is free.
            drops = camera.pending_drops;
            runtime_eligibility = camera.eligibility;
            // Takes the waiting items out of the queue, so that none of them is started while the
            // night is being marked.
            RemoveQueuedItemsLocked(camera_id, &taken);
            state->cv.notify_one();
        } else if (current == kNightFinalizing && !camera.closed &&
                   SteadyNowNs() >= camera.finalize_deadline) {
            // The grace period is over. Setting closed makes this branch run once per night, and
            // the raised token outdates a finalization that began before.
            camera.closed = true;
            // Results that were reserved but never arrived are given up; Finalize would otherwise
            // wait for them without end.
            camera.reserved = 0;
            ++camera.token;
            if (camera.eligibility) {
                camera.eligibility->closed = true;
                ++camera.eligibility->generation;
            }
            camera.finalize_requested = true;
            state->cv.notify_one();
            return;
        } else {
            if (current == recalibration_state::kDisabled) camera.eligible = false;
            state->cv.notify_one();
            return;
        }
    }

    // Starts as a failure, so a hook that throws is handled like a failed write and the repository
    // is not called.
    int code = 1;
    bool hook_failed = false;
    if (deps.day_tick_hook) {
        try {
            deps.day_tick_hook();
        } catch (...) {
            hook_failed = true;
        }
    }
    if (!hook_failed) code = repository.MarkNightFinalizingDetailed(night_id, now, drops).code;

    // Items taken out above are still counted in `queued` of the runtime that
    // queued them; every path that drops them must take them off that figure.
    const auto drop_taken = [&](CameraState& camera) {
        // The same eligibility object means the same runtime. If the camera was discarded and set
        // up again in the meantime, its new count never included these items and must not be
        // lowered.
        if (camera.eligibility == runtime_eligibility && !taken.empty()) {
            // With 5 queued and 3 taken, 2 remain; the lower bound keeps the figure from going
            // negative.
            camera.queued = static_cast<std::int32_t>(
                std::max<std::int64_t>(0, camera.queued - static_cast<std::int64_t>(taken.size())));
            camera.status.queued = camera.queued;
        }
        taken.clear();
    };

    if (code != 0) {
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            const auto it = state->cameras.find(camera_id);
            if (it == state->cameras.end()) return;
            CameraState& camera = it->second;
            drop_taken(camera);
            // Only the night whose write failed goes to recovery; one that has moved on during the
            // write is left alone.
            if (camera.night_id == night_id && camera.status.state == kNightCollecting) {
                EnterRecoveryRequiredLocked(camera_id, camera);
                state->cv.notify_all();
            }
        }
        LogTransition(camera_id, "finalization_persistence_failed");
        return;
    }

    {
        std::lock_guard<std::mutex> lock(state->mutex);
        const auto it = state->cameras.find(camera_id);
        if (it == state->cameras.end()) return;
        CameraState& camera = it->second;
        // The camera changed while the lock was free, so the transition no longer applies and the
        // items taken out are dropped.
        if (camera.night_id != night_id || camera.status.state != kNightCollecting) {
            drop_taken(camera);
            return;
        }
        camera.status.state = kNightFinalizing;
        // Removes only the drops just stored. With 3 reported and 2 more added during the write, 5
        // less 3 leaves 2 still to be reported.
        camera.pending_drops = std::max(0, camera.pending_drops - drops);
        // Measured on the steady clock, so a change of the system time neither shortens nor
        // lengthens the grace period.
        camera.finalize_deadline = SteadyNowNs() + kFinalizeGraceNs;
        if (camera.eligibility) {
            // Reopens the shared eligibility until the deadline, so that results already on their
            // way can still come in.
            camera.eligibility->closed = false;
            camera.eligibility->deadline =
                static_cast<std::uint64_t>(std::max<std::int64_t>(camera.finalize_deadline, 0));
        }
        camera.ended_at = now;
        // Asks for finalization right away, although Finalize returns without effect as long as
        // reserved, queued or running work remains.
        camera.finalize_requested = true;
        camera.closed = false;
        for (WorkItem& item : taken) {
            // The items go back to the queue with their outcome already set. They were never taken
            // off the queued count, so the count still fits, and Finalize waits until they have
            // been worked off.
            item.preset_reason = CandidateRejectReason::FinalizationTimeout;
            state->queue.push_back(std::move(item));
        }
        taken.clear();
        state->cv.notify_all();
    }
    LogTransition(camera_id, "finalization_started");
}

// Tells whether the runtime is still the one the snapshot was copied from; the caller must hold
// the state lock. Cancel, rollback, discard and the closing of the grace period all raise the
// token, so any of them makes a running finalization stale. The base calibration is compared as
// well, because the selection is valid only against it.
bool EventRecalibrationService::Impl::FinalizeTokenMatchesLocked(
    int camera_id, const CameraState& snapshot) const {
    if (!state->running || state->stopping) return false;
    const auto it = state->cameras.find(camera_id);
    if (it == state->cameras.end()) return false;
    const CameraState& live = it->second;
    return state->generation == live.generation && live.generation == snapshot.generation &&
           live.token == snapshot.token && live.night_id == snapshot.night_id &&
           live.status.night_key == snapshot.status.night_key &&
           live.status.state == kNightFinalizing && live.running == 0 &&
           live.base_snapshot.calibration_id == snapshot.base_snapshot.calibration_id &&
           live.base_snapshot.root_fingerprint == snapshot.base_snapshot.root_fingerprint;
}

// Copies the camera under the lock, loads and selects without any lock, then takes the lifecycle
// lock and commits only if the token still matches. The night ends with a pending calibration,
// without an update, or with the camera in recovery; a stale finalization returns and leaves the
// camera to whoever changed it.
void EventRecalibrationService::Impl::Finalize(int camera_id) {
    CameraState snapshot;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        const auto it = state->cameras.find(camera_id);
        if (it == state->cameras.end()) return;
        const CameraState& camera = it->second;
        // All late work must be finished first, or its candidates would be missing from the
        // selection.
        if (camera.status.state != kNightFinalizing || camera.reserved != 0 || camera.queued != 0 ||
            camera.running != 0) {
            return;
        }
        // A full copy, because the entry can change or be erased as soon as the lock is released.
        snapshot = camera;
    }
    const int night_id = snapshot.night_id;

    // The commit: under the lifecycle lock, and only while the runtime is
    // still the one finalization started from.
    const auto token_matches = [&] {
        // Takes the state lock itself, so it must not be called while that lock is held.
        std::lock_guard<std::mutex> lock(state->mutex);
        return FinalizeTokenMatchesLocked(camera_id, snapshot);
    };
    // Works on whatever runtime the camera has now and does not compare the token; a caller that
    // needs more has to check inside its change.
    const auto with_live_camera = [&](auto&& change) {
        std::lock_guard<std::mutex> lock(state->mutex);
        const auto it = state->cameras.find(camera_id);
        if (it != state->cameras.end()) change(it->second);
    };

    try {
        const std::vector<CameraAutoCalibrationCandidate> rows =
            repository.LoadQualifiedCandidates(night_id, kMaxSelectionCandidates + 1);
        // 4096 rows still go on to the selection, 4097 end the night.
        if (rows.size() > kMaxSelectionCandidates) {
            std::lock_guard<std::mutex> lifecycle(lifecycle_mutex);
            if (!token_matches()) return;
            const int code = FinalizeWithoutUpdateCode(
                repository, night_id, "candidate_limit_exceeded", snapshot.ended_at);
            std::lock_guard<std::mutex> lock(state->mutex);
            // Checked a second time because the state lock was free during the write. With a
            // match, the lookup by at below cannot fail, as the lock is still held.
            if (!FinalizeTokenMatchesLocked(camera_id, snapshot)) return;
            CameraState& camera = state->cameras.at(camera_id);
            if (code == 0) {
                camera.status.state = kNightFinalizedNoUpdate;
                camera.status.final_reason = "candidate_limit_exceeded";
            } else {
                EnterRecoveryRequiredLocked(camera_id, camera);
            }
            return;
        }

        std::vector<SelectionCandidate> candidates;
        candidates.reserve(rows.size());
        for (const CameraAutoCalibrationCandidate& row : rows) {
            try {
                candidates.push_back(ToSelectionCandidate(row));
            } catch (const std::exception&) {
                // A row whose solution cannot be read takes no part.
            }
        }
        // Uses the base calibration and settings of the snapshot, so a configuration change in the
        // meantime cannot mix two sets of limits in one selection.
        const CandidateSelectionResult selection =
            SelectConsistentCandidate(candidates, snapshot.base_snapshot, station,
                                      EventRecalibrationConfigOf(snapshot.cam_cfg));

        // Runs with no lock held and before the token check, so a change made to the camera at
        // this point is still noticed.
        if (deps.before_finalize_commit_hook) deps.before_finalize_commit_hook();

        // A unique_lock, since it is released early on the paths that go on to logging or to the
        // report.
        std::unique_lock<std::mutex> lifecycle(lifecycle_mutex);
        if (!token_matches()) return;

        if (selection.selected_candidate_id < 0) {
            const std::string reason =
                selection.reason.empty() ? "insufficient_candidates" : selection.reason;
            const int code =
                FinalizeWithoutUpdateCode(repository, night_id, reason, snapshot.ended_at);
            with_live_camera([&](CameraState& camera) {
                // Here the same night, still finalizing, is enough: a token raised during the
                // write does not keep the stored end from being shown in the status.
                if (camera.night_id != snapshot.night_id ||
                    camera.status.state != kNightFinalizing) {
                    return;
                }
                if (code == 0) {
                    camera.status.state = kNightFinalizedNoUpdate;
                    camera.status.final_reason = reason;
                    camera.eligible = false;
                } else {
                    EnterRecoveryRequiredLocked(camera_id, camera);
                }
            });
            lifecycle.unlock();
            LogTransition(camera_id, code == 0 ? "finalized_without_update"
                                               : "finalization_persistence_failed");
            return;
        }

        const auto selected =
            std::find_if(rows.begin(), rows.end(), [&](const CameraAutoCalibrationCandidate& row) {
                return row.id == selection.selected_candidate_id;
            });
        // Ends in the handler below, which closes the night without an update.
        if (selected == rows.end()) throw std::runtime_error("selected candidate disappeared");
        const CameraAutoCalibrationCandidate selected_row = *selected;
        const std::string root_fingerprint = snapshot.base_snapshot.root_fingerprint;
        // Hands over the base calibration's id and fingerprint together with the candidate, so the
        // repository knows what the selection was made against.
        const PromotionResult promotion = repository.PromoteCandidateToPendingDetailed(
            night_id, selection.selected_candidate_id, snapshot.base_snapshot.calibration_id,
            root_fingerprint, selection.cluster_ids);

        // Success is judged by the new calibration's id, not by the code.
        if (promotion.calibration_id >= 0) {
            bool committed = false;
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                // If the camera changed during the promotion, its status is left alone, and
                // neither the log entry nor the report follows.
                if (FinalizeTokenMatchesLocked(camera_id, snapshot)) {
                    CameraState& camera = state->cameras.at(camera_id);
                    camera.status.state = kNightPending;
                    camera.status.pending_calibration_id = promotion.calibration_id;
                    camera.status.selected_candidate_id = selection.selected_candidate_id;
                    // Texts left from an earlier outcome must not appear beside the new pending
                    // calibration.
                    camera.status.final_reason.clear();
                    camera.status.report_status.clear();
                    camera.eligible = false;
                    committed = true;
                }
            }
            // Released before the report is generated, so that a cancel or rollback does not have
            // to wait for it.
            lifecycle.unlock();
            if (!committed) return;
            LogTransition(camera_id, "candidate_pending");
            GenerateSelectedReportBestEffort(snapshot.status.camera_id, night_id, selected_row,
                                             root_fingerprint);
            return;
        }

        const std::string reason = promotion.reason.empty() ? "promotion_failed" : promotion.reason;
        bool closed = false;
        // With code 5 no closing write is tried; closed stays false and the camera goes to
        // recovery. Other refusals end the night with the reason of the promotion.
        if (promotion.code != 5) {
            closed =
                FinalizeWithoutUpdateCode(repository, night_id, reason, snapshot.ended_at) == 0;
        }
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (FinalizeTokenMatchesLocked(camera_id, snapshot)) {
                CameraState& camera = state->cameras.at(camera_id);
                if (closed) {
                    camera.status.state = kNightFinalizedNoUpdate;
                    camera.status.final_reason = reason;
                } else {
                    EnterRecoveryRequiredLocked(camera_id, camera);
                }
            }
        }
        lifecycle.unlock();
        LogTransition(camera_id, closed ? "promotion_rejected" : "finalization_persistence_failed");
    } catch (...) {
        // Whatever broke the finalization, the night must not stay open for
        // ever: it ends without an update, or the camera waits for recovery.
        std::unique_lock<std::mutex> lifecycle(lifecycle_mutex, std::defer_lock);
        try {
            // Leaving the try block has already released the lock if it was held there, so it can
            // be taken again here. Locking may throw, and then nothing is changed.
            lifecycle.lock();
        } catch (...) {
            return;
        }
        // If the camera has moved on, the failure belongs to a finalization that no longer counts,
        // and the newer state must not be overwritten.
        if (!token_matches()) return;
        const int code = FinalizeWithoutUpdateCode(repository, night_id, "persistence_failed",
                                                   snapshot.ended_at);
        with_live_camera([&](CameraState& camera) {
            if (code == 0) {
                camera.status.state = kNightFinalizedNoUpdate;
                camera.status.final_reason = "persistence_failed";
            } else {
                EnterRecoveryRequiredLocked(camera_id, camera);
            }
        });
    }
}
