// The list states of the review pages, one per page, created on first use
// and kept until the program ends, and the deletion of events that every
// list follows. GUI thread only (the shutdown's cancel-and-wait runs there
// too).
#pragma once

#include <functional>

#include "meteor_list_logic.h"
#include "meteor_list_state.h"

MeteorListUIState& LatestListState();
MeteorListUIState& HistoryListState();
MeteorListUIState& FileDetListState();

// Runs `edit` (a page's deletion) with a remover that deletes events
// (RemoveMeteorEvent); every meteor it deleted then leaves the Latest and
// History lists too, and with Latest the File Detect table, so that no list
// keeps a meteor whose event is gone. Call holding no lock; `edit` may hold
// live_mtx while it removes.
void DeleteMeteorEvents(const std::function<void(const MeteorRemover&)>& edit);

// Asks a running file detection to stop and returns once it has ended.
void CancelAndWaitFileDetection();
