/*
 * Converts between sky positions and image pixels through one calibration, and measures how far
 * two calibrations disagree. SkyToImage projects and then applies the lens model to the offset
 * from the centre; ImageToSky undoes the same stages in reverse. PixelShift chains the two, so
 * every call in it shares one centre and one context.
 */
#include "sky_mapping.h"

#include <cmath>

#include "astrometry/diduvu_astrometry.h"
#include "astrometry/diduvu_distortion.h"
#include "astrometry/diduvu_projection.h"

namespace tw::sky_mapping {

std::array<std::pair<double, double>, 5> SamplePixels(int width, int height) {
    return {{{width * 0.5, height * 0.5},
             {0.0, 0.0},
             {width - 1.0, 0.0},
             {0.0, height - 1.0},
             {width - 1.0, height - 1.0}}};
}

bool SkyToImage(const PlateCalibSolution& solution, const ProjectionContext& context, double ra,
                double dec, double cx, double cy, double* x, double* y) {
    if (!SkyToPixelCorrected(solution.pointing, context, ra, dec, cx, cy, *x, *y)) {
        return false;
    }
    double dx = *x - cx;
    double dy = *y - cy;
    ApplyDistortion(solution.distortion, cx, cy, dx, dy);
    *x = cx + dx;
    *y = cy + dy;
    return true;
}

bool ImageToSky(const PlateCalibSolution& solution, const ProjectionContext& context, double px,
                double py, double cx, double cy, double* ra, double* dec) {
    double dx = px - cx;
    double dy = py - cy;
    // The lens model comes off first because the projection works on undistorted offsets;
    // refraction comes off last because it is a correction to the sky position.
    RemoveDistortion(solution.distortion, cx, cy, dx, dy);
    PixelToSky(solution.pointing, cx + dx, cy + dy, cx, cy, *ra, *dec);
    if (context.refraction) {
        RemoveRefractionRaDec(context.jd, context.lat_rad, context.lon_rad, *ra, *dec);
    }
    return std::isfinite(*ra) && std::isfinite(*dec);
}

bool PixelShift(const PlateCalibSolution& from, const PlateCalibSolution& to,
                const ProjectionContext& context, double px, double py, double cx, double cy,
                double* shift) {
    double ra = 0.0;
    double dec = 0.0;
    double x1 = 0.0;
    double y1 = 0.0;
    double x2 = 0.0;
    double y2 = 0.0;
    // The order matters: the first call fills ra and dec for the other two. Both forward mappings
    // start from that same position, so equal solutions give a shift of 0.
    if (!ImageToSky(from, context, px, py, cx, cy, &ra, &dec) ||
        !SkyToImage(from, context, ra, dec, cx, cy, &x1, &y1) || !std::isfinite(x1) ||
        !std::isfinite(y1) || !SkyToImage(to, context, ra, dec, cx, cy, &x2, &y2) ||
        !std::isfinite(x2) || !std::isfinite(y2)) {
        return false;
    }
    *shift = std::hypot(x2 - x1, y2 - y1);
    return std::isfinite(*shift);
}

}  // namespace tw::sky_mapping
