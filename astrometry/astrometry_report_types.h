#pragma once

// Values that the steps of an astrometry report share: pixel positions, the
// residual figures and the sky-to-image projection at the event's time.

#include <cstdint>
#include <optional>
#include <unordered_map>

#include "config/diduvu_model.h"
#include "diduvu_calibration_types.h"

namespace tw::astrometry_report {

struct Point {
    double x = 0.0;
    double y = 0.0;
};

// Root mean squares of the residual samples; 0 without matches.
struct ReportMetrics {
    double rms_px = 0.0;
    double rms_arcsec = 0.0;
};

// Catalogue id to projected position, only for stars that project.
using ProjectedPositions = std::unordered_map<std::int32_t, Point>;
// Observation id to the observation in the report input.
using ObservationLookup = std::unordered_map<std::int32_t, const ImageStarObs*>;

// Sky to image through the corrected pointing (with refraction) and the
// solution's distortion about the image centre.
class ReportProjection {
  public:
    ReportProjection(const PlatePointingModel& correctedPointing, const ProjectionContext& context,
                     const DistortionModel& distortion, std::int32_t width, std::int32_t height);

    // Nothing when the position does not project or gives a non-finite
    // pixel; the pixel may lie outside the image.
    std::optional<Point> Project(double ra, double dec) const;

    const PlatePointingModel& Pointing() const { return pointing_; }
    const ProjectionContext& Context() const { return context_; }
    double Cx() const { return cx_; }
    double Cy() const { return cy_; }

  private:
    const PlatePointingModel& pointing_;
    const ProjectionContext& context_;
    const DistortionModel& distortion_;
    double cx_;
    double cy_;
};

}  // namespace tw::astrometry_report
