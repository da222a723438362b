// The application's long-lived objects that the pipeline and the pages share.
// Each one locks itself where the comment says so.
#pragma once

#include "camera_mask_store.h"
#include "classifier.h"
#include "plugin_manager.h"
#include "video_exporter.h"

// g_pluginMgr (declared in plugin_manager.h) is defined with these: it is
// constructed first and destroyed last, so the plug-in libraries stay loaded
// until every object holding a plug-in context is gone.

// Detection-mask snapshots per camera; its own mutex.
extern CameraMaskSnapshotStore camMasks;
// The one classifier (network input 128 until a model says otherwise); its
// own mutex.
extern Classifier classifier;
// The one video exporter: configured at start-up, then used only by the
// event-consumer thread.
extern VideoExporter video_exporter;
