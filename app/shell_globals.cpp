#include "shell_globals.h"

// Constructed in this order before main and destroyed in reverse after it.
PluginManager g_pluginMgr;
CameraMaskSnapshotStore camMasks;
Classifier classifier;
VideoExporter video_exporter;
