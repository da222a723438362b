#include "pages.h"

// Each page group adds its draw functions here as it joins the program, for
// example `pages.latest = drawLatestMeteorsUI;`.
void InstallPages(PageTable& /*pages*/) {}
