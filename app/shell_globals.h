// The application's long-lived objects that the pipeline and the pages share.
// Each one locks itself where the comment says so.
#pragma once

#include "camera_mask_store.h"
#include "classifier.h"
#include "video_exporter.h"

// Detection-mask snapshots per camera; its own mutex.
extern CameraMaskSnapshotStore camMasks;
// The one classifier (network input 128 until a model says otherwise); its
// own mutex.
extern Classifier classifier;
// The one video exporter: configured at start-up, then used only by the
// event-consumer thread.
extern VideoExporter video_exporter;
