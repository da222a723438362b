// Usage: build/benchmarks/observing_night_bench [Google Benchmark flags]
//
// ClassifyObservingNight for the default station (110 E, 23 N, UTC+8): by day
// it is one sun elevation; at night one elevation and 373 astronomical-dusk
// computations, nothing cached. The recalibration tick runs it once per pass
// of the event consumer, about ten times a second: a call well under a
// millisecond keeps the tick a small share of that loop.
#include <benchmark/benchmark.h>

#include "recalibration/observing_night.h"

namespace {

constexpr double kMarch10Utc = 1710028800.0;  // 2024-03-10 00:00 UTC

// Ticks 100 ms apart, within ten minutes of `start` so the run stays on one
// side of dusk however many iterations it takes.
void Classify(benchmark::State& state, double start) {
    const StationCfg station;
    long tick = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ClassifyObservingNight(start + 0.1 * (tick % 6000), station));
        ++tick;
    }
}

void BM_ClassifyAtNight(benchmark::State& state) {
    Classify(state, kMarch10Utc + 18 * 3600.0);  // 02:00 local
}
BENCHMARK(BM_ClassifyAtNight);

void BM_ClassifyByDay(benchmark::State& state) {
    Classify(state, kMarch10Utc + 4 * 3600.0);  // noon local
}
BENCHMARK(BM_ClassifyByDay);

}  // namespace

BENCHMARK_MAIN();
