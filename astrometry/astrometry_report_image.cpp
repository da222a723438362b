/*
 * Paints an astrometry report onto a canvas in a fixed order, so that later layers cover earlier
 * ones, from the coordinate grid at the bottom to the text on top. The grid and the north marker
 * project sky positions as they go, while the star layers use positions projected beforehand. The
 * star layers do not check their input: each match must have its observation and its projected
 * star in the lookups, and its residual at the same index.
 */
#include "astrometry_report_image.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "angle_wrap.h"
#include "diduvu_astrometry.h"

namespace tw::astrometry_report {

namespace {

using astro_detail::kArcsecPerDeg;
using astro_detail::kDegToRad;
using astro_detail::kRadToDeg;
using astro_detail::kTwoPi;

constexpr Color kGridColor{180, 180, 180};
constexpr Color kConnectorColor{100, 220, 100};
constexpr Color kMatchRingColor{120, 255, 120};
constexpr Color kCatalogColor{64, 64, 200};
constexpr Color kObservationColor{255, 220, 64};
constexpr Color kResidualColor{0, 0, 255};
constexpr Color kWhite{255, 255, 255};

// Joins consecutive visible grid points; a jump of 8% of the width or more
// is a line wrapping behind the field and stays open.
class GridPolyline {
  public:
    GridPolyline(Canvas& canvas, const ReportProjection& projection)
        : canvas_(canvas),
          projection_(projection),
          maxJump_(0.08 * static_cast<double>(canvas.width)) {}

    // A point that fails to project or lies off the canvas breaks the line, so a line ends at its
    // last visible sample, not at the edge. After too long a jump, drawing goes on from the new
    // point.
    void Add(double raDeg, double decDeg) {
        const std::optional<Point> p = projection_.Project(raDeg * kDegToRad, decDeg * kDegToRad);
        const bool visible = p && p->x >= 0.0 && p->x < static_cast<double>(canvas_.width) &&
                             p->y >= 0.0 && p->y < static_cast<double>(canvas_.height);
        if (visible && hasPrevious_ &&
            std::hypot(p->x - previous_.x, p->y - previous_.y) < maxJump_)
            DrawLine(canvas_, previous_, *p, kGridColor, 55);
        hasPrevious_ = visible;
        if (visible) previous_ = *p;
    }

    void Restart() { hasPrevious_ = false; }

  private:
    Canvas& canvas_;
    const ReportProjection& projection_;
    double maxJump_;
    Point previous_;
    bool hasPrevious_ = false;
};

void DrawGrid(Canvas& canvas, const ReportProjection& projection) {
    const PlatePointingModel& pointing = projection.Pointing();
    const double meanScale = (pointing.scale_x + pointing.scale_y) / 2.0;
    // The radius is a pixel distance turned into degrees: Cx 300, Cy 400 and a mean scale of 36
    // give 500 * 36 / 3600 = 5, for which the layout has a step of 5 and a sample of 0.025.
    const GridLayout grid =
        ComputeGridLayout(std::hypot(projection.Cx(), projection.Cy()) * meanScale / kArcsecPerDeg);
    const double r = grid.radiusDeg;
    const double step = grid.stepDeg;
    const double d = grid.sampleDeg;
    const double raCentre = pointing.ra0_rad * kRadToDeg;
    const double decCentre = pointing.dec0_rad * kRadToDeg;
    const double decLow = std::max(decCentre - r, -90.0);
    const double decHigh = std::min(decCentre + r, 90.0);

    GridPolyline line(canvas, projection);
    for (double dec = -90.0; dec < 90.0; dec += step) {
        // Counting from -90 keeps the parallels on the same declinations for a given step,
        // wherever the field lies.
        if (dec < decLow - step || dec > decHigh + step) continue;
        const double cosDec = std::cos(dec * kDegToRad);
        // Parallels shrink towards the poles, so the same sky width spans more right ascension:
        // radius 5 at declination 60 needs 5 / 0.5 = 10 degrees each side. Close to a pole the
        // whole circle is taken, which also avoids dividing by almost zero.
        const double halfWidth = std::min(cosDec > 0.01 ? r / cosDec : 180.0, 180.0);
        line.Restart();
        for (double ra = raCentre - halfWidth; ra <= raCentre + halfWidth; ra += d)
            line.Add(ra, dec);
    }
    // The first meridian is a multiple of the step at or below the lower limit: centre 83, radius
    // 5 and step 5 start at 75, not 78.
    for (double ra = std::floor((raCentre - r) / step) * step; ra <= raCentre + r; ra += step) {
        line.Restart();
        for (double dec = decLow; dec <= decHigh; dec += d) line.Add(ra, dec);
    }
}

void DrawMatches(Canvas& canvas, const AstrometryReportInput& input,
                 const ProjectedPositions& projected, const ObservationLookup& observations) {
    for (const StarMatch& match : input.matches) {
        const ImageStarObs& obs = *observations.at(match.obs_id);
        DrawMatchConnector(canvas, {obs.x, obs.y}, projected.at(match.cat_id));
    }
}

void DrawCatalogStars(Canvas& canvas, const AstrometryReportInput& input,
                      const ProjectedPositions& projected) {
    bool any = false;
    float faintest = 0.0f;
    for (const CatalogStar& star : input.catalog_stars) {
        if (!projected.contains(star.id)) continue;
        // The first projected star sets the value, since a start from 0 would be wrong for a field
        // whose magnitudes are all negative.
        faintest = any ? std::max(faintest, star.mag) : star.mag;
        any = true;
    }
    for (const CatalogStar& star : input.catalog_stars) {
        const auto found = projected.find(star.id);
        if (found == projected.end()) continue;
        const Point p = found->second;
        const float ring = CatalogRingRadius(faintest, star.mag);
        const double r = ring;
        // The cross ticks begin at 0.35 of the ring, so the star's position stays uncovered: a
        // ring of 10 has ticks from 3.5 to 10.
        const double g = 0.35f * ring;
        DrawThickCircle(canvas, p, r, 1.5, kCatalogColor, 180);
        DrawThickLine(canvas, {p.x - r, p.y}, {p.x - g, p.y}, 1.5, kCatalogColor, 180);
        DrawThickLine(canvas, {p.x + g, p.y}, {p.x + r, p.y}, 1.5, kCatalogColor, 180);
        DrawThickLine(canvas, {p.x, p.y - r}, {p.x, p.y - g}, 1.5, kCatalogColor, 180);
        DrawThickLine(canvas, {p.x, p.y + g}, {p.x, p.y + r}, 1.5, kCatalogColor, 180);
    }
}

void DrawObservations(Canvas& canvas, const AstrometryReportInput& input) {
    for (const ImageStarObs& obs : input.observations) {
        const double s = ObservationHalfSize(obs.fwhm);
        DrawThickRectangleOutline(canvas, {obs.x, obs.y}, s, 2.0, kObservationColor, 255);
        DrawFilledSquare(canvas, {obs.x, obs.y}, 2.5, kObservationColor);
        DrawText(canvas, std::lround(obs.x + s + 2.0), std::lround(obs.y - 8.0),
                 std::to_string(obs.id), kObservationColor);
    }
}

void DrawResiduals(Canvas& canvas, const AstrometryReportInput& input,
                   const ObservationLookup& observations) {
    for (std::size_t i = 0; i < input.matches.size(); ++i) {
        const ImageStarObs& obs = *observations.at(input.matches[i].obs_id);
        const ResidualSample& sample = input.residuals[i];
        // Residuals are magnified 20 times to be visible: a dx of 0.5 becomes 10 pixels.
        DrawLine(canvas, {obs.x, obs.y}, {obs.x + 20.0 * sample.dx, obs.y + 20.0 * sample.dy},
                 kResidualColor, 255);
    }
}

void DrawCentreCross(Canvas& canvas, const ReportProjection& projection) {
    const double cx = projection.Cx();
    const double cy = projection.Cy();
    DrawLine(canvas, {cx - 7.0, cy}, {cx + 7.0, cy}, kWhite, 255);
    DrawLine(canvas, {cx, cy - 7.0}, {cx, cy + 7.0}, kWhite, 255);
}

// A short line from the image centre towards the celestial pole, found by
// projecting a point 0.2 degrees north of the field centre.
void DrawNorthMarker(Canvas& canvas, const ReportProjection& projection) {
    const ProjectionContext& ctx = projection.Context();
    double ra0 = projection.Pointing().ra0_rad;
    double dec0 = projection.Pointing().dec0_rad;
    if (ctx.refraction) RemoveRefractionRaDec(ctx.jd, ctx.lat_rad, ctx.lon_rad, ra0, dec0);
    // North has no direction at a pole, and the tangent computed below would shrink to zero length
    // there.
    if (!std::isfinite(ra0) || !std::isfinite(dec0) || std::fabs(std::cos(dec0)) < 1e-7) return;

    const double sinDec = std::sin(dec0);
    const double px = std::cos(dec0) * std::cos(ra0);
    const double py = std::cos(dec0) * std::sin(ra0);
    const double pz = sinDec;
    // The tangent is the pole's unit vector less its part along p, that is z - sin(dec) * p. Its
    // length is cos(dec), hence the division by n below.
    const double tx = -sinDec * px;
    const double ty = -sinDec * py;
    const double tz = 1.0 - sinDec * sinDec;
    const double n = std::sqrt(tx * tx + ty * ty + tz * tz);
    if (!std::isfinite(n) || n < 1e-10) return;
    constexpr double kCosStep = 0.9999939076577904;  // cos and sin of 0.2 degrees
    constexpr double kSinStep = 0.003490651415223732;
    // Turning the vector, instead of adding to the declination, also works across the pole: from
    // 89.9 degrees it lands at 89.9 on the opposite side, not at 90.1.
    const double qx = px * kCosStep + tx / n * kSinStep;
    const double qy = py * kCosStep + ty / n * kSinStep;
    const double qz = pz * kCosStep + tz / n * kSinStep;
    double ra1 = std::atan2(qy, qx);
    if (ra1 < 0.0) ra1 += kTwoPi;
    // Rounding can push qz just past 1, where asin would give NaN.
    const double dec1 = std::asin(std::clamp(qz, -1.0, 1.0));

    const std::optional<Point> p0 = projection.Project(ra0, dec0);
    const std::optional<Point> p1 = projection.Project(ra1, dec1);
    if (!p0 || !p1) return;
    const double vx = p1->x - p0->x;
    const double vy = p1->y - p0->y;
    const double length = std::hypot(vx, vy);
    if (!std::isfinite(length) || length < 1e-6) return;
    const Point centre{projection.Cx(), projection.Cy()};
    // Only the direction of the projected step is kept and its length is set to 18 pixels: a step
    // of (3, -4) puts the tip at (10.8, -14.4) from the centre.
    const Point tip{centre.x + 18.0 * vx / length, centre.y + 18.0 * vy / length};
    DrawLine(canvas, centre, tip, kWhite, 255);
    DrawText(canvas, std::lround(tip.x + 2.0), std::lround(tip.y - 4.0), "N", kWhite);
}

// The solution's own pointing (not the corrected one) and the residual
// figures, in the classic number format.
void DrawSummary(Canvas& canvas, const AstrometryReportInput& input, const ReportMetrics& metrics) {
    const PlatePointingModel& pointing = input.solution.pointing;
    const std::string lines[] = {
        fmt::format("TIME {:.3f}", input.event_time),
        fmt::format("RA {:.4f}", pointing.ra0_rad * kRadToDeg),
        fmt::format("DEC {:.4f}", pointing.dec0_rad * kRadToDeg),
        fmt::format("ROLL {:.4f}", pointing.roll_rad * kRadToDeg),
        fmt::format("MATCH {}", input.matches.size()),
        fmt::format("RMS PX {:.3f}", metrics.rms_px),
        fmt::format("RMS AS {:.3f}", metrics.rms_arcsec),
    };
    long y = 2;
    for (const std::string& line : lines) {
        DrawText(canvas, 2, y, line, kWhite);
        y += 8;
    }
}

}  // namespace

GridLayout ComputeGridLayout(double radiusDeg) {
    const double r = std::clamp(radiusDeg, 0.05, 180.0);
    const double span = 2.0 * r;
    const double exponent = std::floor(std::log10(span));
    const double mantissa = std::pow(10.0, std::log10(span) - exponent);
    const double power = std::pow(10.0, exponent);
    // Before the clamp this gives about 2 to 10 intervals across the span: radius 1 has span 2,
    // mantissa 2 and step 0.5; radius 3 has span 6, mantissa 6 and step 1. At radius 180 a step of
    // 50 is cut to 15.
    const double step = std::clamp(mantissa < 4.0 ? 0.5 * power : power, 0.1, 15.0);
    const double sample = std::max(std::min(r / 200.0, step / 100.0), 0.001);
    return {r, step, sample};
}

void DrawMatchConnector(Canvas& canvas, Point o, Point c) {
    DrawThickLine(canvas, o, c, 1.5, kConnectorColor, 220);
    const double length = std::hypot(c.x - o.x, c.y - o.y);
    // The head is 9 pixels long, so short connectors go without it; the test also keeps coinciding
    // points from dividing by zero.
    if (length > 12.0) {
        const Point u{(c.x - o.x) / length, (c.y - o.y) / length};
        // For a connector from (0, 0) to (20, 0) the base is at (11, 0) and the corners at (11, 5)
        // and (11, -5).
        const Point base{c.x - 9.0 * u.x, c.y - 9.0 * u.y};
        DrawFilledTriangle(canvas, c, {base.x - 5.0 * u.y, base.y + 5.0 * u.x},
                           {base.x + 5.0 * u.y, base.y - 5.0 * u.x}, kConnectorColor, 220);
    }
    DrawThickCircle(canvas, c, 5.0, 1.5, kMatchRingColor, 180);
}

float CatalogRingRadius(float faintestMag, float mag) {
    // Lower magnitudes are brighter and get larger rings: the faintest star comes to about 2.85,
    // raised to 3, and one 4 magnitudes brighter to about 16.3. A mag more than 4 above
    // faintestMag would give pow a negative base and so NaN; DrawCatalogStars passes the largest
    // magnitude drawn.
    const float r = 0.5f * std::pow((faintestMag - mag + 4.0f) * 0.5f, 2.512f);
    return std::clamp(r, 3.0f, 24.0f);
}

double ObservationHalfSize(double fwhm) {
    // Written as a negation so that NaN also takes the default of 6. Otherwise 8 gives 4, raised
    // to 5, and 20 gives 10.
    if (!(fwhm > 0.5)) return 6.0;
    return std::clamp(fwhm * 0.5, 5.0, 25.0);
}

void DrawReportImage(Canvas& canvas, const AstrometryReportInput& input,
                     const ReportProjection& projection, const ProjectedPositions& projected,
                     const ObservationLookup& observations, const ReportMetrics& metrics) {
    DrawGrid(canvas, projection);
    DrawMatches(canvas, input, projected, observations);
    DrawCatalogStars(canvas, input, projected);
    DrawObservations(canvas, input);
    DrawResiduals(canvas, input, observations);
    DrawCentreCross(canvas, projection);
    DrawNorthMarker(canvas, projection);
    DrawSummary(canvas, input, metrics);
}

}  // namespace tw::astrometry_report
