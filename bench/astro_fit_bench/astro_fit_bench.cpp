// Usage: build/bench/astro_fit_bench [Google Benchmark flags]
//
// Star extraction on a 1920x1080 synthetic night-sky frame (catalogue stars
// to magnitude 5.5, PSF sigma 1.2 px, noise sigma 2) with the options every
// caller passes, and full camera fits through the stand-in solver plug-in
// with about 150 matches of that frame: one pointing-and-distortion fit per
// lens type, and the two-pass refinement. Targets: extraction under 200 ms,
// a fit under 1 s.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "astrometry/angle_wrap.h"
#include "astrometry/diduvu_distortion.h"
#include "astrometry/diduvu_matcher.h"
#include "astrometry/diduvu_projection.h"
#include "astrometry/diduvu_solver_backend.h"
#include "astrometry/diduvu_star_extractor.h"
#include "plugin_host/plugin_manager.h"
#include "tests/astrometry/synthetic_sky.h"

namespace {

using namespace synthetic_sky;

// An upper limit on the pairs given to the solver: Scene collects fewer when fewer stars pass its
// tests, and the counter "matches" reports how many were used.
constexpr std::size_t kMatches = 150;

// The frame, its stars and the first 150 true pairs, made once.
struct Scene {
    CameraTruth truth;
    SyntheticFrame frame;
    std::vector<ImageStarObs> stars;
    std::vector<StarMatch> matches;

    Scene() {
        // A default camera read only for its image centre: the lens needs Cx and Cy before the
        // camera that will carry it exists.
        const CameraTruth probe;
        truth = StandardCamera(Radial5Lens(probe.Cx(), probe.Cy()));
        frame = RenderFrame(truth, 5.5f);
        stars = ExtractImageStars(frame.image, StarExtractionOptions{}).stars;
        for (const RenderedStar& rendered : frame.stars) {
            for (const ImageStarObs& o : stars) {
                // A pair needs a strong detection within one pixel of the true position: offsets
                // of 0.6 and 0.7 px give 0.92 and pass, 0.8 and 0.7 give 1.06 and fail. Testing
                // the size here keeps the earliest pairs in the order of frame.stars.
                if (matches.size() < kMatches && o.snr > 10.0 &&
                    std::hypot(o.x - rendered.x, o.y - rendered.y) < 1.0) {
                    // cat_index is a position in the frame's catalogue, while a match is made from
                    // the star's id, so it is looked up first.
                    const int id = frame.catalog[static_cast<std::size_t>(rendered.cat_index)].id;
                    matches.push_back(MakeMatch(o.id, id, 1.0));
                }
            }
        }
    }
};

const Scene& TheScene() {
    // Built by the first call. Both benchmarks call this before their timed loops, which keeps
    // rendering and pairing out of the measurements.
    static const Scene scene;
    return scene;
}

PluginManager& Plugins() {
    // Held by a pointer that is never deleted, so the manager is not destroyed at exit. The result
    // of LoadFile is not examined here; FitCamera checks for the solver entry instead.
    static PluginManager* plugins = [] {
        auto* manager = new PluginManager();
        manager->LoadFile(TW_STANDIN_SOLVER_PATH);
        return manager;
    }();
    return *plugins;
}

// Gives the fit a start near the truth but not on it: right ascension is 0.3 degrees off, and the
// distortion comes from the model's initialization instead of the true lens.
PlateCalibSolution Start(const Scene& s, int lens_type) {
    PlateCalibSolution start;
    start.pointing = s.truth.solution.pointing;
    start.pointing.ra0_rad += 0.3 * astro_detail::kDegToRad;
    // 151.5 on both axes, one percent above 150.
    start.pointing.scale_x = start.pointing.scale_y = 150.0 * 1.01;
    start.pointing.ref_time_unix = 0.0;
    NormalizePointingModel(start.pointing, &s.truth.ctx, s.truth.Cx(), s.truth.Cy(), nullptr);
    // The type has to be set before the call below, which learns the lens type only from the
    // model.
    start.distortion.type = lens_type;
    InitializeDistortionModel(start.distortion, s.truth.Cx(), s.truth.Cy(), false);
    return start;
}

void ExtractStars(benchmark::State& state) {
    const Scene& s = TheScene();
    std::size_t found = 0;
    for (auto _ : state) {
        const StarExtractionResult result =
            ExtractImageStars(s.frame.image, StarExtractionOptions{});
        found = result.stars.size();
        benchmark::DoNotOptimize(found);
    }
    state.counters["stars"] = static_cast<double>(found);
    state.counters["rendered"] = static_cast<double>(s.frame.stars.size());
}
BENCHMARK(ExtractStars)->Unit(benchmark::kMillisecond);

// range(0): the lens type fitted; range(1): 1 for the two-pass refinement.
void FitCamera(benchmark::State& state) {
    const Scene& s = TheScene();
    DidUvuSolverBackend backend;
    const DidUvuSolverRegistry::Entry* entry = Plugins().diduvu_solvers.Get("DEFAULT");
    // The order matters: the entry is tested before it is dereferenced, and the backend is
    // selected before it is configured.
    if (!entry || !backend.SetBackend(*entry) || !backend.Configure("{}")) {
        state.SkipWithError("stand-in solver not loaded");
        return;
    }
    const bool refine = state.range(1) != 0;
    PlateCalibSolution fitted;
    for (auto _ : state) {
        // The solver writes its result into this object, so each pass begins from a fresh start;
        // otherwise later passes would time a fit that is already solved. The small cost of Start
        // is part of the measured time.
        fitted = Start(s, static_cast<int>(state.range(0)));
        const bool ok =
            refine ? backend.RefinePointingAndDistortion(s.stars, s.frame.catalog, s.matches,
                                                         s.truth.Cx(), s.truth.Cy(), fitted,
                                                         s.truth.ctx)
                   : backend.SolveWithDistortion(s.stars, s.frame.catalog, s.matches, s.truth.Cx(),
                                                 s.truth.Cy(), fitted, s.truth.ctx);
        if (!ok) {
            state.SkipWithError(backend.LastError().c_str());
            return;
        }
    }
    state.counters["matches"] = static_cast<double>(s.matches.size());
    state.counters["rms_px"] = fitted.rms_px;
}
BENCHMARK(FitCamera)
    ->ArgNames({"lens_type", "refine"})
    ->Args({DistortionRadial5, 0})
    ->Args({DistortionPoly3Radial, 0})
    ->Args({DistortionPoly3Radial5, 0})
    ->Args({DistortionRadial5, 1})
    ->Args({DistortionPoly3Radial5, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
