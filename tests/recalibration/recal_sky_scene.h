#pragma once

// A synthetic night of one fixed camera for the recalibration tests and
// benchmarks: a 1280x720 camera with a pincushion or a barrel lens, its true
// calibration (stored form, by default made an hour before the first event),
// a base calibration that is the truth with its pointing moved by a few
// pixels, and event images of the catalogue stars to magnitude 6.5 rendered
// through the truth at any time, each with a bright meteor streak and the
// geometry that masks it, or the stars alone with their motion for a camera
// that renders its own pictures. The stand-in solver plug-in fits the
// candidates.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "astrometry/diduvu_solver_backend.h"
#include "config/diduvu_model.h"
#include "config/station_cfg.h"
#include "plugin_host/plugin_manager.h"
#include "recalibration/event_stack_quality.h"
#include "recalibration/night_selection.h"
#include "storage/calibration_store.h"
#include "tests/astrometry/synthetic_sky.h"

namespace tw::recalibration_test {

inline constexpr int kWidth = 1280;
inline constexpr int kHeight = 720;
// 2024-01-01 06:00 UT, a winter night at the station.
inline constexpr double kFirstEventTime = 1704088800.0;

enum class SceneLens {
    Pincushion,  // about 8 pixels of displacement at the corners
    Barrel,      // radial5, about 15 pixels at the corners; it folds far-off stars back
};

struct Scene {
    StationCfg station;
    PlateCalibSolution truth;  // stored form
    CalibrationSnapshot base;  // the truth with its centre moved
};

// The base's centre lies (offset_x, offset_y) plate pixels from the truth's;
// both are in stored form made at `made_unix` (by default an hour before the
// first event), when the field centre stood 55 degrees up in the south-west.
Scene MakeScene(double offset_x_px, double offset_y_px, SceneLens lens = SceneLens::Pincushion,
                double made_unix = kFirstEventTime - 3600.0);

// The event context the candidate fit builds for the scene's station.
ProjectionContext EventContext(const StationCfg& station, double event_time);

struct SkyEvent {
    double event_time = 0.0;
    synthetic_sky::GreyImage image;
    EventMaskGeometry geometry;
};

// The sky at `event_time` through the truth, with noise from `seed`.
SkyEvent RenderEvent(const Scene& scene, double event_time, std::uint32_t seed);

// A catalogue star as the truth shows it at one moment and `later_s`
// seconds on; flux in grey levels, spread as a Gaussian of kStarSigmaPx.
struct MovingStar {
    double x = 0.0;
    double y = 0.0;
    double later_x = 0.0;
    double later_y = 0.0;
    double flux = 0.0;
};
inline constexpr double kStarSigmaPx = 1.2;

// The stars RenderEvent draws at `event_time` (those that stay in the
// picture `later_s` seconds on), with where they are then.
std::vector<MovingStar> StarsAt(const Scene& scene, double event_time, double later_s);

// The centre shift of a perfect candidate: how far apart (pixels) the base
// and the truth, both at the event, show the sky point that the base shows
// at the image centre.
double TrueCentreShiftPx(const Scene& scene, double event_time);

// How far (pixels) a calibration in stored form shows the stars of the field
// from where the truth shows them at the event, at worst over a 9 x 5 grid of
// image points.
double WorstMappingErrorPx(const Scene& scene, const PlateCalibSolution& solution,
                           double event_time);

// A qualified candidate of the night whose solution is the base with its
// centre moved by (dx, dy) plate pixels, with plausible metrics of
// validation RMS `rms_px`; event id 1000 + id.
SelectionCandidate ShiftedCandidate(const Scene& scene, int id, double event_time, double dx_px,
                                    double dy_px, double rms_px);

// The stand-in solver loaded as a plug-in and bound to a back-end.
struct StandinSolver {
    PluginManager plugins;
    DidUvuSolverBackend backend;
};

// Null with the reason in `error` when the plug-in does not load or bind.
std::unique_ptr<StandinSolver> LoadStandinSolver(const std::string& path, std::string* error);

}  // namespace tw::recalibration_test
