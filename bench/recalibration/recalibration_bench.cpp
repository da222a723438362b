// Usage: build/benchmarks/recalibration_bench [Google Benchmark flags]
//
// One event of the synthetic night (1280x720, the catalogue to magnitude 6.5
// through a pincushion lens, a meteor streak, the base calibration 3.5 px
// off): the quality check of its image, and the candidate fit through the
// stand-in solver plug-in. Then the night selection: n candidates spread
// over the night, most of them one consistent pointing (within 0.8 px),
// a sixth of them another, a few strays; n = 4,096 is the most one camera's
// night can hold. Target: the selection at n = 4,096 well under 1 s.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "astrometry/diduvu_projection.h"
#include "catalog/diduvu_catalog.h"
#include "recalibration/candidate_fit.h"
#include "recalibration/event_stack_quality.h"
#include "recalibration/night_selection.h"
#include "recalibration/night_selection_steps.h"
#include "tests/recalibration/recal_sky_scene.h"

namespace {

using namespace tw::recalibration_test;

struct EventScene {
    Scene scene = MakeScene(3.0, -2.0);
    SkyEvent event = RenderEvent(scene, kFirstEventTime, 11);
    EventRecalibrationConfig settings;
    std::unique_ptr<StandinSolver> solver;

    EventScene() {
        std::string error;
        solver = LoadStandinSolver(TW_STANDIN_SOLVER_PATH, &error);
        if (!solver) {
            std::fprintf(stderr, "stand-in solver: %s\n", error.c_str());
        }
    }
};

EventScene& Shared() {
    static EventScene scene;
    return scene;
}

void BM_EvaluateEventStackQuality(benchmark::State& state) {
    EventScene& s = Shared();
    for (auto _ : state) {
        ImageQualityResult quality =
            EvaluateEventStackQuality(s.event.image, nullptr, s.event.geometry, s.settings);
        benchmark::DoNotOptimize(quality);
    }
}
BENCHMARK(BM_EvaluateEventStackQuality)->Unit(benchmark::kMillisecond);

void BM_BuildEventRecalibrationCandidate(benchmark::State& state) {
    EventScene& s = Shared();
    if (!s.solver) {
        state.SkipWithError("stand-in solver not loaded");
        return;
    }
    const ImageQualityResult quality =
        EvaluateEventStackQuality(s.event.image, nullptr, s.event.geometry, s.settings);
    bool accepted = false;
    int matches = 0;
    for (auto _ : state) {
        EventRecalibrationCandidateResult result = BuildEventRecalibrationCandidate(
            quality, s.scene.base, s.event.event_time, s.scene.station, s.settings,
            GetBsc5Catalog(), s.solver->backend);
        accepted = result.accepted;
        matches = result.metrics.match_count;
        benchmark::DoNotOptimize(result);
    }
    state.counters["accepted"] = accepted ? 1 : 0;
    state.counters["matches"] = matches;
}
BENCHMARK(BM_BuildEventRecalibrationCandidate)->Unit(benchmark::kMillisecond);

std::vector<SelectionCandidate> Night(const Scene& scene, int n) {
    std::mt19937 random(7);
    std::uniform_real_distribution<double> jitter(-0.4, 0.4);
    std::vector<SelectionCandidate> night;
    night.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        double dx = jitter(random);
        double dy = jitter(random);
        if (i % 6 == 5) {
            dx += 9.0;  // a second pointing
        } else if (i % 97 == 13) {
            dy += 25.0 + i % 7;  // strays
        }
        const double time = kFirstEventTime + 7.0 * 3600.0 * i / n;
        night.push_back(ShiftedCandidate(scene, i + 1, time, dx, dy, 0.4 + 0.1 * jitter(random)));
    }
    return night;
}

void BM_SelectConsistentCandidate(benchmark::State& state) {
    const Scene scene = MakeScene(0.0, 0.0);
    const std::vector<SelectionCandidate> night = Night(scene, static_cast<int>(state.range(0)));
    EventRecalibrationConfig config;
    std::string reason;
    for (auto _ : state) {
        CandidateSelectionResult result =
            SelectConsistentCandidate(night, scene.base, scene.station, config);
        reason = result.reason;
        benchmark::DoNotOptimize(result);
    }
    state.SetLabel(reason);
}
// The median of five runs: the selection shares its work out over threads,
// so its time follows the machine's load (printed in the context above).
BENCHMARK(BM_SelectConsistentCandidate)
    ->Arg(64)
    ->Arg(512)
    ->Arg(4096)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// The two stages of the selection on their own: the distance matrix, and the
// clustering on a copy of it.
void BM_NightStages(benchmark::State& state) {
    const Scene scene = MakeScene(0.0, 0.0);
    const std::vector<SelectionCandidate> night = Night(scene, static_cast<int>(state.range(0)));
    const ProjectionContext context = EventContext(scene.station, kFirstEventTime + 3.5 * 3600.0);
    std::vector<PlateCalibSolution> corrected;
    for (const SelectionCandidate& c : night) {
        PlateCalibSolution s = c.solution;
        CorrectedPointingModel(c.solution.pointing, context, kWidth * 0.5, kHeight * 0.5,
                               s.pointing, &s.distortion);
        corrected.push_back(s);
    }
    tw::night_selection::DistanceMatrix distances;
    tw::night_selection::MappingDistances(corrected, context, kWidth, kHeight, 3.0, &distances);
    const bool clusters_only = state.range(1) == 1;
    for (auto _ : state) {
        if (clusters_only) {
            state.PauseTiming();
            tw::night_selection::DistanceMatrix linkage = distances;
            state.ResumeTiming();
            std::vector<tw::night_selection::Cluster> clusters;
            tw::night_selection::BuildClusters(linkage, 3.0, &clusters);
            benchmark::DoNotOptimize(clusters);
        } else {
            tw::night_selection::MappingDistances(corrected, context, kWidth, kHeight, 3.0,
                                                  &distances);
        }
    }
    state.SetLabel(clusters_only ? "clusters" : "distances");
}
BENCHMARK(BM_NightStages)->Args({4096, 0})->Args({4096, 1})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
