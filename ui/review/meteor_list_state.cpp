/*
 * Waits for the batch task or polls its future; an invalid future counts as no task, and the
 * destructor waits without asking for a stop.
 */
#include "meteor_list_state.h"

#include <chrono>

MeteorListUIState::~MeteorListUIState() {
    if (yolo_future.valid()) yolo_future.wait();
}

bool MeteorListUIState::BatchRunning() const {
    return yolo_future.valid() &&
           yolo_future.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

void MeteorListUIState::CancelAndWaitBatch() {
    yolo_cancel.store(true);
    if (yolo_future.valid()) yolo_future.wait();
}
