#include <cmath>

#include "astrometry_report_types.h"
#include "diduvu_distortion.h"
#include "diduvu_projection.h"

namespace astrometry_report {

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
    double x = 0.0;
    double y = 0.0;
    if (!SkyToPixelCorrected(pointing_, context_, ra, dec, cx_, cy_, x, y)) return std::nullopt;
    double dx = x - cx_;
    double dy = y - cy_;
    ApplyDistortion(distortion_, cx_, cy_, dx, dy);
    const Point p{cx_ + dx, cy_ + dy};
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return std::nullopt;
    return p;
}

}  // namespace astrometry_report
