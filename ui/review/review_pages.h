// The review pages of the main window: Latest, History, Stats and File
// Detect, each drawn once per frame on the GUI thread while its stage is
// shown, and their background tasks (file detection, batch
// re-classification), which the shutdown cancels and waits for.
#pragma once

void drawLatestMeteorsUI();
void drawHistoryMeteorsUI();
void drawStatis();
void drawFileDetUI();

// Registers the pages' background tasks with the shutdown's cancel-and-wait.
// Call once on the GUI thread before the first frame.
void RegisterReviewPageTasks();
