#pragma once

// A synthetic calibrated event for the astrometry report: a dark night image
// with catalogue stars at their projected positions, and a report input whose
// observations, matches and residuals agree with that projection.

#include <filesystem>

#include "astrometry/astrometry_report.h"

namespace event_astro_test {

struct DemoReportOptions {
    int width = 640;
    int height = 480;
    int stars = 10;
    double scale = 120.0;  // arcseconds per pixel
};

// Writes `directory`/ev.png and returns the input of a report on it; the
// output paths are left empty, so the report derives its names.
AstrometryReportInput MakeDemoReportEvent(const std::filesystem::path& directory,
                                          const DemoReportOptions& options = {});

}  // namespace event_astro_test
