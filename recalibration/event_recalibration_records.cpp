// The moves of EventRecalibrationTask, declared in event_recalibration_records.h.

#include "event_recalibration_records.h"

#include <utility>

EventRecalibrationTask::EventRecalibrationTask(EventRecalibrationTask&& other) noexcept {
    *this = std::move(other);
}

EventRecalibrationTask& EventRecalibrationTask::operator=(EventRecalibrationTask&& other) noexcept {
    if (this == &other) return *this;
    // The plain fields are copied so that the source still names its event;
    // only the owned buffers and the point list leave it.
    camera_id = other.camera_id;
    event_id = other.event_id;
    event_time = other.event_time;
    image_path = other.image_path;
    base_calibration_id = other.base_calibration_id;
    // A view's move frees the target's old pixels and leaves the source empty.
    image = std::move(other.image);
    mask = std::move(other.mask);
    mask_geometry.box = other.mask_geometry.box;
    mask_geometry.track_points = std::move(other.mask_geometry.track_points);
    other.mask_geometry.track_points.clear();
    return *this;
}
