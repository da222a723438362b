// The event recalibration service over a fresh database, with everything it
// calls out to under the test's control: a steady and a wall clock that move
// only when told, an evaluation step that returns a consistent candidate (or
// whatever a test scripts, and can be held in flight), a report generator that
// records its calls, and an in-process calibration solver with or without the
// fixed-scale fit. Its lines of the status log are captured.
//
// The station is the default one (110 E, 23 N, UTC+8): 21:00 local on
// 2024-03-10 is night "2024-03-10", noon the next day is day, and 21:00 local
// on 2024-03-11 is night "2024-03-11".
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "recalibration/calibration_snapshots.h"
#include "recalibration/event_recalibration_service.h"
#include "recalibration/event_recalibration_service_impl.h"
#include "repository_fixture.h"
#include "tests/support/log_capture.h"

// Reaches into a service's runtime state; friend of the service.
struct EventRecalibrationServiceTestAccess {
    using CameraState = EventRecalibrationService::ReservationState::CameraState;

    static EventRecalibrationService::ReservationState& State(EventRecalibrationService& service) {
        return *service.impl_->state;
    }
    // Runs `change` on the camera's runtime under the queue lock; false when
    // the camera has none.
    static bool WithCamera(EventRecalibrationService& service, int camera_id,
                           const std::function<void(CameraState&)>& change) {
        auto& state = State(service);
        std::lock_guard<std::mutex> lock(state.mutex);
        const auto it = state.cameras.find(camera_id);
        if (it == state.cameras.end()) return false;
        change(it->second);
        return true;
    }
    static std::optional<CameraState> Camera(EventRecalibrationService& service, int camera_id) {
        std::optional<CameraState> copy;
        WithCamera(service, camera_id, [&](CameraState& camera) { copy = camera; });
        return copy;
    }
    static EventRecalibrationService::Impl& Impl(EventRecalibrationService& service) {
        return *service.impl_;
    }
    static std::mutex& Lifecycle(EventRecalibrationService& service) {
        return service.impl_->lifecycle_mutex;
    }
    static std::size_t QueueLength(EventRecalibrationService& service) {
        auto& state = State(service);
        std::lock_guard<std::mutex> lock(state.mutex);
        return state.queue.size();
    }
};

namespace recal_test {

using Access = EventRecalibrationServiceTestAccess;
using Reservation = EventRecalibrationService::QueueReservation;

// 2024-03-10 00:00:00 UTC and the station's moments around it.
inline constexpr double kMarch10Utc = 1710028800.0;
inline constexpr double kFirstNight = kMarch10Utc + 13 * 3600.0;   // 21:00 local, 10 March
inline constexpr double kDay = kMarch10Utc + 28 * 3600.0;          // 12:00 local, 11 March
inline constexpr double kSecondNight = kMarch10Utc + 37 * 3600.0;  // 21:00 local, 11 March
inline constexpr const char* kFirstKey = "2024-03-10";
inline constexpr const char* kSecondKey = "2024-03-11";
inline constexpr const char* kSolverType = "FAKE";

// An in-process calibration solver; `fixed_scale` decides whether it offers
// the fixed-scale pointing fit, `configure_ok` whether it accepts options.
DidUvuSolverRegistry::Entry FakeSolverEntry(bool fixed_scale = true, bool configure_ok = true);

// The evaluation of a real fit of an event against `base`: the base pointing
// carried to the event time with its scale, distortion and photometry, so
// that every candidate of a night agrees on the camera's pointing.
EventRecalibrationProcessResult ConsistentResult(const CalibrationSnapshot& base,
                                                 double event_time);

// Holds the evaluation step until released, so that a test can act while an
// event is in flight.
class Gate {
  public:
    // Called from the worker: blocks while closed.
    void Pass();
    void Open();
    // True once a worker waits at the gate (within ten seconds).
    bool WaitForArrival();

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
    int arrived_ = 0;
};

class ServiceTest : public RepositoryTest {
  protected:
    ServiceTest();
    ~ServiceTest() override;

    // A camera row with recalibration on, its manual root calibration and
    // the store seeded with it, as the shell leaves them before the start.
    CalibrationSnapshot AddCamera(int camera_id, int queue_capacity = 2);
    CamCfg ConfiguredCamera(int camera_id, int queue_capacity = 2) const;
    // A camera whose first night ended with a promoted calibration, as the
    // last run left it; returns the pending calibration's id.
    int AddPendingCamera(int camera_id, CalibrationSnapshot* root_out = nullptr);

    EventRecalibrationServiceDependencies Dependencies();
    // Builds (not starts) the service over the cameras added so far.
    EventRecalibrationService& MakeService(DidUvuSolverRegistry::Entry solver = FakeSolverEntry());
    // Builds and starts it; fails the test when the start fails.
    EventRecalibrationService& StartService(DidUvuSolverRegistry::Entry solver = FakeSolverEntry());
    // Ticks at the first night and expects the camera collecting.
    void OpenFirstNight(int camera_id);
    // Reserves, submits and waits until the event has been stored.
    void SubmitAndWait(int camera_id, int event_id, double event_time);
    bool Submit(std::optional<Reservation> reservation, int camera_id, int event_id,
                double event_time);
    // Submits an event and waits until its evaluation is held at the gate
    // (engaged here when it is not yet).
    void HoldEventInFlight(int camera_id, int event_id, double event_time);

    void AdvanceSteady(std::chrono::nanoseconds by) { steady_ns += by.count(); }
    // Waits (ten seconds at most) until `done` holds.
    static bool WaitFor(const std::function<bool()>& done);
    bool WaitForState(int camera_id, const std::string& state);

    // The captured status lines of one camera, without the level prefix.
    std::vector<std::string> StatusLines(int camera_id) const;
    std::string NightState(int night_id);

    tw::test::LogCapture log;
    CalibrationStore calibration_store;
    std::atomic<std::int64_t> steady_ns{1'000'000'000'000};
    std::atomic<double> wall_seconds{kFirstNight};
    // The evaluation step the service calls; tests may replace it before the
    // service is made.
    std::function<EventRecalibrationProcessResult(const EventRecalibrationTask&,
                                                  const CalibrationSnapshot&)>
        process;
    std::optional<Gate> gate;  // engaged: every evaluation waits at it
    std::atomic<int> evaluations{0};
    // The service's hooks; empty unless a test sets them before MakeService.
    std::function<void()> before_commit;
    std::function<void()> after_insert;
    std::function<void()> day_tick;
    std::atomic<int> reports{0};
    bool report_ok = true;
    std::vector<CamCfg> cameras;
    std::unique_ptr<EventRecalibrationService> service;
};

}  // namespace recal_test
