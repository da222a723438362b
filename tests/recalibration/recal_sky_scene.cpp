/*
 * Builds a scene with a known true camera and a base calibration displaced from it, renders events
 * from the truth, and measures how far a solution strays from it. A pointing holds for its
 * reference time, so the truth is re-pointed to the event before a picture is rendered or a shift
 * measured. The contexts come from one helper and the image centre from another pair, which keeps
 * rendering and measuring comparable. The solver loader at the end stands apart from the scene.
 */
#include "recal_sky_scene.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "astrometry/angle_wrap.h"
#include "astrometry/diduvu_astrometry.h"
#include "astrometry/diduvu_distortion.h"
#include "astrometry/diduvu_projection.h"
#include "recalibration/sky_mapping.h"

namespace tw::recalibration_test {

namespace {

using astro_detail::kDegToRad;
constexpr double kScaleArcsecPerPx = 110.0;  // 39 x 22 degrees

double Cx() {
    return kWidth * 0.5;
}
double Cy() {
    return kHeight * 0.5;
}

// Each context in this file is made here, so refraction is on alike for making, rendering and
// measuring.
ProjectionContext StationContext(const StationCfg& station, double unix_seconds) {
    ProjectionContext context;
    context.lat_rad = station.latitude * kDegToRad;
    context.lon_rad = station.longitude * kDegToRad;
    context.jd = UnixToJD(unix_seconds);
    context.refraction = true;
    return context;
}

// A mild pincushion, about 8 pixels of displacement at the corners.
DistortionModel PincushionLens() {
    // The type and flags are set before the initialisation, the coefficients between it and the
    // normalisation. Both calls work on the model as it then stands, so keep this order.
    DistortionModel lens;
    lens.type = 1;
    lens.equal_aspect = true;
    lens.force_distortion_centre = true;
    lens.asymmetry_corr = false;
    InitializeDistortionModel(lens, Cx(), Cy(), false);
    lens.params_rev_x = {-0.01};
    lens.params_fwd_x = {-0.01};
    NormalizeDistortionModel(lens, Cx(), Cy());
    return lens;
}

// A meteor from (300, 200) to (500, 260), three pixels wide and bright.
void DrawMeteor(synthetic_sky::GreyImage& image, EventMaskGeometry& geometry) {
    const double x0 = 300.0;
    const double y0 = 200.0;
    const double x1 = 500.0;
    const double y1 = 260.0;
    // 400 steps over 200 px across and 60 px down move at most half a pixel at a time, so rounding
    // leaves no gap in the track.
    for (int step = 0; step <= 400; ++step) {
        const double t = step / 400.0;
        const long x = std::lround(x0 + t * (x1 - x0));
        const long y = std::lround(y0 + t * (y1 - y0));
        for (long dy = -1; dy <= 1; ++dy) {
            image.At<std::uint8_t>(static_cast<std::size_t>(x), static_cast<std::size_t>(y + dy)) =
                200;
        }
    }
    // The drawn pixels span 300 to 500 by 199 to 261, so the box leaves a small margin around
    // them. Move it together with the end points above.
    geometry.box = Simd::Rectangle<long>(298, 198, 503, 263);
    // Eleven points on the centre line, 20 px apart across and 6 px down, both ends included.
    for (int step = 0; step <= 10; ++step) {
        const double t = step / 10.0;
        geometry.track_points.emplace_back(std::lround(x0 + t * (x1 - x0)),
                                           std::lround(y0 + t * (y1 - y0)));
    }
}

// The truth's pointing at the event, as the host re-points it.
PlateCalibSolution TruthAtEvent(const Scene& scene, const ProjectionContext& context) {
    // Only the pointing is replaced; the lens and the quality figures stay those of the scene's
    // truth.
    PlateCalibSolution truth = scene.truth;
    CorrectedPointingModel(scene.truth.pointing, context, Cx(), Cy(), truth.pointing,
                           &scene.truth.distortion);
    return truth;
}

// The scene's camera at `event_time` as the synthetic sky renders it.
synthetic_sky::CameraTruth SceneCamera(const Scene& scene, double event_time, std::uint32_t seed) {
    synthetic_sky::CameraTruth camera;
    camera.width = kWidth;
    camera.height = kHeight;
    camera.ctx = StationContext(scene.station, event_time);
    // The rendering re-points whatever it is given; give it the truth as it
    // points at the event, so that its field-of-view cut is right too.
    camera.solution = TruthAtEvent(scene, camera.ctx);
    // 2.5 log10(400) is about 6.505, so the zero point is about 13.005. A star of magnitude 4.0,
    // 2.5 magnitudes brighter, then gives ten times as much, 4000 grey levels.
    camera.zero_point = 6.5 + 2.5 * std::log10(400.0);  // magnitude 6.5: 400 grey levels
    camera.vignetting = 0.0;
    camera.psf_sigma = kStarSigmaPx;
    // Sky level and noise equal the defaults of NightReel; change them together to keep event
    // pictures and reels alike.
    camera.background = 20.0;
    camera.noise_sigma = 2.0;
    camera.seed = seed;
    return camera;
}

}  // namespace

// The offsets say at which pixel of the true camera the base believes its centre to be. Truth and
// base share lens, scale and roll settings, so the base is wrong in its pointing alone.
Scene MakeScene(double offset_x_px, double offset_y_px, SceneLens lens, double made_unix) {
    Scene scene;
    scene.station.id = 1;
    scene.station.latitude = 40.0f;
    scene.station.longitude = 116.0f;
    scene.station.altitude = 50.0f;
    scene.station.utcoffset = 8.0f;

    const ProjectionContext context = StationContext(scene.station, made_unix);
    PlateCalibSolution& truth = scene.truth;
    // 55 degrees up, towards the south-west.
    ApparentAltAzToTrueRaDec(context.jd, context.lat_rad, context.lon_rad, true, 55.0 * kDegToRad,
                             220.0 * kDegToRad, truth.pointing.ra0_rad, truth.pointing.dec0_rad);
    truth.pointing.roll_rad = truth.pointing.pos_angle_ref_rad = 0.2;
    truth.pointing.scale_x = truth.pointing.scale_y = kScaleArcsecPerPx;
    truth.pointing.ref_time_unix = made_unix;
    truth.distortion =
        lens == SceneLens::Barrel ? synthetic_sky::Radial5Lens(Cx(), Cy()) : PincushionLens();
    // Normalised last, once direction, roll, scale, reference time and lens are all in place.
    NormalizePointingModel(truth.pointing, &context, Cx(), Cy(), &truth.distortion);
    truth.rms_px = 0.4;
    truth.rms_arcsec = 0.4 * kScaleArcsecPerPx;
    truth.inliers = 150;
    truth.total = 160;
    truth.converged = true;

    PlateCalibSolution moved = truth;
    // With an offset of (6, 0) the base's centre takes the sky that the truth's pointing has 6 px
    // to the right of its own. The lens is not part of this step, so the offset is in undistorted
    // pixels.
    PixelToSky(truth.pointing, Cx() + offset_x_px, Cy() + offset_y_px, Cx(), Cy(),
               moved.pointing.ra0_rad, moved.pointing.dec0_rad);
    // The centre direction has changed since the copy was normalised, so this is done again for
    // the new one.
    NormalizePointingModel(moved.pointing, &context, Cx(), Cy(), &moved.distortion);
    scene.base.camera_id = 1;
    scene.base.calibration_id = 7;
    scene.base.image_width = kWidth;
    scene.base.image_height = kHeight;
    scene.base.root_fingerprint = "00112233445566ff";
    scene.base.solution = moved;
    return scene;
}

ProjectionContext EventContext(const StationCfg& station, double event_time) {
    return StationContext(station, event_time);
}

SkyEvent RenderEvent(const Scene& scene, double event_time, std::uint32_t seed) {
    synthetic_sky::SyntheticFrame frame =
        synthetic_sky::RenderFrame(SceneCamera(scene, event_time, seed), 6.5f);
    SkyEvent event;
    event.event_time = event_time;
    event.image = std::move(frame.image);
    // Drawn after rendering, the meteor overwrites stars and noise beneath it, so its pixels are
    // exactly 200.
    DrawMeteor(event.image, event.geometry);
    return event;
}

// Renders a whole frame just for its list of stars and drops the picture, so the fixed seed does
// not matter to the caller's noise. The second place of each star is predicted from the truth for
// a moment later_s on.
std::vector<MovingStar> StarsAt(const Scene& scene, double event_time, double later_s) {
    const synthetic_sky::CameraTruth camera = SceneCamera(scene, event_time, 1);
    const synthetic_sky::SyntheticFrame frame = synthetic_sky::RenderFrame(camera, 6.5f);
    const ProjectionContext later = EventContext(scene.station, event_time + later_s);
    std::vector<MovingStar> stars;
    for (const synthetic_sky::RenderedStar& star : frame.stars) {
        const CatalogStar& c = frame.catalog[static_cast<std::size_t>(star.cat_index)];
        MovingStar moving;
        moving.x = star.x;
        moving.y = star.y;
        moving.flux = star.flux;
        // A star with no later place is left out, since WriteSkyFile needs both places to work out
        // its drift.
        if (!synthetic_sky::PredictPixel(scene.truth, later, c.ra_rad, c.dec_rad, Cx(), Cy(),
                                         moving.later_x, moving.later_y))
            continue;
        stars.push_back(moving);
    }
    return stars;
}

// Base and truth are both brought to the event's time first; otherwise the sky's turning since the
// scene was made could enter the shift.
double TrueCentreShiftPx(const Scene& scene, double event_time) {
    const ProjectionContext context = EventContext(scene.station, event_time);
    PlateCalibSolution base = scene.base.solution;
    CorrectedPointingModel(scene.base.solution.pointing, context, Cx(), Cy(), base.pointing,
                           &base.distortion);
    double shift = 0.0;
    tw::sky_mapping::PixelShift(base, TruthAtEvent(scene, context), context, Cx(), Cy(), Cx(), Cy(),
                                &shift);
    return shift;
}

// Samples 9 by 5 pixels, edges and corners included, and returns the largest distance rather than
// a mean, so one bad corner is enough to show.
double WorstMappingErrorPx(const Scene& scene, const PlateCalibSolution& solution,
                           double event_time) {
    const ProjectionContext context = EventContext(scene.station, event_time);
    const PlateCalibSolution truth = TruthAtEvent(scene, context);
    double worst = 0.0;
    for (int column = 0; column <= 8; ++column) {
        for (int row = 0; row <= 4; ++row) {
            // The star the truth shows at this pixel, and where each shows it.
            double ra = 0.0;
            double dec = 0.0;
            tw::sky_mapping::ImageToSky(truth, context, (kWidth - 1) * column / 8.0,
                                        (kHeight - 1) * row / 4.0, Cx(), Cy(), &ra, &dec);
            double tx = 0.0;
            double ty = 0.0;
            double x = 0.0;
            double y = 0.0;
            // The truth's own prediction is the reference, not the grid pixel, so an error in its
            // trip to the sky and back is not charged to the solution. A point that either cannot
            // place makes the result infinite, which fails an upper limit instead of being
            // skipped.
            if (!synthetic_sky::PredictPixel(truth, context, ra, dec, Cx(), Cy(), tx, ty) ||
                !synthetic_sky::PredictPixel(solution, context, ra, dec, Cx(), Cy(), x, y)) {
                return std::numeric_limits<double>::infinity();
            }
            worst = std::max(worst, std::hypot(x - tx, y - ty));
        }
    }
    return worst;
}

SelectionCandidate ShiftedCandidate(const Scene& scene, int id, double event_time, double dx_px,
                                    double dy_px, double rms_px) {
    SelectionCandidate c;
    c.candidate_id = id;
    c.event_id = 1000 + id;
    c.event_time = event_time;
    c.image_width = kWidth;
    c.image_height = kHeight;
    c.root_fingerprint = scene.base.root_fingerprint;
    c.solution = scene.base.solution;
    PlatePointingModel& p = c.solution.pointing;
    const PlatePointingModel& b = scene.base.solution.pointing;
    PixelToSky(b, Cx() + dx_px, Cy() + dy_px, Cx(), Cy(), p.ra0_rad, p.dec0_rad);
    // Uses the base's reference time, not event_time, because the copied pointing still refers to
    // it.
    const ProjectionContext made = StationContext(scene.station, b.ref_time_unix);
    NormalizePointingModel(p, &made, Cx(), Cy(), &c.solution.distortion);
    // The counts agree with each other: 18 of 20 matches gives 0.9, and the cells add up to 30
    // detectable and 20 matched stars. An rms_px of 0.5 gives 0.7 for the 90th percentile and 0.8
    // for the maximum.
    CandidateMetrics& m = c.metrics;
    m.detectable_star_count = 30;
    m.match_count = 20;
    m.inlier_count = 18;
    m.grid_cell_count = 6;
    m.inlier_ratio = 0.9;
    m.train_rms_px = 0.4;
    m.base_validation_rms_px = 2.0;
    m.validation_rms_px = rms_px;
    m.validation_p90_px = rms_px + 0.2;
    m.validation_max_px = rms_px + 0.3;
    m.center_shift_px = 2.0;
    m.edge_shift_px = 2.5;
    m.cell_detectable = {6, 3, 3, 3, 3, 3, 3, 3, 3};
    m.cell_matched = {4, 2, 2, 2, 2, 2, 2, 2, 2};
    m.cell_match_ratio.fill(0.66);
    return c;
}

// Plugins and backend are handed over in one object, since the backend is set from an entry in
// that object's registry. On failure the result is null and the reason goes to error, which must
// not be null here.
std::unique_ptr<StandinSolver> LoadStandinSolver(const std::string& path, std::string* error) {
    auto solver = std::make_unique<StandinSolver>();
    solver->plugins.LoadFile(path);
    const DidUvuSolverRegistry::Entry* entry = solver->plugins.diduvu_solvers.Get("DEFAULT");
    // Loading is judged by whether the entry is there; the first loader error, if any, explains
    // its absence.
    if (entry == nullptr) {
        *error = solver->plugins.errors.empty() ? "no solver of type DEFAULT"
                                                : solver->plugins.errors.front();
        return nullptr;
    }
    // Configure runs only once the backend is set. The error text is copied before the return
    // destroys the solver.
    if (!solver->backend.SetBackend(*entry) || !solver->backend.Configure("{}")) {
        *error = solver->backend.LastError();
        return nullptr;
    }
    return solver;
}

}  // namespace tw::recalibration_test
