#include "pages.h"
#include "ui/review/review_pages.h"

// Each page group adds its draw functions here as it joins the program, for
// example `pages.latest = drawLatestMeteorsUI;`.
void InstallPages(PageTable& pages) {
    pages.latest = drawLatestMeteorsUI;
    pages.history = drawHistoryMeteorsUI;
    pages.stats = drawStatis;
    pages.file_detect = drawFileDetUI;
    RegisterReviewPageTasks();
}
