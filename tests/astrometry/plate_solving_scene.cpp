#include "plate_solving_scene.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "astrometry/diduvu_astrometry.h"
#include "astrometry/diduvu_distortion.h"
#include "astrometry/diduvu_projection.h"

namespace plate_solving_scene {
namespace {

constexpr double kDeg = std::numbers::pi / 180.0;
constexpr int kWarmSpots = 120;

// A radial3 lens about the image centre: some 6 pixels at the corners.
DistortionModel MildRadial3(double cx, double cy) {
    DistortionModel lens;
    lens.type = 1;
    lens.equal_aspect = true;
    lens.force_distortion_centre = true;
    lens.asymmetry_corr = false;
    InitializeDistortionModel(lens, cx, cy, false);
    lens.params_rev_x = {0.004};
    lens.params_fwd_x = {0.004};
    NormalizeDistortionModel(lens, cx, cy);
    return lens;
}

// What a fisheye adds to its own projection: a shifted centre, a little
// more pull along x and a lens set slightly askew.
DistortionModel FisheyeFlaws(double cx, double cy) {
    DistortionModel lens;
    lens.type = DistortionPoly3Radial;
    InitializeDistortionModel(lens, cx, cy, false);
    std::vector<double>& X = lens.params_rev_x;
    std::vector<double>& Y = lens.params_rev_y;
    X[0] = 1.5;
    Y[0] = -1.0;
    X[6] = 0.02 / (cx * cx);
    Y[3] = 4.0e-6;
    lens.params_fwd_x = X;
    lens.params_fwd_y = Y;
    NormalizeDistortionModel(lens, cx, cy);
    return lens;
}

// A 1920x1080 camera of the station with the centre of its field at (alt,
// az) and the lens that `lens` makes for the image centre.
synthetic_sky::CameraTruth LookingAt(double alt_deg, double az_deg, double fov_deg,
                                     DistortionModel (*lens)(double cx, double cy)) {
    synthetic_sky::CameraTruth truth;
    truth.ctx = {kLatDeg * kDeg, kLonDeg * kDeg, UnixToJD(kTimeUnix), true};
    double ra0 = 0.0;
    double dec0 = 0.0;
    ApparentAltAzToTrueRaDec(truth.ctx.jd, truth.ctx.lat_rad, truth.ctx.lon_rad, true,
                             alt_deg * kDeg, az_deg * kDeg, ra0, dec0);
    PlatePointingModel& p = truth.solution.pointing;
    p.ra0_rad = ra0;
    p.dec0_rad = dec0;
    p.roll_rad = p.pos_angle_ref_rad = 0.3;
    p.scale_x = p.scale_y = fov_deg * 3600.0 / truth.width;
    p.ref_time_unix = kTimeUnix;
    truth.solution.distortion = lens(truth.Cx(), truth.Cy());
    NormalizePointingModel(p, &truth.ctx, truth.Cx(), truth.Cy(), &truth.solution.distortion);
    // Magnitude 5.5 gives about 1000 grey levels in all.
    truth.zero_point = 5.5 + 2.5 * std::log10(1000.0);
    truth.vignetting = 0.0003;
    return truth;
}

}  // namespace

synthetic_sky::CameraTruth AllSkyCamera() {
    synthetic_sky::CameraTruth truth = LookingAt(60.0, 90.0, kAllSkyFovDeg, FisheyeFlaws);
    truth.equidistant = true;
    truth.background = 14.0;
    truth.noise_sigma = 2.5;
    truth.glow = 40.0;
    truth.glow_x = 0.3 * truth.width;
    truth.glow_y = 1.15 * truth.height;
    truth.glow_sigma_px = 0.35 * truth.width;
    truth.extinction_mag = 0.25;
    truth.colour_mag = 0.6;
    truth.scatter_mag = 1.0;
    truth.psf_sigma = 1.7;
    truth.noise_sigma = 3.0;
    truth.vignetting = 0.0006;
    return truth;
}

synthetic_sky::SyntheticFrame RenderAllSkyFrame() {
    const synthetic_sky::CameraTruth truth = AllSkyCamera();
    synthetic_sky::SyntheticFrame frame = synthetic_sky::RenderFrame(truth, kMaxMag);
    std::mt19937 random(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // Street lights and windows along the bottom edge, as bright as the
    // brightest stars.
    for (int i = 0; i < 40; ++i) {
        const double x = 20.0 + unit(random) * (truth.width - 40.0);
        const double y = truth.height * (0.9 + 0.08 * unit(random));
        synthetic_sky::DrawStar(frame.image, x, y, 2000.0 + 20000.0 * unit(random), 1.3);
    }
    // Warm sensor spots, spread by the colour filter and the encoder over a
    // few pixels: as bright as the brighter stars, but no stars.
    for (int i = 0; i < kWarmSpots; ++i) {
        const double x = 20.0 + unit(random) * (truth.width - 40.0);
        const double y = 20.0 + unit(random) * (truth.height - 40.0);
        synthetic_sky::DrawStar(frame.image, x, y, 1500.0 + 6000.0 * unit(random), 0.8);
    }
    // Hot pixels all over the sensor.
    for (int i = 0; i < 300; ++i) {
        const auto x = static_cast<std::size_t>(unit(random) * (truth.width - 1));
        const auto y = static_cast<std::size_t>(unit(random) * (truth.height - 1));
        std::uint8_t& pixel = frame.image.At<std::uint8_t>(x, y);
        pixel = static_cast<std::uint8_t>(std::min(255.0, pixel + 60.0 + 190.0 * unit(random)));
    }
    return frame;
}

synthetic_sky::CameraTruth SolvingCamera() {
    return LookingAt(55.0, 200.0, kFovDeg, MildRadial3);
}

DistortionModel RequestedModel() {
    DistortionModel model;
    model.type = 3;
    return model;
}

}  // namespace plate_solving_scene
