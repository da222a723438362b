// The review pages' background tasks as the shutdown sees them.
#include "app/shell_globals.h"
#include "app/shutdown.h"
#include "review_page_states.h"
#include "review_pages.h"

void RegisterReviewPageTasks() {
    RegisterPageBackgroundTask(
        "file detection", [] { det_cancel.store(true); }, CancelAndWaitFileDetection);
    // Each lambda copies the pointer, not the loop variable, so the registered pair still acts on
    // its own list after the loop ends; the list states live as long as the program.
    for (MeteorListUIState* state :
         {&LatestListState(), &HistoryListState(), &FileDetListState()}) {
        RegisterPageBackgroundTask(
            "batch re-classification", [state] { state->yolo_cancel.store(true); },
            [state] { state->CancelAndWaitBatch(); });
    }
}
