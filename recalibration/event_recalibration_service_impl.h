// Inside the event recalibration service: the queue state it shares with
// reservations and its worker, one runtime record per camera, the queued work
// item, and the implementation object behind the facade. Included only by the
// service's own sources and its tests.
//
// Everything in ReservationState and its CameraState records is touched only
// under ReservationState::mutex (the queue lock), which is held for short
// sections only: never across a fit, a repository call, a calibration load, a
// store update, the report generator or a log call. Code that releases it
// looks the camera up again afterwards and treats a vanished camera as nothing
// to do. The EligibilityState of a camera is shared with its queued work and
// read by in-flight work without the queue lock, hence its atomics; its flags
// are written under the queue lock and its generation only ever grows.
//
// Staleness: a camera's `token` and its eligibility `generation` both grow by
// one whenever its outstanding reservations and in-flight work must no longer
// count; reservations, work items and save guards carry the values they were
// taken with. Steady times are nanoseconds of the injected steady clock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "recalibration/event_recalibration_repository.h"
#include "recalibration/event_recalibration_service.h"
#include "recalibration/observing_night.h"

struct EventRecalibrationService::ReservationState {
    // What in-flight work of one camera runtime checks without the queue lock.
    struct EligibilityState {
        static constexpr std::uint64_t kNoDeadline = std::numeric_limits<std::uint64_t>::max();

        std::atomic<std::uint64_t> generation{1};
        std::atomic<bool> shutdown{false};   // the service is stopping this work
        std::atomic<bool> closed{false};     // results of the open night no longer count
        std::atomic<bool> discarded{false};  // the runtime is gone or in recovery
        std::atomic<std::uint64_t> deadline{kNoDeadline};  // steady ns; late saves refused
    };

    struct CameraState {
        CamCfg cam_cfg;  // recalibration settings normalised, queue capacity 1..64
        CalibrationSnapshot base_snapshot;  // what the camera's events are fitted against
        EventRecalibrationStatus status;
        std::int32_t night_id = -1;  // the open night row
        // A night key in which the camera neither starts nor resumes collecting.
        std::string suspended_night_key;
        std::uint64_t generation = 0;  // the service generation it was built in
        std::uint64_t token = 1;
        std::shared_ptr<EligibilityState> eligibility = std::make_shared<EligibilityState>();
        std::int32_t reserved = 0;
        std::int32_t queued = 0;
        std::int32_t running = 0;        // 0 or 1
        std::int32_t pending_drops = 0;  // refused reservations not yet in the night row
        bool eligible = false;           // reservations are granted
        bool finalize_requested = false;
        bool closed = false;                 // in-flight results of the open night no longer count
        double ended_at = 0.0;               // when the open night was closed for finalization
        std::int64_t finalize_deadline = 0;  // steady ns; late results cut off after it
        // An activation went through but the reload after it failed: the next
        // night tick retries the reload before anything else.
        bool reload_after_activation = false;
    };

    struct WorkItem {
        EventRecalibrationTask task;
        CalibrationSnapshot snapshot;
        EventRecalibrationConfig config;
        std::int32_t night_id = -1;
        std::string night_key;
        std::uint64_t generation = 0;
        std::uint64_t token = 0;
        std::shared_ptr<EligibilityState> eligibility;
        std::uint64_t eligibility_generation = 0;
        // Stored as rejected with this reason, without evaluation, unless none.
        CandidateRejectReason preset_reason = CandidateRejectReason::None;
    };

    // Gives an unsubmitted slot back when the camera's runtime, night and
    // token are still the ones that granted it. Never throws.
    void Release(int camera_id, int night_id, std::uint64_t service_generation,
                 std::uint64_t token) noexcept;

    std::mutex mutex;
    std::condition_variable cv;  // new work, finalization requests, ended items
    std::unordered_map<int, CameraState> cameras;
    std::deque<WorkItem> queue;
    bool running = false;
    bool stopping = false;  // no reservation, submission, tick or commit from now on
    bool exit_requested = false;
    std::uint64_t generation = 0;  // grows with every Start
    std::uint64_t token_counter = 0;
};

class EventRecalibrationService::Impl {
  public:
    using ReservationState = EventRecalibrationService::ReservationState;
    using CameraState = ReservationState::CameraState;
    using WorkItem = ReservationState::WorkItem;
    using EligibilityState = ReservationState::EligibilityState;
    using QueueReservation = EventRecalibrationService::QueueReservation;

    // Holds one evaluated item's running slot; gives it back when the item
    // left Process early or by an exception, and marks that on the camera.
    class RunningGuard {
      public:
        RunningGuard(std::shared_ptr<ReservationState> state, WorkItem* item);
        RunningGuard(const RunningGuard&) = delete;
        RunningGuard& operator=(const RunningGuard&) = delete;
        ~RunningGuard();

        std::shared_ptr<ReservationState> state;
        WorkItem* item;
        bool active = true;
        bool running_released = false;
    };

    Impl(EventRecalibrationRepository& repository, CalibrationStore& calibration_store,
         StationCfg station, std::vector<CamCfg> camera_configs,
         DidUvuSolverRegistry::Entry solver_entry, std::string solver_options,
         EventRecalibrationServiceDependencies deps);
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl();

    // Facade operations.
    bool Start(std::string* reason);
    void Stop(std::chrono::milliseconds limit) noexcept;
    std::optional<QueueReservation> TryReserve(int camera_id) noexcept;
    bool Submit(QueueReservation&& reservation, EventRecalibrationTask&& task) noexcept;
    void Tick(double now) noexcept;
    EventRecalibrationStatus GetStatus(int camera_id) const noexcept;
    bool CancelPending(int camera_id, std::string* reason);
    bool RollbackPrevious(int camera_id, std::string* reason);
    void OnManualCalibrationChanged(int camera_id);
    bool InvalidateCamera(int camera_id, const std::string& reason, std::string* error,
                          const CamCfg* replacement);
    void UpdateCameraConfig(const CamCfg& config) noexcept;

    // Worker and stop.
    void WorkerLoop() noexcept;
    void StopOwner(std::chrono::milliseconds timeout);
    // Turns one taken item into one stored candidate, or nothing when its
    // camera runtime is gone. Called on the worker without any lock.
    void Process(WorkItem& item, RunningGuard& guard);
    // Takes the camera out of service after a failed write; the caller holds
    // the queue lock and has looked the camera up. Never throws.
    void EnterRecoveryRequiredLocked(int camera_id, CameraState& camera) noexcept;
    // Adds the camera's refused reservations to its night row; keeps them
    // for the next flush when the write fails. Throws only a lock failure.
    void FlushDrops(int camera_id);
    // One status line with the camera's summed queue figure. Never throws.
    void LogTransition(int camera_id, const std::string& reason) noexcept;

    // Night side: called with the lifecycle lock held, the queue lock not.
    void TickNight(int camera_id, const ObservingNight& night, double now);
    bool ValidatePendingLineage(int camera_id, const std::string& root_fingerprint,
                                std::string* error);
    bool ReconcilePublished(int camera_id, std::string* error,
                            std::optional<std::string> suspended_night_key);
    static void InitializeFreshRuntime(CameraState& out, CamCfg config,
                                       CalibrationSnapshot snapshot,
                                       const CameraCalibrationState& state,
                                       const std::string& solver);
    void InstallFreshRuntimeLocked(CameraState runtime);

    // Day side and finalization.
    void TickDay(int camera_id, double now);
    void Finalize(int camera_id);
    bool FinalizeTokenMatchesLocked(int camera_id, const CameraState& snapshot) const;
    void GenerateSelectedReportBestEffort(int camera_id, int night_id,
                                          const CameraAutoCalibrationCandidate& candidate,
                                          const std::string& root_fingerprint) noexcept;
    bool BuildReportInput(const CameraAutoCalibrationCandidate& candidate, int night_id,
                          const std::string& root_fingerprint, AstrometryReportInput* input,
                          std::string* error) const;

    // Runtime control: called with the lifecycle lock held.
    void InvalidateCameraEligibility(int camera_id);
    bool SuspendOpenNight(int camera_id, const std::string& reason);
    void DiscardRuntimeCamera(int camera_id) noexcept;

    // Takes every queued item of the camera out of the queue, the others
    // keeping their order; into `taken` in queue order when given, else they
    // are destroyed. The caller holds the queue lock. Returns their number.
    std::size_t RemoveQueuedItemsLocked(int camera_id, std::vector<WorkItem>* taken);

    // The injected steady clock as nanoseconds.
    std::int64_t SteadyNowNs() const;
    bool BackendSupportsFixedScaleLocked() const;

    EventRecalibrationRepository& repository;
    CalibrationStore& calibration_store;
    StationCfg station;
    std::vector<CamCfg> camera_configs;
    DidUvuSolverRegistry::Entry solver_entry;
    std::string solver_options;
    EventRecalibrationServiceDependencies deps;
    std::shared_ptr<ReservationState> state;
    std::mutex lifecycle_mutex;
    std::mutex stop_mutex;
    std::condition_variable stop_cv;
    bool stop_in_progress = false;
    bool stopped = false;
    // Created by Start, destroyed at the end of the stop; assigned under the
    // queue lock because reservations test it there.
    std::unique_ptr<DidUvuSolverBackend> backend;
    std::thread worker;
};

// The service's copy of a camera configuration: the recalibration settings
// brought into range, and the queue capacity also capped at 64.
void NormalizeServiceCameraConfig(CamCfg& config);

// Writes a reason or error text the caller may have passed as null.
inline void SetText(std::string* text, const std::string& value) {
    if (text != nullptr) *text = value;
}

// Saturating count step: a negative count restarts from 0, the top stays.
void IncrementSaturating(std::int32_t& count);

// The status line every stored candidate and every transition writes.
// Never throws.
void LogStatus(const EventRecalibrationStatus& status, int event_id, int candidate_id,
               const std::string& reason) noexcept;
