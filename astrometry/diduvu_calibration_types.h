#pragma once

// The records of a calibration session: stars measured in an image, their
// pairing with catalogue stars by id, the residual of each pair, and the
// session that holds them with its fitted solution.

#include <cstdint>
#include <string>
#include <vector>

#include "catalog/catalog_star.h"
#include "config/diduvu_model.h"

struct ImageStarObs {
    std::int32_t id = -1;  // unique within a session; -1 until assigned
    double x = 0.0;        // refined (centroid) position, pixels
    double y = 0.0;
    double raw_x = 0.0;  // position as picked or extracted, pixels
    double raw_y = 0.0;
    double flux = 0.0;
    double peak = 0.0;
    double fwhm = 0.0;
    double snr = 0.0;
    bool manual = true;
    bool locked = false;
    float quality = 0.0f;  // 0 to 1
    double mag = 99.0;     // 99: not measured
};

struct StarMatch {
    std::int32_t obs_id;  // ImageStarObs::id
    std::int32_t cat_id;  // CatalogStar::id
    double weight;
    double residual_px = 0.0;
    double residual_arcsec = 0.0;
};

// Residual of one match, in the order of the match list.
struct ResidualSample {
    double dx;
    double dy;
    double radial_err_px;
    double angular_err_arcsec;
};

struct CalibImageInfo {
    // Texts "live" and "file".
    enum class Source : std::int32_t { Live = 0, File = 1 };
};

// One calibration session. The residuals are valid only while there is one
// per match; whoever changes the matches drops or recomputes them.
struct CalibSessionData {
    std::int32_t width = 0;
    std::int32_t height = 0;
    double timestamp_unix = 0.0;
    std::string source;
    CalibImageInfo::Source src_type = CalibImageInfo::Source::File;
    std::vector<ImageStarObs> observations;
    std::vector<CatalogStar> catalog_stars;
    std::vector<StarMatch> matches;
    PlateCalibSolution solution;
    std::vector<ResidualSample> residuals;
    std::int32_t next_obs_id = 1;
    std::int32_t next_match_id = 1;
};
