#pragma once

// The two records that cross the recalibration service's boundary: one
// saved meteor event handed in by the event consumer (moved, never copied),
// and one camera's state as the service reports it. Times are Unix seconds;
// ids are -1 when there is none.

#include <Simd/Simd.h>

#include <cstdint>
#include <string>

#include "event_stack_quality.h"

struct EventRecalibrationTask {
    std::int32_t camera_id = -1;
    std::int32_t event_id = -1;  // the stored meteor row; must be 0 or more
    double event_time = 0.0;     // must be positive and finite
    std::string image_path;      // the event's saved picture
    // The caller leaves -1; Submit sets the camera's base calibration id.
    std::int32_t base_calibration_id = -1;
    Simd::View<Simd::MiAllocator> image;  // Gray8 stack of the event's frames
    Simd::View<Simd::MiAllocator> mask;   // Gray8 camera mask of that size, or empty
    EventMaskGeometry mask_geometry;

    EventRecalibrationTask() = default;
    EventRecalibrationTask(EventRecalibrationTask&& other) noexcept;
    // Exchanges the image buffers (the previous ones are freed with the
    // source) and leaves the source with empty images and no track points.
    EventRecalibrationTask& operator=(EventRecalibrationTask&& other) noexcept;
    EventRecalibrationTask(const EventRecalibrationTask&) = delete;
    EventRecalibrationTask& operator=(const EventRecalibrationTask&) = delete;
};

// The states of a camera's status besides those it takes over from its night
// row ("Collecting", "Finalizing", "Pending", "Activated", "FinalizedNoUpdate").
namespace recalibration_state {
inline constexpr const char* kUnknown = "Unknown";    // only from GetStatus: no runtime
inline constexpr const char* kDisabled = "Disabled";  // cannot take part
inline constexpr const char* kIdle = "Idle";          // a runtime without an open night
inline constexpr const char* kRecoveryRequired = "RecoveryRequired";  // out until rebuilt
inline constexpr const char* kStopping = "Stopping";
inline constexpr const char* kStopped = "Stopped";
}  // namespace recalibration_state

struct EventRecalibrationStatus {
    std::int32_t camera_id = -1;
    std::string night_key;  // "YYYY-MM-DD"; empty when there is none
    std::string state;      // "Collecting", "Pending", ... ("Unknown" only from GetStatus)
    std::int32_t base_calibration_id = -1;
    std::string solver_type;  // type of the calibration-solver plug-in
    std::int32_t processed = 0;
    std::int32_t qualified = 0;
    std::int32_t rejected = 0;
    std::int32_t queued = 0;  // reserved + queued + running in every copy handed out
    std::int32_t dropped = 0;
    std::int32_t active_calibration_id = -1;
    std::int32_t previous_calibration_id = -1;
    std::int32_t pending_calibration_id = -1;
    std::int32_t selected_candidate_id = -1;
    std::string final_reason;  // snake_case token of the last transition
    std::string report_status;
};
