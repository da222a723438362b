// The automatic event recalibration service: it re-fits each camera's pointing
// from the stars in its detected events, night by night. The event consumer
// reserves a queue slot before it saves an event (TryReserve) and hands the
// saved event over afterwards (Submit); the consumer's loop ticks the service
// with the wall clock about every 100 ms (Tick), which opens a camera's night
// at dusk, closes it at daybreak and activates a promoted calibration at the
// next dusk. One worker thread per service evaluates the events and finalizes
// the nights; the pages read status and candidates and steer a camera.
//
// Threads and locks: Tick only tries the service's lifecycle lock and skips
// itself when it is busy, and TryReserve, Submit and GetStatus take only a
// short queue lock, so the event consumer never waits for a start-up, a stop,
// an operator action or a fit. Start, Stop and the operator actions wait for
// the lifecycle lock. Locks, outermost first: the stop lock (alone), the
// lifecycle lock, the queue lock; the database mutex is taken inside each
// repository call and never under the queue lock.
//
// Times are Unix seconds (wall clock) unless a name says otherwise; ids are
// -1 when there is none. Status lines go to the default logger as
// "event_recalibration camera_id=... reason=...".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "astrometry/astrometry_report.h"
#include "astrometry/diduvu_solver_backend.h"
#include "catalog/diduvu_catalog.h"
#include "config/cam_cfg.h"
#include "config/recalibration_settings.h"
#include "config/station_cfg.h"
#include "plugin_host/plugin_registry.h"
#include "recalibration/candidate_records.h"
#include "recalibration/event_recalibration_records.h"
#include "storage/calibration_store.h"
#include "storage/recalibration_rows.h"

class EventRecalibrationRepository;

// What the service calls out to; every slot may be left empty. The first
// five get their defaults at construction: the steady clock, the system clock
// in Unix seconds, the quality test followed by the candidate fit (against
// the catalogue of `catalog_provider`, the built-in one when that is empty
// too), GenerateAstrometryReport and CalibrationStore::Activate with the
// snapshot's own root fingerprint. The three hooks have no default; tests use
// them to act at the points they name.
struct EventRecalibrationServiceDependencies {
    std::function<std::chrono::steady_clock::time_point()> steady_now;
    std::function<double()> wall_clock_seconds;
    std::function<EventRecalibrationProcessResult(
        const EventRecalibrationTask&, const CalibrationSnapshot&, const StationCfg&,
        const EventRecalibrationConfig&, DidUvuSolverBackend&)>
        process_event;
    std::function<bool(const AstrometryReportInput&, std::string*)> generate_report;
    std::function<bool(CalibrationStore&, CalibrationSnapshot)> activate_calibration;
    // Read only when `process_event` is empty as well.
    std::function<CatalogView()> catalog_provider;
    // Runs on the worker after a night's selection, before its commit.
    std::function<void()> before_finalize_commit_hook;
    // Runs inside a candidate's insert transaction, under the database mutex.
    std::function<void()> after_candidate_insert_hook;
    // Runs on the ticking thread before a night moves to "Finalizing".
    std::function<void()> day_tick_hook;
};

class EventRecalibrationService {
    class Impl;

  public:
    // The queue state shared with reservations and the worker.
    struct ReservationState;

    // A move-only ticket for one slot of one camera's queue. Destroyed or
    // released without being submitted, it gives its slot back, but only to
    // the very camera runtime and night that granted it; a ticket that
    // outlives its service does nothing.
    class QueueReservation {
      public:
        QueueReservation(std::weak_ptr<ReservationState> shared_state, int camera_id, int night_id,
                         int calibration_id, std::uint64_t service_generation, std::uint64_t token);
        QueueReservation(QueueReservation&& other) noexcept;
        QueueReservation& operator=(QueueReservation&& other) noexcept;
        QueueReservation(const QueueReservation&) = delete;
        QueueReservation& operator=(const QueueReservation&) = delete;
        ~QueueReservation();

        // Gives the slot back at most once; never throws.
        void Release() noexcept;

        int camera_id() const { return camera_id_; }
        int night_id() const { return night_id_; }
        int calibration_id() const { return calibration_id_; }
        bool released() const { return released_; }

      private:
        friend class Impl;

        std::weak_ptr<ReservationState> shared_state_;
        std::int32_t camera_id_ = -1;
        std::int32_t night_id_ = -1;
        std::int32_t calibration_id_ = -1;
        std::uint64_t service_generation_ = 0;
        std::uint64_t token_ = 0;
        bool released_ = false;  // set once submitted, released or moved from
    };

    // Keeps references to the repository and the store, which must outlive
    // the service. Starts nothing and touches no database.
    EventRecalibrationService(EventRecalibrationRepository& repository, CalibrationStore& store,
                              StationCfg station, std::vector<CamCfg> cameras,
                              DidUvuSolverRegistry::Entry solver_entry, std::string solver_options);
    EventRecalibrationService(EventRecalibrationRepository& repository, CalibrationStore& store,
                              StationCfg station, std::vector<CamCfg> cameras,
                              DidUvuSolverRegistry::Entry solver_entry, std::string solver_options,
                              EventRecalibrationServiceDependencies dependencies);
    EventRecalibrationService(const EventRecalibrationService&) = delete;
    EventRecalibrationService& operator=(const EventRecalibrationService&) = delete;
    // Stops with a zero limit: queued events are dropped, the event being
    // evaluated is abandoned, and the worker is joined before it returns.
    ~EventRecalibrationService();

    // Sets up the solver and every camera's runtime from the database,
    // resuming a night left open by the last run. False with `reason` (may
    // be null) on "service_stopped" (a stop has begun), "service_stopping",
    // the solver's error text, a camera row that cannot be read back
    // ("camera_not_committed" when the repository says nothing), or an
    // exception's text; a failed start leaves the service not running and
    // may be retried. A camera that cannot take part is started "Disabled"
    // without failing the start. True, doing nothing, when already running.
    bool Start(std::string* reason);

    // A slot in the camera's queue, or nothing when the camera does not
    // collect now or its queue or night is full (these two count a drop).
    // Never throws; allocates nothing.
    std::optional<QueueReservation> TryReserve(int camera_id);
    // Queues the saved event; true when queued. The reservation is consumed
    // in every case; the task is moved from only when it passed every check.
    // False for a stale or released reservation or an unusable task.
    bool Submit(QueueReservation&& reservation, EventRecalibrationTask&& task);
    // Drives every camera's night by the wall clock; never throws, and
    // returns at once when another tick, a start, a stop or an operator
    // action holds the lifecycle lock.
    void Tick(double now_unix_seconds);

    // A copy of the camera's status with `queued` = reserved + queued +
    // running; state "Unknown" for a camera the service does not know.
    EventRecalibrationStatus GetStatus(int camera_id) const;
    // The camera's candidate rows, at most `limit` clamped to 0..1000;
    // empty on any failure. Works started or not.
    std::vector<CameraAutoCalibrationCandidate> GetCandidates(int camera_id, int limit) const;

    // Operator actions; false with a reason token in `reason` (may be null).
    bool CancelPending(int camera_id, std::string* reason);
    bool RollbackPrevious(int camera_id, std::string* reason);
    // After a manual calibration was saved: rebuilds the camera's runtime so
    // that it collects again from the next night. Throws only when the
    // calibration store cannot be locked.
    void OnManualCalibrationChanged(int camera_id);
    // After a camera's identity changed: ends its open nights with `reason`
    // and drops its lineage and runtime. False with `error` (may be null).
    bool InvalidateCamera(int camera_id, const std::string& reason, std::string* error,
                          const CamCfg* replacement);
    // Installs a changed configuration of the same camera (same type,
    // device, size and active calibration); anything else is ignored.
    void UpdateCameraConfig(const CamCfg& config);

    // Stops once, for good; a second caller waits for the first. `limit`
    // bounds only the wait for the event being evaluated; the worker is
    // always joined. Never throws.
    void Stop(std::chrono::milliseconds limit);

  private:
    friend struct EventRecalibrationServiceTestAccess;

    std::unique_ptr<Impl> impl_;
};
