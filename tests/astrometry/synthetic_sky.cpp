/*
 * Renders night-sky frames with a known answer and predicts where catalogue stars fall for a given
 * calibration. A lens function's model goes into StandardCamera, whose CameraTruth drives
 * RenderFrame: it cuts the catalogue to the field, places the stars, sums their light in a float
 * plane and then adds sky, noise and glow before rounding to 8 bits. PredictPixel and
 * PredictCatalog run the same re-pointing, projection and distortion steps on a solution, so a fit
 * can be compared with the truth. Star indexes refer to the catalogue passed in, and the random
 * parts depend on the seed alone, so equal inputs give equal frames.
 */
#include "synthetic_sky.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

#include "astrometry/catalog_fov.h"
#include "astrometry/diduvu_astrometry.h"
#include "astrometry/diduvu_distortion.h"
#include "astrometry/diduvu_projection.h"
#include "catalog/diduvu_catalog.h"
#include "tests/support/gaussian_star.h"

namespace synthetic_sky {
namespace {

constexpr double kDeg = std::numbers::pi / 180.0;

// How much fainter the camera sees a star than its catalogue magnitude: the
// air's extinction at its altitude and the colour response.
double LookFainterMag(const CameraTruth& truth, const CatalogStar& star, double lst) {
    // A B-V of 90 or more marks a star without a colour. With colour_mag 0.5, a star of B-V 1.2 is
    // dimmed by 0.6 mag.
    double fainter = truth.colour_mag * (star.bv < 90.0f ? star.bv : 0.0f);
    if (truth.extinction_mag != 0.0) {
        double alt = 0.0;
        double az = 0.0;
        RaDecToAltAz(star.ra_rad, star.dec_rad, truth.ctx.lat_rad, lst, alt, az);
        // The floor of 0.05 caps the airmass at 20, and keeps stars at or below the horizon from
        // giving an infinite or negative one.
        const double airmass = 1.0 / std::max(std::sin(alt), 0.05);
        // Only the air beyond one airmass counts, so the zero point holds at the zenith. At 30
        // degrees up the airmass is 2 and the star loses extinction_mag once.
        fainter += truth.extinction_mag * (airmass - 1.0);
    }
    return fainter;
}

// Where the catalogue's stars land through the truth's lens.
std::vector<PredictedCatalogStar> TruthPositions(const CameraTruth& truth,
                                                 const std::vector<CatalogStar>& catalog) {
    // An ordinary lens goes through PredictCatalog itself, so the truth and later predictions
    // share the same arithmetic.
    if (!truth.equidistant)
        return PredictCatalog(truth.solution, truth.ctx, catalog, truth.width, truth.height);
    const double cx = truth.Cx();
    const double cy = truth.Cy();
    const double corner = std::max(1.0, std::hypot(cx, cy));
    // 648000 / pi is the number of arcseconds in a radian, so this is the focal length in pixels:
    // about 1375 at 150 arcsec per pixel.
    const double focal_px = 648000.0 / std::numbers::pi / truth.solution.pointing.scale_x;
    PlatePointingModel corrected;
    CorrectedPointingModel(truth.solution.pointing, truth.ctx, cx, cy, corrected,
                           &truth.solution.distortion);
    std::vector<PredictedCatalogStar> landed;
    for (std::size_t i = 0; i < catalog.size(); ++i) {
        double x = 0.0;
        double y = 0.0;
        if (!SkyToPixelCorrected(corrected, truth.ctx, catalog[i].ra_rad, catalog[i].dec_rad, cx,
                                 cy, x, y)) {
            continue;
        }
        double dx = x - cx;
        double dy = y - cy;
        const double plate_r = std::hypot(dx, dy);
        if (plate_r > 0.0) {
            // The projection gives a radius of f tan(angle); atan recovers the angle and f times
            // it is the fisheye radius. The ratio rescales both offsets and keeps their direction:
            // with f = 1375, a plate radius of 1375 becomes about 1080. The guard above avoids 0 /
            // 0 at the centre.
            const double fisheye = focal_px * std::atan(plate_r / focal_px) / plate_r;
            dx *= fisheye;
            dy *= fisheye;
        }
        ApplyDistortion(truth.solution.distortion, cx, cy, dx, dy);
        x = cx + dx;
        y = cy + dy;
        if (x < 0.0 || y < 0.0 || x > truth.width - 1.0 || y > truth.height - 1.0) continue;
        // The index is the star's place in `catalog`, not in this shorter list, because
        // RenderFrame looks the star up by it.
        landed.push_back(
            {static_cast<std::int32_t>(i), x, y, std::min(1.0, std::hypot(dx, dy) / corner)});
    }
    return landed;
}

}  // namespace

void AddStar(std::vector<float>& light, int width, int height, double x, double y, double flux,
             double sigma) {
    tw::test::AddGaussianStar(light.data(), width, height, x, y, flux, sigma);
}

// The star is added to what the image already holds, so repeated calls build up a scene, but each
// call rounds and clips again. A whole plane is allocated per call.
void DrawStar(GreyImage& image, double x, double y, double flux, double sigma) {
    const int width = static_cast<int>(image.width);
    const int height = static_cast<int>(image.height);
    std::vector<float> light(image.width * image.height, 0.0f);
    AddStar(light, width, height, x, y, flux, sigma);
    for (int row = 0; row < height; ++row) {
        std::uint8_t* out = image.Row<std::uint8_t>(static_cast<std::size_t>(row));
        for (int col = 0; col < width; ++col) {
            const double value = out[col] + light[static_cast<std::size_t>(row) * width + col];
            // Clamping comes before the narrowing cast, since 300 would otherwise wrap to 44.
            out[col] = static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
        }
    }
}

GreyImage FlatImage(int width, int height, std::uint8_t value) {
    GreyImage image(static_cast<std::size_t>(width), static_cast<std::size_t>(height),
                    GreyImage::Gray8);
    // Filled row by row, because a view's rows may be padded beyond `width`.
    for (int y = 0; y < height; ++y) {
        std::fill_n(image.Row<std::uint8_t>(static_cast<std::size_t>(y)), width, value);
    }
    return image;
}

DistortionModel Radial5Lens(double cx, double cy) {
    DistortionModel lens;
    lens.type = 2;
    lens.equal_aspect = true;
    lens.force_distortion_centre = true;
    lens.asymmetry_corr = false;
    InitializeDistortionModel(lens, cx, cy, false);
    lens.params_rev_x = {0.008, 0.002};
    lens.params_fwd_x = {0.008, 0.002};
    NormalizeDistortionModel(lens, cx, cy);
    return lens;
}

DistortionModel Poly3RadialLens(double cx, double cy) {
    DistortionModel lens;
    lens.type = 3;
    InitializeDistortionModel(lens, cx, cy, false);
    // A mild barrel (the r terms), a little tangential cubic and a shift.
    lens.params_rev_x[0] = 0.8;
    // The coefficients are set by index, up to 10, so the lists must already hold at least eleven
    // entries here.
    lens.params_rev_y[0] = -0.6;
    lens.params_rev_x[6] = 2.0e-9;
    lens.params_rev_y[9] = 1.5e-9;
    lens.params_rev_x[10] = 5.0e-6;
    lens.params_rev_y[10] = 5.0e-6;
    lens.params_fwd_x = lens.params_rev_x;
    lens.params_fwd_y = lens.params_rev_y;
    NormalizeDistortionModel(lens, cx, cy);
    return lens;
}

CameraTruth StandardCamera(const DistortionModel& distortion) {
    CameraTruth truth;
    truth.ctx.lat_rad = 40.0 * kDeg;
    truth.ctx.lon_rad = 116.0 * kDeg;
    truth.ctx.jd = 2460310.75;  // 2024-01-01 06:00 UT
    truth.ctx.refraction = true;
    // A field centre 20 degrees from the zenith, towards the north.
    double ra0 = 0.0;
    double dec0 = 0.0;
    ApparentAltAzToTrueRaDec(truth.ctx.jd, truth.ctx.lat_rad, truth.ctx.lon_rad, true, 70.0 * kDeg,
                             10.0 * kDeg, ra0, dec0);
    PlateCalibSolution& s = truth.solution;
    s.pointing.ra0_rad = ra0;
    s.pointing.dec0_rad = dec0;
    s.pointing.roll_rad = s.pointing.pos_angle_ref_rad = 0.35;
    s.pointing.scale_x = s.pointing.scale_y = 150.0;
    s.distortion = distortion;
    // This takes the context and the distortion, so both must be filled in before the call.
    NormalizePointingModel(s.pointing, &truth.ctx, truth.Cx(), truth.Cy(), &s.distortion);
    // mag 5.5 gives about 1000 grey levels; mag 4.4 and brighter saturate.
    truth.zero_point = 5.5 + 2.5 * std::log10(1000.0);
    // At the corner, 1101 pixels out, cos^4(0.33) leaves about 80 % of the light.
    truth.vignetting = 0.0003;
    return truth;
}

// There is no bounds check: true means only that the star projects, and the position may lie off
// the image. The pointing is corrected anew on each call, so PredictCatalog suits whole catalogues
// better.
bool PredictPixel(const PlateCalibSolution& solution, const ProjectionContext& ctx, double ra,
                  double dec, double cx, double cy, double& x, double& y) {
    PlatePointingModel corrected;
    CorrectedPointingModel(solution.pointing, ctx, cx, cy, corrected, &solution.distortion);
    if (!SkyToPixelCorrected(corrected, ctx, ra, dec, cx, cy, x, y)) return false;
    double dx = x - cx;
    double dy = y - cy;
    ApplyDistortion(solution.distortion, cx, cy, dx, dy);
    x = cx + dx;
    y = cy + dy;
    return true;
}

std::vector<PredictedCatalogStar> PredictCatalog(const PlateCalibSolution& solution,
                                                 const ProjectionContext& ctx,
                                                 const std::vector<CatalogStar>& catalog, int width,
                                                 int height) {
    const double cx = width / 2.0;
    const double cy = height / 2.0;
    const double corner = std::max(1.0, std::hypot(cx, cy));
    PlatePointingModel corrected;
    // The correction does not depend on the star, so it is done once before the loop.
    CorrectedPointingModel(solution.pointing, ctx, cx, cy, corrected, &solution.distortion);
    std::vector<PredictedCatalogStar> predicted;
    for (std::size_t i = 0; i < catalog.size(); ++i) {
        double x = 0.0;
        double y = 0.0;
        if (!SkyToPixelCorrected(corrected, ctx, catalog[i].ra_rad, catalog[i].dec_rad, cx, cy, x,
                                 y)) {
            continue;
        }
        double dx = x - cx;
        double dy = y - cy;
        ApplyDistortion(solution.distortion, cx, cy, dx, dy);
        x = cx + dx;
        y = cy + dy;
        if (x < 0.0 || y < 0.0 || x > width - 1.0 || y > height - 1.0) continue;
        // Measured after distortion, from 0 at the centre to 1 at the corner.
        const double radius_norm = std::min(1.0, std::hypot(dx, dy) / corner);
        predicted.push_back({static_cast<std::int32_t>(i), x, y, radius_norm});
    }
    return predicted;
}

SyntheticFrame RenderFrame(const CameraTruth& truth, float max_mag) {
    SyntheticFrame frame;
    const double cx = truth.Cx();
    const double cy = truth.Cy();
    const PlatePointingModel& p = truth.solution.pointing;
    // In the standard scene this is 1101 px * 150 / 3600, about 45.9 degrees. The 5 degrees added
    // below leave room for stars that re-pointing or distortion brings into the frame.
    const double half_diagonal_deg = std::hypot(cx, cy) * p.scale_x / 3600.0;
    frame.catalog = FilterCatalogByFov(GetBsc5Catalog(), p.ra0_rad, p.dec0_rad,
                                       (half_diagonal_deg + 5.0) * kDeg, max_mag);

    std::vector<float> light(static_cast<std::size_t>(truth.width) * truth.height, 0.0f);
    const double lst = LMST(truth.ctx.jd, truth.ctx.lon_rad);
    // Scatter has a generator of its own, so turning it on leaves the pixel noise of the same seed
    // unchanged.
    std::mt19937 twinkle(truth.seed + 1);
    std::normal_distribution<double> scatter(0.0, 1.0);
    for (const PredictedCatalogStar& star : TruthPositions(truth, frame.catalog)) {
        const CatalogStar& c = frame.catalog[static_cast<std::size_t>(star.cat_index)];
        const double r = std::hypot(star.x - cx, star.y - cy);
        const double error_mag =
            truth.scatter_mag > 0.0 ? truth.scatter_mag * scatter(twinkle) : 0.0;
        // Every 2.5 magnitudes are a factor of ten: zero point 13 and magnitude 5.5 give 10^3 =
        // 1000. Dividing by the vignetting correction of a unit flux applies the falloff instead
        // of undoing it.
        const double flux = std::pow(10.0, 0.4 * (truth.zero_point - c.mag -
                                                  LookFainterMag(truth, c, lst) - error_mag)) /
                            CorrectVignetting(1.0, r, truth.vignetting);
        frame.stars.push_back({star.cat_index, star.x, star.y, flux});
        AddStar(light, truth.width, truth.height, star.x, star.y, flux, truth.psf_sigma);
    }

    std::mt19937 random(truth.seed);
    // noise_sigma must be above zero, as std::normal_distribution requires.
    std::normal_distribution<double> noise(0.0, truth.noise_sigma);
    frame.image = FlatImage(truth.width, truth.height, 0);
    for (int row = 0; row < truth.height; ++row) {
        std::uint8_t* out = frame.image.Row<std::uint8_t>(static_cast<std::size_t>(row));
        for (int col = 0; col < truth.width; ++col) {
            double value = truth.background +
                           light[static_cast<std::size_t>(row) * truth.width + col] + noise(random);
            // Without a glow the exponential is skipped for every pixel. One glow_sigma_px from
            // its centre the glow adds about 61 % of its peak.
            if (truth.glow != 0.0) {
                const double dx = col - truth.glow_x;
                const double dy = row - truth.glow_y;
                value += truth.glow * std::exp(-(dx * dx + dy * dy) /
                                               (2.0 * truth.glow_sigma_px * truth.glow_sigma_px));
            }
            // Sky, stars, noise and glow are rounded once, together; the clamp catches noise below
            // 0 and saturated stars.
            out[col] = static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
        }
    }
    return frame;
}

}  // namespace synthetic_sky
