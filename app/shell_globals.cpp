#include "shell_globals.h"

// Constructed in this order before main and destroyed in reverse after it.
Classifier classifier;
VideoExporter video_exporter;
CameraMaskSnapshotStore camMasks;
