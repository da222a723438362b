// What a saved event hands to the automatic recalibration: a grey copy of
// its stack, a copy of the camera's detection mask of the same size, and
// where the meteor lies, so that the stars can be measured around it.
// Event-consumer thread; the mask store locks itself.
#pragma once

#include <Simd/Simd.h>

#include "detector/meteor.h"
#include "event_records.h"
#include "recalibration/event_recalibration_records.h"

class CameraMaskSnapshotStore;

// The two owned Gray8 images of a task, made before the event is saved.
struct RecalibrationImages {
    Simd::View<Simd::MiAllocator> image;  // the stack as grey
    Simd::View<Simd::MiAllocator> mask;   // the camera's mask, or empty
};

// Makes the grey copy of a Gray8 or Bgr24 stack (colour through the
// library's BGR-to-grey conversion) and copies the camera's mask snapshot
// when the store has one; no store or no snapshot leaves the mask empty.
// False when the stack has another format or an unusable size or stride, or
// when the snapshot is not a Gray8 image of the stack's size: the event then
// gets no task.
bool PrepareRecalibrationImages(const Simd::View<Simd::MiAllocator>& stack,
                                CameraMaskSnapshotStore* masks, int camera_id,
                                RecalibrationImages& images);

// Fills `task` for a saved event: the camera, the saved id and picture, the
// event time, no base calibration (-1), the two images (moved in), the
// meteor's box and the centres of its track samples in track order.
void FillRecalibrationTask(const Simd::Motion::Meteor& meteor, const SaveMeteorEventResult& saved,
                           RecalibrationImages& images, EventRecalibrationTask& task);
