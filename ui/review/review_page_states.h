// The list states of the review pages, one per page, created on first use
// and kept until the program ends. GUI thread only (the shutdown's
// cancel-and-wait runs there too).
#pragma once

#include "meteor_list_state.h"

MeteorListUIState& LatestListState();
MeteorListUIState& HistoryListState();
MeteorListUIState& FileDetListState();

// Asks a running file detection to stop and returns once it has ended.
void CancelAndWaitFileDetection();
