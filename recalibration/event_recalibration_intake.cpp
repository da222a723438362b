// How events enter the event recalibration service: queue reservations, the
// submission of a saved event, and the periodic tick that drives the nights.
#include <cmath>
#include <cstdint>
#include <utility>

#include "event_recalibration_service_impl.h"

namespace {

// At most this many events of one camera are taken in one night.
constexpr std::int64_t kMaxEventsPerNight = 4096;

}  // namespace

// ---------------------------------------------------------------------------
// Reservations

EventRecalibrationService::QueueReservation::QueueReservation(
    std::weak_ptr<ReservationState> shared_state, int camera_id, int night_id, int calibration_id,
    std::uint64_t service_generation, std::uint64_t token)
    : shared_state_(std::move(shared_state)),
      camera_id_(camera_id),
      night_id_(night_id),
      calibration_id_(calibration_id),
      service_generation_(service_generation),
      token_(token) {}

// Moving hands the slot over: the source ends up marked as released, so its destructor cannot give
// back a slot that the new object now holds.
EventRecalibrationService::QueueReservation::QueueReservation(QueueReservation&& other) noexcept
    : shared_state_(std::move(other.shared_state_)),
      camera_id_(other.camera_id_),
      night_id_(other.night_id_),
      calibration_id_(other.calibration_id_),
      service_generation_(other.service_generation_),
      token_(other.token_),
      released_(other.released_) {
    other.shared_state_.reset();
    other.released_ = true;
}

EventRecalibrationService::QueueReservation& EventRecalibrationService::QueueReservation::operator=(
    QueueReservation&& other) noexcept {
    // A self-move has to leave early, because Release below would give back the very slot this
    // object is meant to keep.
    if (this == &other) return *this;
    // The slot held so far goes back before its camera, night and token are overwritten;
    // afterwards nothing would identify it.
    Release();
    shared_state_ = std::move(other.shared_state_);
    camera_id_ = other.camera_id_;
    night_id_ = other.night_id_;
    calibration_id_ = other.calibration_id_;
    service_generation_ = other.service_generation_;
    token_ = other.token_;
    released_ = other.released_;
    other.shared_state_.reset();
    other.released_ = true;
    return *this;
}

// A reservation dropped without being submitted returns its slot here. After Submit this does
// nothing, since every path through Submit leaves released_ set.
EventRecalibrationService::QueueReservation::~QueueReservation() {
    Release();
}

// The flag makes repeated calls harmless. The state is held weakly, so a reservation may outlive
// it, and then there is no counter left to correct. The call below locks the state mutex, so the
// caller must not hold it.
void EventRecalibrationService::QueueReservation::Release() noexcept {
    if (released_) return;
    released_ = true;
    const std::shared_ptr<ReservationState> state = shared_state_.lock();
    if (!state) return;
    state->Release(camera_id_, night_id_, service_generation_, token_);
}

void EventRecalibrationService::ReservationState::Release(int camera_id, int night_id,
                                                          std::uint64_t service_generation,
                                                          std::uint64_t token) noexcept {
    // Locking a mutex can throw, and this is reached from a destructor, where an escaping
    // exception would end the program.
    try {
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = cameras.find(camera_id);
        if (it == cameras.end()) return;
        CameraState& camera = it->second;
        // The counter moves only for a reservation that matches the present generation, night and
        // token, and the last test keeps it from going below zero.
        if (service_generation == generation && service_generation == camera.generation &&
            night_id == camera.night_id && token == camera.token && camera.reserved > 0) {
            --camera.reserved;
        }
    } catch (...) {
    }
}

// ---------------------------------------------------------------------------
// TryReserve and Submit

std::optional<EventRecalibrationService::QueueReservation>
EventRecalibrationService::Impl::TryReserve(int camera_id) noexcept {
    try {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (!state->running) return std::nullopt;
        const auto it = state->cameras.find(camera_id);
        if (it == state->cameras.end() || state->stopping) return std::nullopt;
        CameraState& camera = it->second;
        // The calibration has to describe images of exactly the configured size. Refusals here are
        // not counted as drops; only the capacity and night limits below are.
        if (!camera.eligible || !camera.cam_cfg.autoRecalibrationEnabled ||
            camera.status.state != kNightCollecting || camera.night_id < 0 ||
            camera.base_snapshot.calibration_id < 0 ||
            camera.base_snapshot.image_width != camera.cam_cfg.width ||
            camera.base_snapshot.image_height != camera.cam_cfg.height ||
            !BackendSupportsFixedScaleLocked()) {
            return std::nullopt;
        }
        // Slots that are promised, waiting or in work all use up capacity. With a capacity of 8, 1
        // reserved, 5 queued and 2 running make 8, so the next request is refused.
        const std::int64_t in_queue =
            static_cast<std::int64_t>(camera.reserved) + camera.queued + camera.running;
        // Processed events count towards the night's limit as well: 10 in the queue and 4086
        // processed reach 4096, and the request is refused.
        if (in_queue >= camera.cam_cfg.autoRecalibrationQueueCapacity ||
            in_queue + camera.status.processed >= kMaxEventsPerNight) {
            IncrementSaturating(camera.pending_drops);
            IncrementSaturating(camera.status.dropped);
            return std::nullopt;
        }
        ++camera.reserved;
        // The night, calibration, generation and token stored here are what Submit later compares
        // with the camera to notice that it has moved on.
        return QueueReservation(state, camera_id, camera.night_id,
                                camera.base_snapshot.calibration_id, camera.generation,
                                camera.token);
    } catch (...) {
        return std::nullopt;
    }
}

// Turns a reserved slot into a queued work item. The reservation is spent whatever the result,
// while the task is moved from only once the checks have passed.
bool EventRecalibrationService::Impl::Submit(QueueReservation&& reservation,
                                             EventRecalibrationTask&& task) noexcept {
    const std::shared_ptr<ReservationState> owner = reservation.shared_state_.lock();
    if (!owner || owner != state || reservation.released_) {
        reservation.Release();
        return false;
    }
    std::unique_lock<std::mutex> lock(state->mutex, std::defer_lock);
    try {
        lock.lock();
    } catch (...) {
        reservation.Release();
        return false;
    }
    const auto it = state->cameras.find(reservation.camera_id_);
    CameraState* camera = it == state->cameras.end() ? nullptr : &it->second;

    // Time passes between TryReserve and this call, so the camera is checked again under the lock;
    // opening a night raises the token, for example, and older reservations then fail. Negative
    // sizes are ruled out before the casts, since -1 would become a huge unsigned value.
    const bool acceptable =
        camera != nullptr && !state->stopping && task.camera_id == reservation.camera_id_ &&
        task.event_id >= 0 && std::isfinite(task.event_time) && task.event_time > 0.0 &&
        task.image.data != nullptr && camera->cam_cfg.width >= 0 && camera->cam_cfg.height >= 0 &&
        task.image.width == static_cast<std::size_t>(camera->cam_cfg.width) &&
        task.image.height == static_cast<std::size_t>(camera->cam_cfg.height) &&
        camera->night_id == reservation.night_id_ &&
        camera->base_snapshot.calibration_id == reservation.calibration_id_ &&
        camera->generation == reservation.service_generation_ &&
        camera->generation == state->generation && camera->token == reservation.token_ &&
        camera->reserved > 0 && camera->eligible;
    if (!acceptable) {
        // The slot is returned by hand because Release would lock the mutex that this thread
        // already holds.
        if (camera != nullptr && camera->reserved > 0 &&
            camera->generation == reservation.service_generation_ &&
            camera->night_id == reservation.night_id_ && camera->token == reservation.token_) {
            --camera->reserved;
        }
        reservation.released_ = true;
        return false;
    }

    // This has to be set before the task is moved into the item below.
    task.base_calibration_id = camera->base_snapshot.calibration_id;
    try {
        WorkItem item;
        item.task = std::move(task);
        item.snapshot = camera->base_snapshot;
        item.config = EventRecalibrationConfigOf(camera->cam_cfg);
        item.night_id = camera->night_id;
        item.night_key = camera->status.night_key;
        item.generation = camera->generation;
        item.token = camera->token;
        item.eligibility = camera->eligibility;
        // TickNight raises this number when it opens a night, so the value stored here ties the
        // item to the time it was queued.
        item.eligibility_generation =
            camera->eligibility ? camera->eligibility->generation.load() : 0;
        // The counters change only after this step, the last one that can throw, so a failure has
        // just the reserved slot to undo.
        state->queue.push_back(std::move(item));
    } catch (...) {
        --camera->reserved;
        reservation.released_ = true;
        return false;
    }
    // The slot passes from reserved to queued under one lock, so the total seen by TryReserve
    // stays the same: 2 + 3 becomes 1 + 4.
    --camera->reserved;
    ++camera->queued;
    camera->status.queued = camera->queued;
    reservation.released_ = true;
    lock.unlock();
    state->cv.notify_one();
    return true;
}

// ---------------------------------------------------------------------------
// Tick

void EventRecalibrationService::Impl::Tick(double now) noexcept {
    try {
        // A tick that finds the lifecycle mutex taken is skipped instead of waiting; otherwise the
        // mutex is held until the last camera is done.
        std::unique_lock<std::mutex> lifecycle(lifecycle_mutex, std::try_to_lock);
        if (!lifecycle.owns_lock()) return;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (!state->running || state->stopping) return;
        }
        const ObservingNight night = ClassifyObservingNight(now, station);
        // The ids are copied because the per-camera work takes the state mutex itself and may
        // replace entries of the map.
        std::vector<int> ids;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            ids.reserve(state->cameras.size());
            for (const auto& entry : state->cameras) ids.push_back(entry.first);
        }
        for (const int camera_id : ids) {
            {
                // The lock is free between cameras, so a stop or a removed camera has to be
                // noticed before each one.
                std::lock_guard<std::mutex> lock(state->mutex);
                if (!state->running || state->stopping) return;
                if (state->cameras.count(camera_id) == 0) continue;
            }
            FlushDrops(camera_id);
            if (night.night) {
                TickNight(camera_id, night, now);
            } else {
                TickDay(camera_id, now);
            }
        }
    } catch (...) {
    }
}
