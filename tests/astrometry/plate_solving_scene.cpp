#include "plate_solving_scene.h"

#include <cmath>
#include <numbers>

#include "astrometry/diduvu_astrometry.h"
#include "astrometry/diduvu_distortion.h"
#include "astrometry/diduvu_projection.h"

namespace plate_solving_scene {
namespace {

constexpr double kDeg = std::numbers::pi / 180.0;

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

}  // namespace

synthetic_sky::CameraTruth SolvingCamera() {
    synthetic_sky::CameraTruth truth;
    truth.ctx = {kLatDeg * kDeg, kLonDeg * kDeg, UnixToJD(kTimeUnix), true};
    double ra0 = 0.0;
    double dec0 = 0.0;
    ApparentAltAzToTrueRaDec(truth.ctx.jd, truth.ctx.lat_rad, truth.ctx.lon_rad, true, 55.0 * kDeg,
                             200.0 * kDeg, ra0, dec0);
    PlatePointingModel& p = truth.solution.pointing;
    p.ra0_rad = ra0;
    p.dec0_rad = dec0;
    p.roll_rad = p.pos_angle_ref_rad = 0.3;
    p.scale_x = p.scale_y = kFovDeg * 3600.0 / truth.width;
    p.ref_time_unix = kTimeUnix;
    truth.solution.distortion = MildRadial3(truth.Cx(), truth.Cy());
    NormalizePointingModel(p, &truth.ctx, truth.Cx(), truth.Cy(), &truth.solution.distortion);
    // Magnitude 5.5 gives about 1000 grey levels in all.
    truth.zero_point = 5.5 + 2.5 * std::log10(1000.0);
    truth.vignetting = 0.0003;
    return truth;
}

DistortionModel RequestedModel() {
    DistortionModel model;
    model.type = 3;
    return model;
}

}  // namespace plate_solving_scene
