/*
 * Picks a usable observation time, stores it with the station in a session and its projection
 * context, and turns a solved plate model back into a time, a field width and a pointing. The
 * derivation reads the latitude and longitude that the storing step converts to radians, so a
 * context filled there can be passed straight on.
 */
#include "diduvu_calibration_workflow.h"

#include <cmath>

#include "angle_wrap.h"
#include "diduvu_astrometry.h"

using namespace astro_detail;

namespace {

// A valid time, and a valid plate scale, is a finite number above zero.
bool IsFinitePositive(double value) {
    return std::isfinite(value) && value > 0.0;
}

}  // namespace

double ResolveDidUvuObservationTime(double primary, double secondary, double fallback) {
    for (double t : {primary, secondary, fallback}) {
        if (IsFinitePositive(t)) return t;
    }
    return 0.0;
}

void ApplyDidUvuObservationTime(double time_unix, double lat_deg, double lon_deg,
                                CalibSessionData& session, ProjectionContext& ctx) {
    if (!IsFinitePositive(time_unix)) return;
    session.timestamp_unix = time_unix;
    ctx.lat_rad = lat_deg * kDegToRad;
    ctx.lon_rad = lon_deg * kDegToRad;
    ctx.jd = UnixToJD(time_unix);
}

bool DeriveDidUvuInitialGuessValues(const PlateCalibSolution& solution,
                                    const ProjectionContext& ctx, std::int32_t imageWidth,
                                    DidUvuInitialGuessValues& out) {
    const PlatePointingModel& pointing = solution.pointing;
    if (imageWidth <= 0 || !std::isfinite(pointing.ra0_rad) || !std::isfinite(pointing.dec0_rad) ||
        !IsFinitePositive(pointing.scale_x) || !std::isfinite(ctx.lat_rad) ||
        !std::isfinite(ctx.lon_rad)) {
        return false;
    }
    double t = pointing.ref_time_unix;
    // A solution without a reference time of its own falls back on the context's Julian date,
    // turned into Unix seconds: half a day past the epoch gives 0.5 * 86400 = 43200.
    if (!IsFinitePositive(t) && std::isfinite(ctx.jd) && ctx.jd > 0.0)
        t = (ctx.jd - kUnixEpochJd) * 86400.0;
    if (!IsFinitePositive(t)) return false;

    double alt = 0.0;
    double az = 0.0;
    TrueRaDecToApparentAltAz(UnixToJD(t), ctx.lat_rad, ctx.lon_rad, ctx.refraction,
                             pointing.ra0_rad, pointing.dec0_rad, alt, az);
    if (!std::isfinite(alt) || !std::isfinite(az)) return false;

    out.time_unix = t;
    // At 2 arcsec per pixel, an image 3600 px wide spans 2 degrees.
    out.fov_horiz_deg = imageWidth * pointing.scale_x / kArcsecPerDeg;
    out.az_deg = WrapTo(az * kRadToDeg, 360.0);
    out.el_deg = alt * kRadToDeg;
    return true;
}
