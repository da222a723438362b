#pragma once

// The astrometry report of one calibrated event: the event's stacked image
// annotated with the calibration (".astrometry.png") and a JSON document with
// the residual of every star match (".astrometry.json"), written beside the
// event's files. Both files are written to exclusively created temporaries,
// read back and verified, and only then published under their final names by
// hard links: a final name is either absent or a complete file, an existing
// file is never replaced, and a failed run removes whatever it created.

#include <cstdint>
#include <string>
#include <vector>

#include "catalog/catalog_star.h"
#include "config/config.h"
#include "config/diduvu_model.h"
#include "diduvu_calibration_types.h"

// Everything one report needs; the report reads nothing else but the event
// image file named here.
struct AstrometryReportInput {
    std::string event_image_path;   // the event's stacked image, a PNG file
    std::string output_image_path;  // both outputs empty: names derived from the event image
    std::string output_json_path;
    std::string report_identity;  // opaque, copied into the JSON document
    std::int32_t image_width = 0;
    std::int32_t image_height = 0;
    double event_time = 0.0;  // Unix seconds; the projection time of the report
    StationCfg station;       // longitude, latitude and altitude are read
    PlateCalibSolution solution;
    std::vector<ImageStarObs> observations;
    std::vector<CatalogStar> catalog_stars;
    std::vector<StarMatch> matches;
    std::vector<ResidualSample> residuals;  // one per match, in match order
};

// True when both final files were published. `error` (may be null) is
// emptied first and receives an English message on failure. Never throws.
bool GenerateAstrometryReport(const AstrometryReportInput& input, std::string* error);
