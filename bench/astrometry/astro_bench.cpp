// Usage: build/bench/astro_bench [Google Benchmark flags]
//
// Times SkyToPixel + ApplyDistortion over all catalogue stars for the common
// distortion types (and the refraction-corrected projection for comparison),
// and FilterCatalogByFov for a 60-degree field. The counter allocs_per_call
// counts heap allocations per pass; the projection path should make none.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "astrometry/angle_wrap.h"
#include "astrometry/catalog_fov.h"
#include "astrometry/diduvu_astrometry.h"
#include "astrometry/diduvu_distortion.h"
#include "astrometry/diduvu_projection.h"
#include "catalog/diduvu_catalog.h"

namespace {

std::atomic<long long> g_allocations{0};

}  // namespace

// Counting replacements of the global allocation functions. GCC takes the
// free() of memory from operator new for a mismatch; here both sides are ours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop

namespace {

using astro_detail::kDegToRad;
constexpr double kCx = 960.0;
constexpr double kCy = 540.0;

PlatePointingModel WideCamera() {
    PlatePointingModel m;
    m.ra0_rad = 5.2;
    m.dec0_rad = 0.7;
    m.roll_rad = m.pos_angle_ref_rad = 0.3;
    m.scale_x = m.scale_y = 150.0;  // 80 x 45 degrees on 1920 x 1080
    NormalizePointingModel(m, nullptr, 0, 0, nullptr);
    return m;
}

DistortionModel Lens(int type) {
    DistortionModel d;
    d.type = type;
    d.equal_aspect = false;
    d.asymmetry_corr = true;
    InitializeDistortionModel(d, kCx, kCy, false);
    for (std::size_t i = 0; i < d.params_rev_x.size(); ++i) {
        d.params_rev_x[i] += 1e-3 / static_cast<double>(i + 1);
        if (!d.params_rev_y.empty()) d.params_rev_y[i] -= 1e-3 / static_cast<double>(i + 2);
    }
    NormalizeDistortionModel(d, kCx, kCy);
    return d;
}

void ReportAllocations(benchmark::State& state, long long before) {
    state.counters["allocs_per_call"] =
        benchmark::Counter(static_cast<double>(g_allocations.load() - before) /
                           static_cast<double>(state.iterations()));
}

template <bool kRefraction>
void ProjectCatalog(benchmark::State& state) {
    const CatalogView catalog = GetBsc5Catalog();
    const PlatePointingModel pointing = WideCamera();
    const DistortionModel lens = Lens(static_cast<int>(state.range(0)));
    ProjectionContext ctx;
    ctx.lat_rad = 23.0 * kDegToRad;
    ctx.lon_rad = 110.0 * kDegToRad;
    ctx.jd = UnixToJD(1710079200.0);
    ctx.refraction = kRefraction;

    const long long before = g_allocations.load();
    for (auto _ : state) {
        double sum = 0.0;
        for (std::size_t i = 0; i < catalog.count; ++i) {
            double x = 0.0, y = 0.0;
            const CatalogStar& star = catalog.data[i];
            const bool projected =
                kRefraction
                    ? SkyToPixelCorrected(pointing, ctx, star.ra_rad, star.dec_rad, kCx, kCy, x, y)
                    : SkyToPixel(pointing, star.ra_rad, star.dec_rad, kCx, kCy, x, y);
            if (!projected) continue;
            double dx = x - kCx, dy = y - kCy;
            ApplyDistortion(lens, kCx, kCy, dx, dy);
            sum += dx + dy;
        }
        benchmark::DoNotOptimize(sum);
    }
    ReportAllocations(state, before);
    state.counters["stars"] = static_cast<double>(catalog.count);
    state.counters["per_star"] = benchmark::Counter(
        static_cast<double>(catalog.count),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_SkyToPixelAndDistortion_WholeCatalog(benchmark::State& state) {
    ProjectCatalog<false>(state);
}
void BM_SkyToPixelCorrectedAndDistortion_WholeCatalog(benchmark::State& state) {
    ProjectCatalog<true>(state);
}

void BM_FilterCatalogByFov(benchmark::State& state) {
    const CatalogView catalog = GetBsc5Catalog();
    const double radius = static_cast<double>(state.range(0)) * kDegToRad;
    std::size_t kept = 0;
    for (auto _ : state) {
        const auto stars = FilterCatalogByFov(catalog, 5.2, 0.7, radius, 6.5f);
        kept = stars.size();
        benchmark::DoNotOptimize(stars.data());
    }
    state.counters["stars_kept"] = static_cast<double>(kept);
}

}  // namespace

// The argument is the distortion type; the names carry its number.
BENCHMARK(BM_SkyToPixelAndDistortion_WholeCatalog)
    ->Arg(DistortionNone)
    ->Arg(DistortionRadial5)
    ->Arg(DistortionPoly3Radial5)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SkyToPixelCorrectedAndDistortion_WholeCatalog)
    ->Arg(DistortionRadial5)
    ->Unit(benchmark::kMicrosecond);
// Field radius in degrees: 30 is a 60-degree field.
BENCHMARK(BM_FilterCatalogByFov)->Arg(30)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
