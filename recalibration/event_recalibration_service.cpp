// The facade of the event recalibration service, the construction of its
// implementation with the default dependencies, the start-up with the
// recovery of a night left open by the last run, and the once-only stop.
#include "event_recalibration_service.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>

#include "event_recalibration_service_impl.h"
#include "recalibration/calibration_snapshots.h"
#include "recalibration/candidate_fit.h"
#include "recalibration/candidate_rows.h"
#include "recalibration/event_recalibration_repository.h"
#include "recalibration/event_stack_quality.h"

namespace {

// Upper limit for a camera's queue capacity in this service, applied after the general settings
// normalisation.
constexpr std::int32_t kServiceQueueCapacityMax = 64;
// The grace period of a finalizing night in which late results still count.
constexpr std::int64_t kFinalizeGraceNs = 5'000'000'000;
// The same grace period in seconds, for arithmetic on wall-clock times. Start caps the recovered
// remainder with the nanosecond constant, so the two values must be changed together.
constexpr double kFinalizeGraceSeconds = 5.0;

// Equality of the whole published content: ids, image size, lineage and the complete solution.
// Start uses it to find out whether the store and the database agree on a camera, so a field left
// out here would let a difference in it pass unnoticed.
bool SameSnapshot(const CalibrationSnapshot& a, const CalibrationSnapshot& b) {
    return a.camera_id == b.camera_id && a.calibration_id == b.calibration_id &&
           a.image_width == b.image_width && a.image_height == b.image_height &&
           a.root_fingerprint == b.root_fingerprint &&
           candidate_rows::CompleteSolutionEqual(a.solution, b.solution);
}

}  // namespace

// The general normalisation runs first and the service's own cap last, so a capacity that is still
// 200 after the first step ends as 64. Only the upper end is limited here; a lower bound is left
// to the first step.
void NormalizeServiceCameraConfig(CamCfg& config) {
    NormalizeAutoRecalibrationSettings(config);
    config.autoRecalibrationQueueCapacity =
        std::min(config.autoRecalibrationQueueCapacity, kServiceQueueCapacityMax);
}

// Tests for the maximum before adding, because signed overflow is undefined: 4 becomes 5 and
// INT32_MAX stays. A negative count is first set to -1, so -7 comes out as 0.
void IncrementSaturating(std::int32_t& count) {
    if (count < 0) count = -1;
    if (count < std::numeric_limits<std::int32_t>::max()) ++count;
}

// ---------------------------------------------------------------------------
// Facade

EventRecalibrationService::EventRecalibrationService(EventRecalibrationRepository& repository,
                                                     CalibrationStore& store, StationCfg station,
                                                     std::vector<CamCfg> cameras,
                                                     DidUvuSolverRegistry::Entry solver_entry,
                                                     std::string solver_options)
    : EventRecalibrationService(repository, store, std::move(station), std::move(cameras),
                                std::move(solver_entry), std::move(solver_options),
                                EventRecalibrationServiceDependencies{}) {}

EventRecalibrationService::EventRecalibrationService(
    EventRecalibrationRepository& repository, CalibrationStore& store, StationCfg station,
    std::vector<CamCfg> cameras, DidUvuSolverRegistry::Entry solver_entry,
    std::string solver_options, EventRecalibrationServiceDependencies dependencies)
    : impl_(std::make_unique<Impl>(repository, store, std::move(station), std::move(cameras),
                                   std::move(solver_entry), std::move(solver_options),
                                   std::move(dependencies))) {}

// Defaulted here, where Impl is a complete type, which the unique_ptr needs in order to delete it.
// Deleting it also stops the service through Impl's destructor.
EventRecalibrationService::~EventRecalibrationService() = default;

bool EventRecalibrationService::Start(std::string* reason) {
    return impl_->Start(reason);
}

std::optional<EventRecalibrationService::QueueReservation> EventRecalibrationService::TryReserve(
    int camera_id) {
    return impl_->TryReserve(camera_id);
}

// Takes a reservation of the kind TryReserve returns and hands both arguments on as rvalues, so
// the caller should not rely on their contents afterwards.
bool EventRecalibrationService::Submit(QueueReservation&& reservation,
                                       EventRecalibrationTask&& task) {
    return impl_->Submit(std::move(reservation), std::move(task));
}

void EventRecalibrationService::Tick(double now_unix_seconds) {
    impl_->Tick(now_unix_seconds);
}

EventRecalibrationStatus EventRecalibrationService::GetStatus(int camera_id) const {
    return impl_->GetStatus(camera_id);
}

// Reads the stored rows directly instead of the runtime state. The repository locks the database
// mutex for this, so the caller must not hold it. A storage failure also gives an empty list, so
// empty does not prove that the camera has no candidates.
std::vector<CameraAutoCalibrationCandidate> EventRecalibrationService::GetCandidates(
    int camera_id, int limit) const {
    try {
        // The repository does not clamp this limit itself: 5000 becomes 1000 and -3 becomes 0.
        return impl_->repository.LoadCandidatesForCamera(camera_id, std::clamp(limit, 0, 1000));
    } catch (...) {
        return {};
    }
}

bool EventRecalibrationService::CancelPending(int camera_id, std::string* reason) {
    return impl_->CancelPending(camera_id, reason);
}

bool EventRecalibrationService::RollbackPrevious(int camera_id, std::string* reason) {
    return impl_->RollbackPrevious(camera_id, reason);
}

void EventRecalibrationService::OnManualCalibrationChanged(int camera_id) {
    impl_->OnManualCalibrationChanged(camera_id);
}

bool EventRecalibrationService::InvalidateCamera(int camera_id, const std::string& reason,
                                                 std::string* error, const CamCfg* replacement) {
    return impl_->InvalidateCamera(camera_id, reason, error, replacement);
}

void EventRecalibrationService::UpdateCameraConfig(const CamCfg& config) {
    impl_->UpdateCameraConfig(config);
}

void EventRecalibrationService::Stop(std::chrono::milliseconds limit) {
    impl_->Stop(limit);
}

// ---------------------------------------------------------------------------
// Construction

EventRecalibrationService::Impl::Impl(EventRecalibrationRepository& repository_,
                                      CalibrationStore& calibration_store_, StationCfg station_,
                                      std::vector<CamCfg> camera_configs_,
                                      DidUvuSolverRegistry::Entry solver_entry_,
                                      std::string solver_options_,
                                      EventRecalibrationServiceDependencies deps_)
    : repository(repository_),
      calibration_store(calibration_store_),
      station(std::move(station_)),
      camera_configs(std::move(camera_configs_)),
      solver_entry(std::move(solver_entry_)),
      solver_options(std::move(solver_options_)),
      deps(std::move(deps_)),
      state(std::make_shared<ReservationState>()) {
    // Each dependency is filled in only when the caller left it empty, so a caller can replace
    // one, such as the clock, and keep the defaults for the others.
    if (!deps.steady_now) {
        deps.steady_now = [] { return std::chrono::steady_clock::now(); };
    }
    // Needed besides the steady clock because a night's stored end time is in Unix seconds and
    // must still be comparable after a restart, when old steady clock values mean nothing.
    if (!deps.wall_clock_seconds) {
        deps.wall_clock_seconds = [] {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch());
            return static_cast<double>(ns.count()) / 1e9;
        };
    }
    // The catalog provider gets its default only together with the default processing; with a
    // custom process_event an empty provider stays empty.
    if (!deps.process_event) {
        if (!deps.catalog_provider) deps.catalog_provider = GetBsc5Catalog;
        // Captures a copy of the provider rather than this, so the function does not depend on the
        // address of the dependencies.
        deps.process_event = [catalog = deps.catalog_provider](
                                 const EventRecalibrationTask& task,
                                 const CalibrationSnapshot& snapshot, const StationCfg& site,
                                 const EventRecalibrationConfig& settings,
                                 DidUvuSolverBackend& solver) {
            EventRecalibrationProcessResult result;
            // A mask without data is passed as a null pointer, the form for "no mask".
            const Simd::View<Simd::MiAllocator>* mask =
                task.mask.data != nullptr ? &task.mask : nullptr;
            // The quality result comes first because the candidate is built from it.
            result.quality =
                EvaluateEventStackQuality(task.image, mask, task.mask_geometry, settings);
            const CatalogView view = catalog();
            result.candidate = BuildEventRecalibrationCandidate(
                result.quality, snapshot, task.event_time, site, settings, view, solver);
            return result;
        };
    }
    if (!deps.generate_report) deps.generate_report = GenerateAstrometryReport;
    if (!deps.activate_calibration) {
        // The fingerprint is copied in its own statement before the snapshot is moved. Reading it
        // within the call would depend on the order in which the arguments are evaluated and could
        // yield a moved-from string.
        deps.activate_calibration = [](CalibrationStore& store, CalibrationSnapshot snapshot) {
            const std::string expected = snapshot.root_fingerprint;
            return store.Activate(std::move(snapshot), expected);
        };
    }
}

// The worker thread runs on this object, and destroying a thread that is still joinable ends the
// process, so the stop has to come before the members go. After an earlier Stop this returns at
// once.
EventRecalibrationService::Impl::~Impl() {
    Stop(std::chrono::milliseconds(0));
}

// Goes through the replaceable clock and gives the unit in which finalize_deadline is kept.
std::int64_t EventRecalibrationService::Impl::SteadyNowNs() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               deps.steady_now().time_since_epoch())
        .count();
}

// Call with state->mutex held, since Start installs and removes the backend under it. Without a
// backend the answer is false.
bool EventRecalibrationService::Impl::BackendSupportsFixedScaleLocked() const {
    return backend && backend->SupportsFixedScalePointing();
}

// ---------------------------------------------------------------------------
// Start

bool EventRecalibrationService::Impl::Start(std::string* reason) {
    {
        std::lock_guard<std::mutex> stop_lock(stop_mutex);
        // Stop leaves this flag set when it is done, so a stopped service cannot be started again;
        // it needs a new object.
        if (stop_in_progress) {
            SetText(reason, "service_stopped");
            return false;
        }
    }
    // Held for the rest of the start, so of two simultaneous calls the second waits and then finds
    // the service running. The state mutex is taken only briefly, so that it is not held during
    // database and solver work.
    std::lock_guard<std::mutex> lifecycle(lifecycle_mutex);
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        // Starting a running service succeeds without touching anything.
        if (state->running && !state->stopping) {
            SetText(reason, "");
            return true;
        }
        if (state->stopping) {
            SetText(reason, "service_stopping");
            return false;
        }
    }

    std::unique_ptr<DidUvuSolverBackend> new_backend;
    // Tells the code after the try block whether the shared state was already changed and has to
    // be taken back.
    bool installed = false;
    try {
        new_backend = std::make_unique<DidUvuSolverBackend>();
        // The backend is chosen before it is configured, and a failed choice skips the
        // configuration, so LastError speaks of the step that failed.
        if (!new_backend->SetBackend(solver_entry) || !new_backend->Configure(solver_options)) {
            SetText(reason, new_backend->LastError());
            return false;
        }

        // Built aside and published in one step at the end, so a failure halfway through the
        // cameras leaves the shared state as it was.
        std::unordered_map<int, CameraState> table;
        for (const CamCfg& configured : camera_configs) {
            CameraState runtime;
            CamCfg config = configured;
            NormalizeServiceCameraConfig(config);
            // An existing row is left as it is, so the row loaded next, not the configured values,
            // decides the settings. It is normalised again because it may hold values from outside
            // this start.
            repository.EnsureCameraRow(config);
            std::string load_error;
            std::optional<CamCfg> stored = repository.LoadCamera(config.id, &load_error);
            if (!stored) {
                // A camera without a readable row fails the whole start, while the calibration and
                // night problems found below disable just that camera.
                SetText(reason, load_error.empty() ? "camera_not_committed" : load_error);
                return false;
            }
            config = std::move(*stored);
            NormalizeServiceCameraConfig(config);

            const int camera_id = config.id;
            runtime.status.camera_id = camera_id;
            runtime.status.solver_type = solver_entry.type;
            // Two views of the same calibration: what the store already publishes, and below it
            // what the database yields. They are compared before either is used.
            std::shared_ptr<const CalibrationSnapshot> published = calibration_store.Get(camera_id);
            CalibrationSnapshot fresh;
            std::string snapshot_error;
            const bool loaded =
                LoadCalibrationSnapshot(repository, config, station, &fresh, &snapshot_error);

            if (!loaded) {
                // The -1 and the empty fingerprint apply only if the state row is missing; an
                // existing row keeps its ids, which then show in the status of the disabled
                // camera.
                const CameraCalibrationState ids =
                    repository.EnsureCalibrationState(camera_id, -1, std::string());
                runtime.cam_cfg = std::move(config);
                runtime.status.state = recalibration_state::kDisabled;
                runtime.status.active_calibration_id = ids.active_calibration_id;
                runtime.status.previous_calibration_id = ids.previous_calibration_id;
                runtime.status.pending_calibration_id = ids.pending_calibration_id;
                runtime.status.base_calibration_id = -1;
                // Reads the configuration from runtime because config has been moved from by now.
                // A camera with no active calibration gets the plain token even if the loader gave
                // an error; otherwise the loader's text is kept.
                runtime.status.final_reason =
                    runtime.cam_cfg.activeCalibrationId < 0 || snapshot_error.empty()
                        ? "no_base_calibration"
                        : snapshot_error;
                table.try_emplace(camera_id, std::move(runtime));
                continue;
            }
            // Neither side is overwritten when they disagree: the camera is listed as disabled and
            // the store keeps what it publishes.
            if (published && !SameSnapshot(*published, fresh)) {
                runtime.cam_cfg = std::move(config);
                runtime.status.state = recalibration_state::kDisabled;
                runtime.status.final_reason = "calibration_store_mismatch";
                table.try_emplace(camera_id, std::move(runtime));
                continue;
            }
            if (!published) {
                // The snapshot is read back after seeding, so the base used below is the one the
                // store really publishes.
                calibration_store.Seed(fresh);
                published = calibration_store.Get(camera_id);
                if (!published)
                    throw std::runtime_error("calibration store lost a seeded snapshot");
            }

            runtime.cam_cfg = std::move(config);
            runtime.base_snapshot = *published;
            // A missing image size is filled in from the calibration, in memory only; the camera
            // row is not written here.
            if (runtime.cam_cfg.width < 1)
                runtime.cam_cfg.width = runtime.base_snapshot.image_width;
            if (runtime.cam_cfg.height < 1) {
                runtime.cam_cfg.height = runtime.base_snapshot.image_height;
            }
            runtime.status.state = recalibration_state::kIdle;
            runtime.status.base_calibration_id = runtime.base_snapshot.calibration_id;
            // Runs before the nights are loaded because a missing or incomplete state row gets a
            // new incarnation here, and only nights of the current incarnation count as open.
            const CameraCalibrationState ids =
                repository.EnsureCalibrationState(camera_id, runtime.base_snapshot.calibration_id,
                                                  runtime.base_snapshot.root_fingerprint);
            runtime.status.active_calibration_id = ids.active_calibration_id;
            runtime.status.previous_calibration_id = ids.previous_calibration_id;
            runtime.status.pending_calibration_id = ids.pending_calibration_id;

            std::string nights_error;
            // Two rows are enough to tell none, one and several apart.
            const std::vector<CameraAutoCalibrationNight> open_nights =
                repository.LoadOpenNightsForCamera(camera_id, 2, &nights_error);
            // A failed load also returns an empty list. Without this test it would look like a
            // camera with no open night.
            if (!nights_error.empty()) {
                runtime.status.state = recalibration_state::kDisabled;
                runtime.status.final_reason = "recovery_failed";
            } else if (open_nights.size() > 1) {
                runtime.status.state = recalibration_state::kDisabled;
                runtime.status.final_reason = "multiple_open_nights";
            } else if (open_nights.size() == 1) {
                const CameraAutoCalibrationNight& night = open_nights.front();
                const bool finalizing = night.state == kNightFinalizing;
                // The night's counts and candidates belong to the base calibration it began with,
                // so it is resumed only if both the id and the fingerprint are still those of the
                // current base.
                if (night.base_calibration_id != runtime.base_snapshot.calibration_id ||
                    night.root_fingerprint != runtime.base_snapshot.root_fingerprint) {
                    runtime.status.state = recalibration_state::kDisabled;
                    runtime.status.final_reason = "open_night_lineage_mismatch";
                } else if (finalizing && !(std::isfinite(night.ended_at) && night.ended_at > 0.0)) {
                    // The grace period is counted from the end time. A NaN would come out of
                    // std::max below as zero elapsed seconds and grant the full period again.
                    runtime.status.state = recalibration_state::kDisabled;
                    runtime.status.final_reason = "recovery_failed";
                } else {
                    runtime.night_id = night.id;
                    runtime.status.night_key = night.night_key;
                    // The stored night state serves directly as the camera's state, so a pending
                    // night resumes as "Pending" and a collecting one as "Collecting".
                    runtime.status.state = night.state;
                    runtime.status.base_calibration_id = night.base_calibration_id;
                    runtime.status.processed = night.processed_count;
                    runtime.status.qualified = night.qualified_count;
                    runtime.status.rejected = night.rejected_count;
                    runtime.status.dropped = night.queue_drop_count;
                    runtime.status.selected_candidate_id = night.selected_candidate_id;
                    runtime.status.final_reason = night.final_reason;
                    runtime.status.report_status = night.report_status;
                    runtime.finalize_requested = finalizing;
                    if (finalizing) {
                        // A night that began finalizing in the last run keeps
                        // what is left of its grace period, by the wall clock.
                        runtime.ended_at = night.ended_at;
                        // If the wall clock was set back behind the end time, the elapsed time
                        // counts as zero, so the night gets the full five seconds and no more.
                        const double elapsed =
                            std::max(0.0, deps.wall_clock_seconds() - night.ended_at);
                        // An end 3.2 seconds ago leaves 1.8 seconds, about 1,800,000,000 ns; an
                        // end 12 seconds ago leaves 0, and the night is closed at once.
                        const double remaining = std::max(0.0, kFinalizeGraceSeconds - elapsed);
                        const auto remaining_ns =
                            std::min(kFinalizeGraceNs, static_cast<std::int64_t>(remaining * 1e9));
                        // From here on the deadline is on the steady clock, so later wall-clock
                        // changes do not move it.
                        runtime.finalize_deadline = SteadyNowNs() + remaining_ns;
                        runtime.closed = remaining_ns == 0;
                    }
                }
            }
            table.try_emplace(camera_id, std::move(runtime));
        }

        {
            std::lock_guard<std::mutex> lock(state->mutex);
            // Everything from here to the backend changes under one lock, so another thread sees
            // either no started service or a complete one.
            ++state->generation;
            for (auto& [id, runtime] : table) {
                runtime.generation = state->generation;
                // Tokens come from a counter that goes on across the cameras, so each camera gets
                // a different one. The eligibility object is new and carries this token, not the
                // service generation, in its generation field.
                runtime.token = ++state->token_counter;
                runtime.eligibility = std::make_shared<EligibilityState>();
                runtime.eligibility->generation = runtime.token;
            }
            state->cameras = std::move(table);
            state->running = true;
            state->stopping = false;
            // Cleared before the thread exists, so that the worker cannot find an old exit
            // request.
            state->exit_requested = false;
            backend = std::move(new_backend);
            installed = true;
        }
        // Started after the install and outside the lock, so the worker finds the cameras and the
        // backend in place. Creating the thread can throw, which the handlers below turn into a
        // reason.
        worker = std::thread([this] { WorkerLoop(); });
    } catch (const std::exception& e) {
        SetText(reason, e.what());
    } catch (...) {
        SetText(reason, "service_start_failed");
    }
    // A joinable worker is the one sign of success; after an exception the reason is already set
    // and stays.
    if (worker.joinable()) {
        SetText(reason, "");
        return true;
    }
    // Without a worker nothing would ever evaluate or finalize: a start whose
    // thread did not come up takes its install back, so that the service is
    // plainly not running and a later Start can try again.
    std::unique_ptr<DidUvuSolverBackend> discarded;
    if (installed) {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->running = false;
        state->cameras.clear();
        // Moved out rather than destroyed here, so that the solver backend is torn down after the
        // mutex is released.
        discarded = std::move(backend);
    }
    return false;
}

// ---------------------------------------------------------------------------
// Stop

void EventRecalibrationService::Impl::Stop(std::chrono::milliseconds limit) noexcept {
    try {
        std::unique_lock<std::mutex> stop_lock(stop_mutex);
        if (stopped) return;
        // One caller does the stopping. The others wait without a time limit, whatever limit they
        // passed, so that for them too a return means the stop has ended.
        if (stop_in_progress) {
            stop_cv.wait(stop_lock, [this] { return stopped; });
            return;
        }
        stop_in_progress = true;
    } catch (...) {
        return;
    }
    try {
        // Runs without stop_mutex, so that Start can refuse and further Stop calls can queue up
        // meanwhile.
        StopOwner(limit);
    } catch (...) {
        // Fallback when the orderly stop throws: the limit no longer counts, and the worker is
        // told to leave and joined however long that takes.
        try {
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                // Set under the mutex, so that a worker between testing its wait condition and
                // going to sleep cannot miss the notification.
                state->exit_requested = true;
            }
            state->cv.notify_all();
            if (worker.joinable()) worker.join();
        } catch (...) {
        }
    }
    // Reached after a failed stop as well; otherwise the callers waiting on stop_cv would never
    // wake.
    try {
        {
            std::lock_guard<std::mutex> stop_lock(stop_mutex);
            stopped = true;
        }
        stop_cv.notify_all();
    } catch (...) {
    }
}
