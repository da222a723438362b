// The event recalibration service's worker: its loop over queued events and
// finalizations, the evaluation and storage of one event, the bookkeeping
// helpers shared with the ticks, and the ordered stop.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <utility>

#include "event_recalibration_service_impl.h"
#include "recalibration/candidate_rows.h"
#include "recalibration/event_recalibration_repository.h"

namespace {

using CameraState = EventRecalibrationService::ReservationState::CameraState;
using WorkItem = EventRecalibrationService::ReservationState::WorkItem;

// The subtraction runs in 64 bits and stops at zero, because a stop or a recovery may already have
// reset the count that a late item still wants to lower. With count 0 and by 1 the result stays 0,
// not -1, which would keep the drained tests below from ever matching.
void LowerNotBelowZero(std::int32_t& count, std::int64_t by) {
    count = static_cast<std::int32_t>(std::max<std::int64_t>(0, count - by));
}

// A request alone is not enough: a granted reservation may still turn into an event of this night,
// so the worker waits until reserved, queued and running are all 0.
bool ReadyToFinalize(const CameraState& camera) {
    return camera.finalize_requested && camera.reserved == 0 && camera.queued == 0 &&
           camera.running == 0;
}

// Tests the night's state instead of the request flag. Whoever ends the last item uses it to raise
// finalize_requested, which ReadyToFinalize then needs.
bool DrainedFinalizing(const CameraState& camera) {
    return camera.status.state == kNightFinalizing && camera.reserved == 0 && camera.queued == 0 &&
           camera.running == 0;
}

// Makes the camera's in-flight work give up at its next check: the stop's
// cancellation.
void CancelInFlightLocked(CameraState& camera) {
    // The new token no longer matches the one the running item carries, so Process stores it as
    // ShutdownCancelled while the service is stopping.
    ++camera.token;
    if (camera.eligibility) {
        // Set before closed and generation, because Process reads these without the queue lock: a
        // save refused on either of the later two already finds shutdown true and is recorded as
        // ShutdownCancelled, not as FinalizationTimeout.
        camera.eligibility->shutdown = true;
        camera.eligibility->closed = true;
        ++camera.eligibility->generation;
    }
    camera.closed = true;
}

}  // namespace

void LogStatus(const EventRecalibrationStatus& status, int event_id, int candidate_id,
               const std::string& reason) noexcept {
    // The function is noexcept, so a failure to format or write the line has to end here; let out,
    // it would terminate the process.
    try {
        spdlog::info(
            "event_recalibration camera_id={} night_key={} state={} event_id={} candidate_id={} "
            "reason={} processed={} qualified={} rejected={} queued={} dropped={}",
            status.camera_id, status.night_key, status.state, event_id, candidate_id, reason,
            status.processed, status.qualified, status.rejected, status.queued, status.dropped);
    } catch (...) {
    }
}

// ---------------------------------------------------------------------------
// Running guard

EventRecalibrationService::Impl::RunningGuard::RunningGuard(
    std::shared_ptr<ReservationState> state_, WorkItem* item_)
    : state(std::move(state_)), item(item_) {}

// Acts only when Process left without disarming it, in practice when the evaluation threw. It
// takes the queue lock itself, so it must never be destroyed while the same thread holds that
// lock.
EventRecalibrationService::Impl::RunningGuard::~RunningGuard() {
    if (!active || item == nullptr || !state) return;
    try {
        std::lock_guard<std::mutex> lock(state->mutex);
        const auto it = state->cameras.find(item->task.camera_id);
        if (it == state->cameras.end()) return;
        CameraState& camera = it->second;
        if (camera.generation == item->generation) {
            if (!running_released) {
                LowerNotBelowZero(camera.running, 1);
                running_released = true;
            }
            // The marker belongs only to the night the item came from. A discarded runtime keeps
            // its own final reason, such as persistence_failed.
            if (camera.night_id == item->night_id &&
                (!item->eligibility || !item->eligibility->discarded)) {
                camera.status.final_reason = "worker_exception";
                // The failed item may have been the last one the closing night waited for. No
                // later item would then raise the request, so it is raised here.
                if (DrainedFinalizing(camera)) camera.finalize_requested = true;
            }
        }
        active = false;
        item = nullptr;
        // Wakes both kinds of waiter on this one condition variable: the worker loop and a stop
        // that waits for running to reach 0.
        state->cv.notify_all();
    } catch (...) {
    }
}

// ---------------------------------------------------------------------------
// Bookkeeping helpers

void EventRecalibrationService::Impl::EnterRecoveryRequiredLocked(int camera_id,
                                                                  CameraState& camera) noexcept {
    // Running is left alone, since the item being evaluated gives its own slot back. Everything
    // else that could still feed the night is cut off: reservations, queued items and the
    // finalization request.
    camera.eligible = false;
    camera.status.state = recalibration_state::kRecoveryRequired;
    camera.status.final_reason = "persistence_failed";
    camera.reserved = 0;
    camera.finalize_requested = false;
    camera.closed = true;
    // Comes before closed and generation for the benefit of unlocked readers. If a save were
    // refused on one of those while discarded still read false, Process would take it for late
    // work and store a substitute row for a camera already out of service.
    if (camera.eligibility) camera.eligibility->discarded = true;
    ++camera.token;
    if (camera.eligibility) {
        camera.eligibility->closed = true;
        ++camera.eligibility->generation;
    }
    const auto removed = static_cast<std::int64_t>(RemoveQueuedItemsLocked(camera_id, nullptr));
    LowerNotBelowZero(camera.queued, removed);
    camera.status.queued = camera.queued;
}

// The partition moves the camera's items behind all others and keeps the order in both groups: A1
// B1 A2 B2 with camera A becomes B1 B2 A1 A2, and A1 A2 are handed over or destroyed. The camera's
// queued count is not changed here; the caller lowers it by the returned number.
std::size_t EventRecalibrationService::Impl::RemoveQueuedItemsLocked(int camera_id,
                                                                     std::vector<WorkItem>* taken) {
    auto& queue = state->queue;
    const auto first = std::stable_partition(
        queue.begin(), queue.end(),
        [camera_id](const WorkItem& item) { return item.task.camera_id != camera_id; });
    const auto removed = static_cast<std::size_t>(std::distance(first, queue.end()));
    if (taken != nullptr) {
        for (auto it = first; it != queue.end(); ++it) taken->push_back(std::move(*it));
    }
    queue.erase(first, queue.end());
    return removed;
}

// The count is taken and zeroed under the queue lock, written without it, and put back if the
// write failed. Drops that arrive during the write therefore collect in the zeroed field and are
// neither lost nor written twice.
void EventRecalibrationService::Impl::FlushDrops(int camera_id) {
    std::int32_t night_id = -1;
    std::int32_t count = 0;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        const auto it = state->cameras.find(camera_id);
        if (it == state->cameras.end()) return;
        night_id = it->second.night_id;
        count = it->second.pending_drops;
        it->second.pending_drops = 0;
    }
    if (count <= 0) return;
    // Any code but 0 means the drops were not written. Starting from a nonzero value makes an
    // exception in the repository call count as such a failure.
    int code = 5;
    try {
        code = repository.AddQueueDropsDetailed(night_id, count).code;
    } catch (...) {
    }
    if (code == 0) return;
    std::lock_guard<std::mutex> lock(state->mutex);
    const auto it = state->cameras.find(camera_id);
    // When the camera has moved to another night, the unwritten count is given up, because adding
    // it back would charge the old night's drops to the new one.
    if (it == state->cameras.end() || it->second.night_id != night_id) return;
    // Adds to the present value instead of overwriting it: with 3 taken and 2 refused during the
    // failed write, 5 remain for the next flush. The sum is 64 bits wide so that the clamp sees it
    // before it could overflow.
    const std::int64_t restored = static_cast<std::int64_t>(it->second.pending_drops) + count;
    it->second.pending_drops = static_cast<std::int32_t>(
        std::clamp<std::int64_t>(restored, 0, std::numeric_limits<std::int32_t>::max()));
}

void EventRecalibrationService::Impl::LogTransition(int camera_id,
                                                    const std::string& reason) noexcept {
    try {
        EventRecalibrationStatus copy;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            const auto it = state->cameras.find(camera_id);
            if (it == state->cameras.end()) return;
            const CameraState& camera = it->second;
            copy = camera.status;
            // A slot counts from its reservation to the end of its evaluation, so 1 reserved, 2
            // queued and 1 running give 4. The copy is logged after the lock is released, as log
            // calls are not allowed under it.
            copy.queued = static_cast<std::int32_t>(std::min<std::int64_t>(
                static_cast<std::int64_t>(camera.reserved) + camera.queued + camera.running,
                std::numeric_limits<std::int32_t>::max()));
        }
        LogStatus(copy, -1, -1, reason);
    } catch (...) {
    }
}

// ---------------------------------------------------------------------------
// Process

void EventRecalibrationService::Impl::Process(WorkItem& item, RunningGuard& guard) {
    // Works in four steps: evaluate without a lock, check under the queue lock whether the item
    // still counts, store the row without the lock, then take the lock again for the bookkeeping.
    // The camera can change or vanish between the steps, so it is looked up anew each time.
    const int camera_id = item.task.camera_id;

    EventRecalibrationProcessResult result;
    if (item.preset_reason != CandidateRejectReason::None) {
        result.candidate.reason = item.preset_reason;
    } else {
        // An exception from here leaves Process with nothing stored; the guard then gives the
        // running slot back and WorkerLoop carries on. The backend needs no lock, because the stop
        // retires it only after joining the worker.
        result = deps.process_event(item.task, item.snapshot, station, item.config, *backend);
    }

    CandidateRejectReason override_reason = item.preset_reason;
    bool stale_at_check = false;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        const auto it = state->cameras.find(camera_id);
        if (it == state->cameras.end()) return;
        const CameraState& camera = it->second;
        // Tested first because a cancelled item also fails the token test below and would be
        // recorded as a timeout. During a stop with time left the token still matches, so an event
        // that finishes within the limit keeps its own result.
        if (state->stopping &&
            (camera.closed || camera.generation != item.generation || camera.token != item.token)) {
            override_reason = CandidateRejectReason::ShutdownCancelled;
        } else if (state->generation != item.generation || camera.generation != item.generation ||
                   camera.token != item.token || camera.night_id != item.night_id ||
                   camera.base_snapshot.root_fingerprint != item.snapshot.root_fingerprint) {
            // The item was fitted for another run, token, night or base calibration than the
            // camera has now, so its result must not count, though the event still gets a rejected
            // row.
            override_reason = CandidateRejectReason::FinalizationTimeout;
        } else if (camera.status.state == kNightFinalizing &&
                   SteadyNowNs() >= camera.finalize_deadline) {
            override_reason = CandidateRejectReason::FinalizationTimeout;
        }
        // True only when this check changed the reason. It is remembered because a failed save of
        // such an item must not be blamed on the database further down.
        stale_at_check = override_reason != item.preset_reason;
    }

    bool stored = false;
    int candidate_id = -1;
    std::string row_status;
    std::string row_reason;
    try {
        const CameraAutoCalibrationCandidate row = candidate_rows::BuildRow(
            item.task, item.snapshot, item.night_id, result, override_reason);
        const std::shared_ptr<EligibilityState> eligibility = item.eligibility;
        const std::uint64_t expected_generation = item.eligibility_generation;
        // Repeats the staleness check at the moment of saving, since the state may change after
        // the queue lock is released. It reads only atomics and the clock, captured by value, and
        // takes no lock, so the repository can call it without breaking the lock order. A missing
        // eligibility or a throwing clock refuses the save.
        std::function<bool()> save_guard = [steady_now = deps.steady_now, eligibility,
                                            expected_generation]() -> bool {
            if (!eligibility || eligibility->discarded || eligibility->shutdown ||
                eligibility->closed || eligibility->generation != expected_generation) {
                return false;
            }
            try {
                const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             steady_now().time_since_epoch())
                                             .count();
                // The deadline itself is already too late: with deadline 1000, a time of 999
                // passes and 1000 does not. A negative clock value is raised to 0, as the cast
                // would otherwise turn it into a huge number and refuse the save.
                return static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0)) <
                       eligibility->deadline.load();
            } catch (...) {
                return false;
            }
        };
        const CandidateSaveResult first = repository.SaveCandidateGuarded(
            row, item.snapshot.calibration_id, item.snapshot.root_fingerprint, save_guard,
            deps.after_candidate_insert_hook);
        if (first.code == 0) {
            stored = true;
            candidate_id = first.candidate_id;
            row_status = row.status;
            // Code 6 is handled as the guard's refusal: the result came too late, but the event
            // should still leave a trace. A second row without the fit result is stored under a
            // late or shutdown reason, with a guard that accepts. Discarded work gets no such row.
            row_reason = row.reject_reason;
        } else if (first.code == 6 && !(eligibility && eligibility->discarded)) {
            const CandidateRejectReason retry_reason =
                eligibility && eligibility->shutdown ? CandidateRejectReason::ShutdownCancelled
                                                     : CandidateRejectReason::FinalizationTimeout;
            EventRecalibrationProcessResult late;
            late.candidate.reason = retry_reason;
            const CameraAutoCalibrationCandidate late_row = candidate_rows::BuildRow(
                item.task, item.snapshot, item.night_id, late, retry_reason);
            const CandidateSaveResult retry = repository.SaveCandidateGuarded(
                late_row, item.snapshot.calibration_id, item.snapshot.root_fingerprint,
                [] { return true; }, {});
            if (retry.code == 0) {
                stored = true;
                candidate_id = retry.candidate_id;
                row_status = late_row.status;
                row_reason = late_row.reject_reason;
            }
        }
    } catch (...) {
        // Undoes a success already noted, in case something threw after the row was saved, so that
        // the bookkeeping below sees one consistent failure.
        stored = false;
        candidate_id = -1;
    }

    EventRecalibrationStatus copy;
    {
        std::unique_lock<std::mutex> lock(state->mutex);
        const auto it = state->cameras.find(camera_id);
        // Disarms the guard on each path that does its own bookkeeping. Otherwise its destructor
        // would lower running a second time and mark the night with worker_exception.
        const auto release_guard = [&guard] {
            guard.active = false;
            guard.item = nullptr;
        };
        if (it == state->cameras.end()) {
            release_guard();
            lock.unlock();
            state->cv.notify_all();
            return;
        }
        CameraState& camera = it->second;
        // The camera was rebuilt by another start of the service, so its running count never
        // included this item and must not be lowered.
        if (camera.generation != item.generation) {
            release_guard();
            lock.unlock();
            state->cv.notify_all();
            return;
        }
        const bool discarded = item.eligibility && item.eligibility->discarded;
        // A save refused for work that was already invalidated (a suspended
        // or closed night, a newer token) says nothing about the database: the
        // item is dropped like discarded work, without taking the camera out.
        const bool stale =
            stale_at_check ||
            (item.eligibility && (item.eligibility->closed || item.eligibility->shutdown ||
                                  item.eligibility->generation != item.eligibility_generation));
        // The item no longer belongs to the open night, so only its slot is returned: no counter
        // moves and no status line is written. A row that was stored passes even when stale,
        // provided the night is the same and the runtime is not discarded.
        if (camera.night_id != item.night_id || discarded || (!stored && stale)) {
            if (!guard.running_released) {
                LowerNotBelowZero(camera.running, 1);
                guard.running_released = true;
            }
            release_guard();
            // Dropping the last item must still let the night close. With Finalizing and running
            // just lowered from 1 to 0, the request is raised here, as the normal path below is
            // not reached.
            const bool finalize_now =
                !stored && stale && camera.night_id == item.night_id && DrainedFinalizing(camera);
            if (finalize_now) camera.finalize_requested = true;
            lock.unlock();
            state->cv.notify_all();
            return;
        }
        if (!guard.running_released) {
            LowerNotBelowZero(camera.running, 1);
            guard.running_released = true;
        }
        release_guard();
        if (stored) {
            IncrementSaturating(camera.status.processed);
            if (row_status == kCandidateQualified) {
                IncrementSaturating(camera.status.qualified);
            } else {
                IncrementSaturating(camera.status.rejected);
            }
            // A later success clears only the marker of an earlier failed evaluation; other final
            // reasons stay.
            if (camera.status.final_reason == "worker_exception")
                camera.status.final_reason.clear();
        } else {
            // The item was current and still could not be stored, so the database is taken to be
            // failing and the camera goes out of service. Its state is then no longer Finalizing,
            // which also keeps the test below from requesting a finalization.
            EnterRecoveryRequiredLocked(camera_id, camera);
        }
        copy = camera.status;
        state->cv.notify_all();
        if (DrainedFinalizing(camera)) {
            camera.finalize_requested = true;
            state->cv.notify_one();
        }
    }
    // Must come after the lock is released: FlushDrops takes the queue lock itself and calls the
    // repository.
    FlushDrops(camera_id);
    const std::string log_reason =
        stored ? (row_status == kCandidateQualified ? std::string("qualified") : row_reason)
               : std::string("persistence_failed");
    LogStatus(copy, item.task.event_id, stored ? candidate_id : -1, log_reason);
}

// ---------------------------------------------------------------------------
// Worker loop

void EventRecalibrationService::Impl::WorkerLoop() noexcept {
    for (;;) {
        // The try block sits inside the loop, so an exception costs one pass and not the worker.
        // By the time it is caught, the running guard has already returned the slot.
        try {
            std::unique_lock<std::mutex> lock(state->mutex);
            const auto has_finalization = [this] {
                for (const auto& entry : state->cameras) {
                    if (ReadyToFinalize(entry.second)) return true;
                }
                return false;
            };
            if (!state->exit_requested) {
                state->cv.wait(lock, [&] {
                    return !state->queue.empty() || has_finalization() || state->exit_requested;
                });
            }
            std::optional<WorkItem> item;
            int finalize_camera = -1;
            // The order matters: queued events go first, then the exit request, then
            // finalizations. A finalization still waiting when the exit is requested is therefore
            // not run by this worker.
            if (!state->queue.empty()) {
                item.emplace(std::move(state->queue.front()));
                state->queue.pop_front();
            } else if (state->exit_requested) {
                return;
            } else {
                for (auto& [id, camera] : state->cameras) {
                    if (ReadyToFinalize(camera)) {
                        // Cleared under the lock before Finalize runs, so one request is served
                        // once and a request raised meanwhile is kept. Only one camera is taken
                        // per pass; another ready camera ends the next wait at once.
                        camera.finalize_requested = false;
                        finalize_camera = id;
                        break;
                    }
                }
                if (finalize_camera < 0) continue;
            }

            if (item) {
                const auto it = state->cameras.find(item->task.camera_id);
                // An item whose run, night or runtime is gone is dropped before the costly
                // evaluation, and no row is stored for it.
                const bool current = it != state->cameras.end() &&
                                     it->second.generation == item->generation &&
                                     it->second.night_id == item->night_id &&
                                     !(item->eligibility && item->eligibility->discarded);
                if (!current) {
                    // The runtime that counted this item in its queue may
                    // still be there; its figure must not keep a phantom.
                    if (it != state->cameras.end() && it->second.eligibility == item->eligibility) {
                        LowerNotBelowZero(it->second.queued, 1);
                        it->second.status.queued = it->second.queued;
                    }
                    continue;
                }
                CameraState& camera = it->second;
                // Queued falls and running rises in the same locked section. Between two sections
                // the item would count nowhere, and a closing night could look drained and be
                // finalized without it.
                LowerNotBelowZero(camera.queued, 1);
                IncrementSaturating(camera.running);
                camera.status.queued = camera.queued;
                lock.unlock();
                // Created only after the unlock, because its destructor locks the same mutex. It
                // is also destroyed before the item it points to, which lives in the enclosing
                // block.
                RunningGuard guard(state, &*item);
                Process(*item, guard);
            } else {
                lock.unlock();
                Finalize(finalize_camera);
            }
        } catch (...) {
        }
    }
}

// ---------------------------------------------------------------------------
// Stop

void EventRecalibrationService::Impl::StopOwner(std::chrono::milliseconds timeout) {
    std::vector<int> stopped_cameras;
    {
        // Waiting for the lifecycle lock lets a running tick, start or operator action finish
        // first. Once stopping is set, both locks can be released, since that flag refuses new
        // work.
        std::lock_guard<std::mutex> lifecycle(lifecycle_mutex);
        std::lock_guard<std::mutex> lock(state->mutex);
        if (!state->running && !worker.joinable()) return;
        if (!state->stopping) {
            state->stopping = true;
            for (auto& [id, camera] : state->cameras) {
                stopped_cameras.push_back(id);
                camera.eligible = false;
                camera.status.state = recalibration_state::kStopping;
                // Without a time limit the event being evaluated is cancelled at once. With one,
                // it keeps its token and may still store its real result until the deadline.
                if (timeout.count() <= 0) CancelInFlightLocked(camera);
                // Running is deliberately not reset, as the wait below uses it to see whether an
                // evaluation is still going on.
                camera.reserved = 0;
                camera.queued = 0;
                camera.status.queued = 0;
            }
            state->queue.clear();
            state->cv.notify_all();
        }
    }
    for (const int camera_id : stopped_cameras) FlushDrops(camera_id);
    {
        std::unique_lock<std::mutex> lock(state->mutex);
        // Uses the real steady clock, not the injected one, because the condition variable must
        // time out in real time. A negative limit is treated as 0.
        const auto deadline =
            std::chrono::steady_clock::now() + std::max(timeout, std::chrono::milliseconds(0));
        const auto idle = [this] {
            for (const auto& entry : state->cameras) {
                if (entry.second.running > 0) return false;
            }
            return true;
        };
        const bool finished = state->cv.wait_until(lock, deadline, idle);
        // The limit ran out with an event still in work, so it is cancelled now. For a zero limit
        // this was already done above, hence the second condition.
        if (!finished && timeout.count() > 0) {
            for (auto& entry : state->cameras) CancelInFlightLocked(entry.second);
        }
        state->exit_requested = true;
        state->cv.notify_all();
    }
    // No lock is held here, since the worker needs the queue lock to book its last item and to see
    // the exit request. The join also waits for an evaluation that outlasts the limit.
    if (worker.joinable()) worker.join();
    // Declared outside the locked block so that the backend is moved out under the queue lock but
    // destroyed only after that lock is released.
    std::unique_ptr<DidUvuSolverBackend> retired;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->running = false;
        for (auto& entry : state->cameras)
            entry.second.status.state = recalibration_state::kStopped;
    }
    for (const int camera_id : stopped_cameras) LogTransition(camera_id, "service_stopped");
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        retired = std::move(backend);
    }
}
