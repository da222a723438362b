/*
 * Maps sky positions to image pixels and back for one plate model, and re-points a ground-fixed
 * camera to another time. Star positions run through optional refraction, then the projection,
 * then the optional lens distortion, and each stage is a wrapper round the one before. Re-pointing
 * normalises a copy of the model, carries its centre through altitude and azimuth to the new time,
 * then corrects the roll and refreshes the stored horizon values. That order matters, because the
 * roll correction projects through the centre already moved. The flux formulas at the end stand
 * apart from the geometry.
 */
#include "diduvu_projection.h"

#include <cmath>

#include "angle_wrap.h"
#include "diduvu_astrometry.h"

using namespace astro_detail;

namespace {

double MeanScale(const PlatePointingModel& model) {
    return (model.scale_x + model.scale_y) / 2.0;
}

// The centre is kept apart from an ordinary projection because no direction can be read from a
// point that lies on it. CorrectedPointingModel needs that difference, while SkyToPixel counts
// both as success.
enum class PlateProjection { Refused, AtCentre, Projected };

// The azimuthal equidistant projection about (ra0, dec0). The distance from
// the centre is taken from atan2 of its sine and cosine parts: acos of the
// cosine alone loses half the digits near the centre (1e-8 rad, a tenth of
// a pixel at fine scales).
PlateProjection ProjectOntoPlate(const PlatePointingModel& model, double ra, double dec, double cx,
                                 double cy, double& x, double& y) {
    const double dra = ra - model.ra0_rad;
    const double sin_dec0 = std::sin(model.dec0_rad);
    const double cos_dec0 = std::cos(model.dec0_rad);
    const double sin_dec = std::sin(dec);
    const double cos_dec = std::cos(dec);
    const double c = sin_dec0 * sin_dec + cos_dec * cos_dec0 * std::cos(dra);
    if (c < -0.9) return PlateProjection::Refused;

    const double east = cos_dec * std::sin(dra);
    const double north = cos_dec0 * sin_dec - sin_dec0 * cos_dec * std::cos(dra);
    // Both atan2 arguments describe the same angle, so rho runs smoothly from 0 upwards. The early
    // return below also protects the divisions by sin_rho.
    const double rho = std::atan2(std::sqrt(east * east + north * north), ClampUnit(c));
    if (rho < 1e-12) {
        x = cx;
        y = cy;
        return PlateProjection::AtCentre;
    }
    const double sin_rho = std::sin(rho);
    // The bearing of the star from the centre, 0 at north and growing towards east.
    const double theta =
        std::atan2(east / sin_rho, (sin_dec - sin_dec0 * c) / (cos_dec0 * sin_rho));
    // With roll 0, a star due north (theta 0) gets phi -90 degrees and lands above the centre. One
    // due east (theta 90) gets -180 degrees and lands to the left.
    const double phi = model.roll_rad - theta - kPi / 2.0;
    // A star 1 degree out is 3600 arcseconds away, so at a mean scale of 60 arcseconds per pixel
    // it lies 60 pixels from the centre.
    const double r = rho * kRadToArcsec / MeanScale(model);
    x = cx + r * std::cos(phi);
    y = cy + r * std::sin(phi);
    return PlateProjection::Projected;
}

// Angle of the image x axis against the horizon at the image centre, from
// two points ten pixels apart.
double RotationWrtHorizon(const PlatePointingModel& model, const ProjectionContext& ctx, double cx,
                          double cy, const DistortionModel* distortion, bool removeRefraction) {
    // Without an image centre or a time the angle can't be measured, so the stored one is handed
    // back unchanged.
    if (cy <= 0.0 || cx <= 0.0 || ctx.jd <= 0.0) return model.rotation_from_horiz_rad;
    const auto sample = [&](double px, double py, double& alt, double& az) {
        double dx = px - cx;
        double dy = py - cy;
        if (distortion) RemoveDistortion(*distortion, cx, cy, dx, dy);
        double ra = 0.0;
        double dec = 0.0;
        PixelToSky(model, cx + dx, cy + dy, cx, cy, ra, dec);
        // Needed when the model's centre already includes refraction, since the conversion to
        // apparent altitude below adds it again. CorrectedPointingModel passes true for this
        // reason, NormalizePointingModel false.
        if (removeRefraction && ctx.refraction)
            RemoveRefractionRaDec(ctx.jd, ctx.lat_rad, ctx.lon_rad, ra, dec);
        TrueRaDecToApparentAltAz(ctx.jd, ctx.lat_rad, ctx.lon_rad, ctx.refraction, ra, dec, alt,
                                 az);
    };
    double alt1 = 0.0, az1 = 0.0, alt2 = 0.0, az2 = 0.0;
    sample(cx, cy, alt1, az1);
    sample(cx + 10.0, cy, alt2, az2);
    // The azimuth difference is wrapped first, so that two samples on either side of north, say
    // 359.9 and 0.1 degrees, differ by 0.2 and not by -359.8.
    return WrapToPi(std::atan2(alt2 - alt1, WrapToPi(az2 - az1)));
}

// Carries a J2000 position seen at jd_from to the J2000 position that the same
// altitude and azimuth has at the context's time; alt and az receive that
// horizontal position.
void CarryAlongHorizon(double jd_from, const ProjectionContext& ctx, double& ra, double& dec,
                       double& alt, double& az) {
    // ra and dec are both input and output. The two conversions use the same site, and only the
    // time changes, which is what holds the camera fixed to the ground.
    TrueRaDecToApparentAltAz(jd_from, ctx.lat_rad, ctx.lon_rad, ctx.refraction, ra, dec, alt, az);
    ApparentAltAzToTrueRaDec(ctx.jd, ctx.lat_rad, ctx.lon_rad, ctx.refraction, alt, az, ra, dec);
    // The position returned is the refracted one, to match the star positions that
    // SkyToPixelCorrected projects.
    if (ctx.refraction) ApplyRefractionRaDec(ctx.jd, ctx.lat_rad, ctx.lon_rad, ra, dec);
}

// The re-pointing is a no-op when the context is the source's own time and its
// stored horizontal centre still leads back to its sky centre.
bool IsAtOwnReferenceTime(const PlatePointingModel& src, const ProjectionContext& ctx) {
    // Spares a model that CorrectedPointingModel already brought to this time. Its centre includes
    // refraction, so going through CarryAlongHorizon once more would add refraction a second time
    // and shift the centre on every call.
    if (!ctx.refraction || ctx.jd <= 0.0 || src.ref_time_unix <= 0.0) return false;
    // 1e-8 day is just under a millisecond, well above the rounding of a Julian date held in a
    // double. The negated comparison also turns away NaN.
    if (!(std::fabs(ctx.jd - UnixToJD(src.ref_time_unix)) <= 1e-8)) return false;
    if (!std::isfinite(src.alt_center_rad) || !std::isfinite(src.az_center_rad)) return false;
    double ra = 0.0;
    double dec = 0.0;
    // Repeats the second half of CarryAlongHorizon from the stored altitude and azimuth, so a
    // centre that came from there is reproduced within the tolerance below.
    ApparentAltAzToTrueRaDec(ctx.jd, ctx.lat_rad, ctx.lon_rad, true, src.alt_center_rad,
                             src.az_center_rad, ra, dec);
    ApplyRefractionRaDec(ctx.jd, ctx.lat_rad, ctx.lon_rad, ra, dec);
    return std::fabs(WrapToPi(ra - src.ra0_rad)) <= 1e-10 && std::fabs(dec - src.dec0_rad) <= 1e-10;
}

}  // namespace

bool SkyToPixel(const PlatePointingModel& model, double ra, double dec, double cx, double cy,
                double& x, double& y) {
    return ProjectOntoPlate(model, ra, dec, cx, cy, x, y) != PlateProjection::Refused;
}

void PixelToSky(const PlatePointingModel& model, double x, double y, double cx, double cy,
                double& ra, double& dec) {
    const double dx = x - cx;
    const double dy = y - cy;
    const double r = std::sqrt(dx * dx + dy * dy);
    // At the centre the stored position is returned as it is, without the folding into one turn
    // that the other pixels get.
    if (r < 1e-12) {
        ra = model.ra0_rad;
        dec = model.dec0_rad;
        return;
    }
    const double rho = r * MeanScale(model) / kArcsecPerDeg * kDegToRad;
    // The forward relation phi = roll - theta - 90 degrees solved for theta. It has the same form
    // both ways, so a sign changed here must change in ProjectOntoPlate too.
    const double theta = model.roll_rad - std::atan2(dy, dx) - kPi / 2.0;
    const double sin_dec0 = std::sin(model.dec0_rad);
    const double cos_dec0 = std::cos(model.dec0_rad);
    const double sin_rho = std::sin(rho);
    const double cos_rho = std::cos(rho);
    dec = std::asin(sin_dec0 * cos_rho + cos_dec0 * sin_rho * std::cos(theta));
    ra = WrapTo(std::atan2(std::sin(theta) * sin_rho,
                           cos_dec0 * cos_rho - sin_dec0 * sin_rho * std::cos(theta)) +
                    model.ra0_rad,
                kTwoPi);
}

bool SkyToPixelCorrected(const PlatePointingModel& model, const ProjectionContext& ctx, double ra,
                         double dec, double cx, double cy, double& x, double& y) {
    // ra and dec are copies, so the caller's catalogue position stays unrefracted.
    if (ctx.jd > 0.0 && ctx.refraction)
        ApplyRefractionRaDec(ctx.jd, ctx.lat_rad, ctx.lon_rad, ra, dec);
    return SkyToPixel(model, ra, dec, cx, cy, x, y);
}

bool SkyToDistortedPixel(const PlatePointingModel& model, const ProjectionContext& ctx,
                         const DistortionModel& distortion, double ra, double dec, double cx,
                         double cy, double& x, double& y) {
    double px = 0.0;
    double py = 0.0;
    // The ideal pixel goes to locals first, so a failure can't leave a half-made result in x and
    // y.
    if (!SkyToPixelCorrected(model, ctx, ra, dec, cx, cy, px, py)) return false;
    double dx = px - cx;
    double dy = py - cy;
    ApplyDistortion(distortion, cx, cy, dx, dy);
    x = cx + dx;
    y = cy + dy;
    return true;
}

void NormalizePointingModel(PlatePointingModel& model, const ProjectionContext* ctx, double cx,
                            double cy, const DistortionModel* distortion) {
    // The position angle wins whenever it is set.
    double angle = model.pos_angle_ref_rad;
    // A position angle of 0 counts as unset when the roll is not 0. Code that turns the camera
    // must therefore write both fields, or an old roll would come back here.
    if (std::fabs(angle) < 1e-12 && std::fabs(model.roll_rad) > 1e-12) angle = model.roll_rad;
    angle = WrapToPi(angle);
    model.roll_rad = angle;
    model.pos_angle_ref_rad = angle;

    double mean = 0.0;
    if (model.scale_x > 0.0 && model.scale_y > 0.0) {
        mean = (model.scale_x + model.scale_y) / 2.0;
    } else if (model.scale_x > 0.0) {
        mean = model.scale_x;
    } else if (model.scale_y > 0.0) {
        mean = model.scale_y;
    } else if (const double from_focal = kArcsecPerDeg / model.f_scale_px_per_deg;
               from_focal > 0.0 && std::isfinite(from_focal)) {
        // f 0 would give an infinite scale: leave such a model unscaled.
        mean = from_focal;
    }
    // Only missing scales are filled in. Scales 50 and 70 stay as they are and give 3600 / 60 = 60
    // pixels per degree, while 60 and 0 become 60 and 60.
    if (mean > 0.0) {
        if (model.scale_x <= 0.0) model.scale_x = mean;
        if (model.scale_y <= 0.0) model.scale_y = mean;
        model.f_scale_px_per_deg = kArcsecPerDeg / mean;
    }

    const bool has_time = ctx && ctx->jd > 0.0;
    if (has_time && model.ref_time_unix <= 0.0)
        model.ref_time_unix = (ctx->jd - kUnixEpochJd) * 86400.0;

    double hour_angle = model.hour_angle_ref_rad;
    if (model.ref_time_unix > 0.0) {
        // Follows the model's own reference time, which the step above may just have filled in.
        // The next branch is reached only for a context time no later than the Unix epoch.
        hour_angle = GMST(UnixToJD(model.ref_time_unix));
    } else if (has_time) {
        hour_angle = GMST(ctx->jd);
    }
    model.hour_angle_ref_rad = WrapTo(hour_angle, kTwoPi);

    if (has_time) {
        TrueRaDecToApparentAltAz(ctx->jd, ctx->lat_rad, ctx->lon_rad, ctx->refraction,
                                 model.ra0_rad, model.dec0_rad, model.alt_center_rad,
                                 model.az_center_rad);
        // Must come after the roll, the scales and the centre are settled, because it projects
        // through the model.
        model.rotation_from_horiz_rad = RotationWrtHorizon(model, *ctx, cx, cy, distortion, false);
    }
}

// `out` must be a different object from `src`, because the roll correction still reads the
// source's centre after the centre in `out` has moved.
void CorrectedPointingModel(const PlatePointingModel& src, const ProjectionContext& ctx, double cx,
                            double cy, PlatePointingModel& out, const DistortionModel* distortion) {
    if (IsAtOwnReferenceTime(src, ctx)) {
        out = src;
        return;
    }
    out = src;
    // The null context settles the roll and scales without touching the stored horizon values.
    NormalizePointingModel(out, nullptr, 0.0, 0.0, nullptr);
    if (ctx.jd <= 0.0) {
        NormalizePointingModel(out, &ctx, cx, cy, distortion);
        return;
    }
    // A model without a reference time is taken to have been measured at the context's time.
    const double jd_src = out.ref_time_unix > 0.0 ? UnixToJD(out.ref_time_unix) : ctx.jd;

    // A ground-fixed camera keeps the altitude and azimuth of its centre.
    double alt = 0.0;
    double az = 0.0;
    CarryAlongHorizon(jd_src, ctx, out.ra0_rad, out.dec0_rad, alt, az);

    if (cx > 0.0 && cy > 0.0) {
        // The field rotates on the sky: follow a point right of the centre and
        // turn the roll so that it lands on the x axis again. One correction.
        double ra1 = 0.0;
        double dec1 = 0.0;
        double alt1 = 0.0;
        double az1 = 0.0;
        // The point is placed with the source model and projected below with the moved centre but
        // the old roll, so the angle it shows is the field rotation alone.
        PixelToSky(src, cx + 10.0, cy, cx, cy, ra1, dec1);
        CarryAlongHorizon(jd_src, ctx, ra1, dec1, alt1, az1);
        double x = 0.0;
        double y = 0.0;
        const PlateProjection projected = ProjectOntoPlate(out, ra1, dec1, cx, cy, x, y);
        if (projected != PlateProjection::Refused) {
            const double angle =
                projected == PlateProjection::AtCentre ? 0.0 : std::atan2(y - cy, x - cx);
            // Lowering the roll lowers phi by the same amount: a point found at +0.1 rad is back
            // on the x axis after the roll drops by 0.1.
            out.roll_rad = out.pos_angle_ref_rad = WrapToPi(out.roll_rad - angle);
        }
    }

    out.ref_time_unix = (ctx.jd - kUnixEpochJd) * 86400.0;
    // For an unchanged time the source's value is kept, which avoids the rounding of a trip
    // through the Julian date.
    if (jd_src > 0.0 && std::fabs(ctx.jd - jd_src) <= 1e-8) out.ref_time_unix = src.ref_time_unix;
    out.hour_angle_ref_rad = WrapTo(GMST(ctx.jd), kTwoPi);
    out.alt_center_rad = alt;
    out.az_center_rad = az;
    out.rotation_from_horiz_rad = RotationWrtHorizon(out, ctx, cx, cy, distortion, true);
}

void CorrectedPointing(const PlatePointingModel& model, const ProjectionContext& ctx, double& ra,
                       double& dec) {
    PlatePointingModel corrected;
    // The zero image centre skips the roll correction and the horizon angle, neither of which
    // affects the centre returned here.
    CorrectedPointingModel(model, ctx, 0.0, 0.0, corrected, nullptr);
    ra = corrected.ra0_rad;
    dec = corrected.dec0_rad;
}

double CorrectVignetting(double flux, double radius, double coefficient) {
    const double c = std::cos(radius * coefficient);
    const double c4 = c * c * c * c;
    // The floor limits the gain to a million where the cosine nears zero. With radius 500 and
    // coefficient 0.001, cos(0.5)^4 is about 0.593, so a flux of 1000 becomes about 1686.
    return flux / (c4 > 1e-6 ? c4 : 1e-6);
}

double ComputeMagnitude(double flux, double radius, double mag_lev, double coefficient) {
    const double corrected = CorrectVignetting(flux, radius, coefficient);
    // Written as a negation so that NaN also gives 99.0. A corrected flux of 100 with mag_lev 10
    // gives -5 + 10 = 5.
    if (!(corrected > 0.0)) return 99.0;
    return -2.5 * std::log10(corrected) + mag_lev;
}
