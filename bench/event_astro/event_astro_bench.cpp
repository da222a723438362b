// Usage: build/benchmarks/event_astro_bench [Google Benchmark flags]
//
// AssociateMeteorShower over the built-in table, per meteor: random tracks
// through a year of nights, and tracks on a Perseid night when many showers
// are active. GenerateAstrometryReport of a synthetic 1920x1080 event with 40
// matched stars at 180 arcsec per pixel, from reading the event image to the
// published files (the outputs are removed between runs, untimed).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "astrometry/angle_wrap.h"
#include "astrometry/astrometry_report.h"
#include "astrometry/diduvu_astrometry.h"
#include "astrometry/shower_association.h"
#include "tests/astrometry/report_demo_event.h"

namespace {

namespace fs = std::filesystem;

using astro_detail::kDegToRad;
// Midnight UTC on 1 January 2024 in Unix seconds. Adding whole multiples of 86400 therefore lands
// on a midnight again.
constexpr double kYear2024 = 1704067200.0;

// Tracks of 5 to 25 degrees starting above the horizon, at random nights of
// the year (or within one night when `nightStart` is set).
std::vector<Simd::Motion::Meteor> RandomMeteors(std::size_t count, double nightStart) {
    // The fixed seed gives the same tracks on every run, so timings can be compared. With a set
    // night the day draw is skipped, so the two benchmarks take different tracks from the same
    // seed.
    std::mt19937_64 random(20240812);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const StationCfg station;
    std::vector<Simd::Motion::Meteor> meteors;
    while (meteors.size() < count) {
        // Whole days only: a draw of 0.5 gives floor(182.5) = 182 days, which is midnight on 1
        // July. The hours are added separately below.
        const double day =
            nightStart > 0 ? nightStart : kYear2024 + std::floor(unit(random) * 365.0) * 86400.0;
        Simd::Motion::Meteor m;
        m.eventTime = day + (15.0 + 6.0 * unit(random)) * 3600.0;
        m.duration = 0.2 + unit(random);
        // The sidereal time depends on the event time, which must be set first; it ties the drawn
        // altitude and azimuth to a place among the stars.
        const double lst = LMST(UnixToJD(m.eventTime), station.longitude * kDegToRad);
        const double alt = (20.0 + 65.0 * unit(random)) * kDegToRad;
        const double az = 360.0 * unit(random) * kDegToRad;
        AltAzToRaDec(alt, az, station.latitude * kDegToRad, lst, m.beginRa, m.beginDec);
        const double length = (5.0 + 20.0 * unit(random)) * kDegToRad;
        const double heading = 360.0 * unit(random) * kDegToRad;
        // Great-circle step from the begin point by `length` along `heading`, measured from north.
        // Due north from declination 30 degrees with a length of 10 gives 40. The right ascension
        // below needs this result, so it comes first.
        m.endDec = std::asin(std::sin(m.beginDec) * std::cos(length) +
                             std::cos(m.beginDec) * std::sin(length) * std::cos(heading));
        // fmod keeps the sign of its dividend and atan2 can be as low as minus pi, so two full
        // turns are added first to bring the angle into 0 to 2 pi.
        m.endRa =
            std::fmod(m.beginRa +
                          std::atan2(std::sin(heading) * std::sin(length) * std::cos(m.beginDec),
                                     std::cos(length) - std::sin(m.beginDec) * std::sin(m.endDec)) +
                          4.0 * std::acos(-1.0),
                      2.0 * std::acos(-1.0));
        meteors.push_back(m);
    }
    return meteors;
}

// Each iteration handles one meteor and the index wraps round, so long measurements go through the
// same tracks repeatedly.
void RunAssociation(benchmark::State& state, const std::vector<Simd::Motion::Meteor>& meteors) {
    const StationCfg station;
    std::size_t i = 0;
    int associated = 0;
    for (auto _ : state) {
        const ShowerAssociationResult result = AssociateMeteorShower(meteors[i], station, 7.5, 0.1);
        associated += result.state == 1;
        benchmark::DoNotOptimize(result);
        i = (i + 1) % meteors.size();
    }
    state.SetItemsProcessed(state.iterations());
    // Share of calls whose state was 1, between 0 and 1, showing how much of the work ended in a
    // match.
    state.counters["associated_share"] = benchmark::Counter(
        static_cast<double>(associated) / static_cast<double>(state.iterations()));
}

void BM_AssociateMeteorShower_YearOfNights(benchmark::State& state) {
    // Static because the library may call this function several times while it settles the
    // iteration count; the tracks are drawn once, outside the timed loop.
    static const std::vector<Simd::Motion::Meteor> meteors = RandomMeteors(4096, 0.0);
    RunAssociation(state, meteors);
}
BENCHMARK(BM_AssociateMeteorShower_YearOfNights);

void BM_AssociateMeteorShower_PerseidNight(benchmark::State& state) {
    static const std::vector<Simd::Motion::Meteor> meteors = RandomMeteors(4096, 1723420800.0);
    RunAssociation(state, meteors);
}
BENCHMARK(BM_AssociateMeteorShower_PerseidNight);

void BM_GenerateAstrometryReport_1920x1080(benchmark::State& state) {
    std::string pattern = (fs::temp_directory_path() / "tw_report_bench_XXXXXX").string();
    // mkdtemp replaces the X's in `pattern` itself, so the path is taken from it only afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
    const fs::path dir = pattern;
    event_astro_test::DemoReportOptions options;
    options.width = 1920;
    options.height = 1080;
    options.stars = 40;
    options.scale = 180.0;
    const AstrometryReportInput input = event_astro_test::MakeDemoReportEvent(dir, options);
    std::string error;
    for (auto _ : state) {
        if (!GenerateAstrometryReport(input, &error)) {
            // SkipWithError does not leave the loop by itself, hence the break; the folder is
            // still removed below.
            state.SkipWithError(error.c_str());
            break;
        }
        state.PauseTiming();
        fs::remove(dir / "ev.astrometry.png");
        fs::remove(dir / "ev.astrometry.json");
        state.ResumeTiming();
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_GenerateAstrometryReport_1920x1080)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
