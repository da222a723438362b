/*
 * Builds a report input and its picture from one made-up calibration, so that the two agree. The
 * pointing is normalised, corrected to the event's time, and used to pick bright catalogue stars
 * in the field. Each star kept is projected, moved by a small repeatable offset, drawn into the
 * image and entered as an observation, a match and a residual. The residuals are exactly those
 * offsets, so the numbers in a report can be checked against the picture. The image is saved last,
 * once the requested number of stars has been reached.
 */
#include "report_demo_event.h"

#include <Simd/Simd.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "astrometry/catalog_fov.h"
#include "astrometry/diduvu_astrometry.h"
#include "astrometry/diduvu_distortion.h"
#include "astrometry/diduvu_projection.h"
#include "catalog/diduvu_catalog.h"

namespace event_astro_test {

namespace {

constexpr double kDeg = 0.017453292519943295;
constexpr double kEventTime = 1723491000.0;  // 2024-08-12 19:30 UTC

struct Pixel {
    double x;
    double y;
};

// The star as the calibration puts it on the image at the event's time.
Pixel Project(const PlatePointingModel& corrected, const ProjectionContext& ctx,
              const DistortionModel& lens, double cx, double cy, const CatalogStar& star,
              bool& ok) {
    double x = 0, y = 0;
    ok = SkyToPixelCorrected(corrected, ctx, star.ra_rad, star.dec_rad, cx, cy, x, y);
    double dx = x - cx, dy = y - cy;
    ApplyDistortion(lens, cx, cy, dx, dy);
    return {cx + dx, cy + dy};
}

// Adds a round Gaussian spot of sigma 1.3 px to a 9x9 patch around the star, leaving out pixels
// beyond the image. The distance is taken from the fractional centre, so the sub-pixel offsets of
// the observations show in the picture.
void AddStar(Simd::View<Simd::MiAllocator>& image, double x, double y, double peak) {
    const int radius = 4;
    for (int row = static_cast<int>(y) - radius; row <= static_cast<int>(y) + radius; ++row) {
        for (int col = static_cast<int>(x) - radius; col <= static_cast<int>(x) + radius; ++col) {
            if (row < 0 || col < 0 || row >= static_cast<int>(image.height) ||
                col >= static_cast<int>(image.width))
                continue;
            const double d2 = (col - x) * (col - x) + (row - y) * (row - y);
            std::uint8_t* p = image.data + row * image.stride + col * 3;
            // Only the first channel is read because the background and the spots are grey. The
            // limit of 255 keeps overlapping or bright stars from overflowing the byte.
            const double value = std::min(255.0, p[0] + peak * std::exp(-d2 / (2.0 * 1.3 * 1.3)));
            p[0] = p[1] = p[2] = static_cast<std::uint8_t>(value);
        }
    }
}

}  // namespace

AstrometryReportInput MakeDemoReportEvent(const std::filesystem::path& directory,
                                          const DemoReportOptions& options) {
    AstrometryReportInput input;
    input.event_image_path = (directory / "ev.png").string();
    input.report_identity = "event-recalibration-v1:3:17:demo";
    input.image_width = options.width;
    input.image_height = options.height;
    input.event_time = kEventTime;
    const double cx = options.width / 2.0;
    const double cy = options.height / 2.0;

    ProjectionContext ctx;
    ctx.lat_rad = input.station.latitude * kDeg;
    ctx.lon_rad = input.station.longitude * kDeg;
    ctx.jd = UnixToJD(kEventTime);
    ctx.refraction = true;

    PlateCalibSolution& solution = input.solution;
    solution.pointing.ra0_rad = 40.0 * kDeg;
    solution.pointing.dec0_rad = 55.0 * kDeg;
    solution.pointing.roll_rad = solution.pointing.pos_angle_ref_rad = 0.2;
    solution.pointing.scale_x = solution.pointing.scale_y = options.scale;
    solution.pointing.ref_time_unix = kEventTime;
    NormalizePointingModel(solution.pointing, &ctx, cx, cy, &solution.distortion);
    solution.converged = true;
    solution.rms_px = 0.3;
    solution.rms_arcsec = 0.3 * options.scale;
    solution.inliers = solution.total = options.stars;
    solution.mag_lev = 12.5;

    PlatePointingModel corrected;
    CorrectedPointingModel(solution.pointing, ctx, cx, cy, corrected, &solution.distortion);
    // Half the image diagonal as an angle: with the defaults 400 px at 120 arcseconds is 13.3
    // degrees, so the search circle reaches the corners.
    const double radius = std::hypot(cx, cy) * options.scale / 3600.0 * kDeg;
    const double meanScale = options.scale;

    Simd::View<Simd::MiAllocator> image(options.width, options.height,
                                        Simd::View<Simd::MiAllocator>::Bgr24);
    for (std::size_t row = 0; row < image.height; ++row)
        std::fill_n(image.data + row * image.stride, image.width * 3, 8);

    for (const CatalogStar& star : FilterCatalogByFov(GetBsc5Catalog(), corrected.ra0_rad,
                                                      corrected.dec0_rad, radius, 7.0f)) {
        if (static_cast<int>(input.catalog_stars.size()) == options.stars) break;
        bool ok = false;
        const Pixel p = Project(corrected, ctx, solution.distortion, cx, cy, star, ok);
        // The 20 px margin keeps the whole patch of a star inside the frame, even after its offset
        // is applied.
        if (!ok || p.x < 20 || p.y < 20 || p.x > options.width - 20 || p.y > options.height - 20)
            continue;

        // Counting the stars already kept makes the ids run from 1 without gaps, since a star
        // skipped above uses none.
        const int id = static_cast<int>(input.catalog_stars.size()) + 1;
        ImageStarObs obs;
        obs.id = id;
        // The sines give offsets that differ from star to star but repeat on every run. Star 1
        // gets a residual of 0.367 and -0.193 px, or 0.415 px in all, which is 49.8 arcseconds at
        // the default scale.
        obs.x = obs.raw_x = p.x - 0.37 * std::sin(id * 1.7);
        obs.y = obs.raw_y = p.y - 0.29 * std::cos(id * 2.3);
        obs.fwhm = 3.1;
        // Magnitude 2 gives a flux of 1000 and a peak of 100; five magnitudes fainter gives a
        // hundredth of both. The drawn peak has a floor of 40, so that faint stars remain visible.
        obs.flux = 1000.0 * std::pow(10.0, -0.4 * (star.mag - 2.0));
        obs.peak = std::min(255.0, obs.flux / 10.0);
        obs.snr = 40.0;
        obs.quality = 0.9f;
        obs.mag = star.mag;
        AddStar(image, obs.x, obs.y, std::max(40.0, obs.peak));

        ResidualSample sample;
        // Residuals are prediction minus measurement.
        sample.dx = p.x - obs.x;
        sample.dy = p.y - obs.y;
        sample.radial_err_px = std::hypot(sample.dx, sample.dy);
        sample.angular_err_arcsec = meanScale * sample.radial_err_px;
        StarMatch match{obs.id, star.id, 1.0, sample.radial_err_px, sample.angular_err_arcsec};

        input.observations.push_back(obs);
        input.catalog_stars.push_back(star);
        input.matches.push_back(match);
        input.residuals.push_back(sample);
    }
    // A field with too few stars is an error, so a caller never receives a shorter list than it
    // asked for.
    if (static_cast<int>(input.catalog_stars.size()) != options.stars)
        throw std::runtime_error("not enough catalogue stars in the demo field");
    if (!image.Save(input.event_image_path, SimdImageFilePng, 6))
        throw std::runtime_error("cannot write " + input.event_image_path);
    return input;
}

}  // namespace event_astro_test
