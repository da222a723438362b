/*
 * Turns a sky position into a distorted pixel about the image centre and reports failure as an
 * empty optional.
 */
#include <cmath>

#include "astrometry_report_types.h"
#include "diduvu_projection.h"

namespace tw::astrometry_report {

// Stores references, so the pointing, context and distortion must outlive this object. Dividing by
// 2.0 keeps the half pixel of an odd size: 1921 gives 960.5.
ReportProjection::ReportProjection(const PlatePointingModel& correctedPointing,
                                   const ProjectionContext& context,
                                   const DistortionModel& distortion, std::int32_t width,
                                   std::int32_t height)
    : pointing_(correctedPointing),
      context_(context),
      distortion_(distortion),
      cx_(width / 2.0),
      cy_(height / 2.0) {}

std::optional<Point> ReportProjection::Project(double ra, double dec) const {
    Point p;
    if (!SkyToDistortedPixel(pointing_, context_, distortion_, ra, dec, cx_, cy_, p.x, p.y))
        return std::nullopt;
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return std::nullopt;
    return p;
}

}  // namespace tw::astrometry_report
