// Times Auto Solve from the page's default initial guess (a 90-degree field
// of view, no pointing hint) on a synthetic all-sky frame: 1920x1080, a
// 120-degree lens with radial and polynomial distortion, noise and a town's
// glow, written as a JPEG and solved from that JPEG. In the same run: the
// search on all cores, the search on one thread, and Debian's solve-field on
// the same JPEG with the same index files and a scale hint of the band our
// search tries first; then how fast a cancel stops the parallel search once
// its attempts run (the star extraction before them cannot be stopped). It
// prints the wall and processor time of each, the ratios, the cores and the
// load average, and the two solutions of our search side by side.
// Usage: autosolve_bench [runs] [--ours]   (default 1: each measurement once;
// --ours: only our two searches)

#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "astrometry/diduvu_auto_solve.h"
#include "catalog/diduvu_catalog.h"
#include "plugin_host/plugin_manager.h"
#include "tests/astrometry/autosolve_compare.h"
#include "tests/astrometry/plate_solving_scene.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace plate_solving_scene;

// The page's defaults: the camera's field of view of a new camera, and the
// untouched pointing, which says nothing.
constexpr double kGuessFovDeg = 90.0;
constexpr double kNoHint = -1000.0;
// The band of the guess, {0.55 F, 1.6 F}, as solve-field's hint.
constexpr double kHintLowDeg = 0.55 * kGuessFovDeg;
constexpr double kHintHighDeg = 1.6 * kGuessFovDeg;
constexpr int kJpegQuality = 90;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double ProcessorSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           1e-6 * (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

std::string LoadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

struct Timing {
    double wall_s = 0.0;
    double cpu_s = 0.0;
};

struct OwnRun {
    Timing time;
    AutoSolveResult result;
};

OwnRun SolveOnce(const Simd::View<Simd::MiAllocator>& image,
                 const DidUvuSolverRegistry::Entry& entry, int threads) {
    OwnRun run;
    std::atomic<bool> done{false};
    AutoSolveControl control;
    control.threads = threads;
    const double cpu = ProcessorSeconds(RUSAGE_SELF);
    const Clock::time_point start = Clock::now();
    std::thread worker(AutoSolveWorker, std::ref(run.result), std::ref(done), image.Clone(),
                       std::string(TW_INDEX_DIR), GetBsc5Catalog(), kMaxMag, kTimeUnix, kLatDeg,
                       kLonDeg, kGuessFovDeg, kNoHint, kNoHint, 0, entry, std::string("{}"),
                       RequestedModel(), control);
    worker.join();
    run.time = {Seconds(Clock::now() - start), ProcessorSeconds(RUSAGE_SELF) - cpu};
    return run;
}

// Seconds from setting the cancel flag of a parallel run, 0.3 s after
// `moment` first held for its progress, until the run has ended.
double CancelLatency(const Simd::View<Simd::MiAllocator>& image,
                     const DidUvuSolverRegistry::Entry& entry,
                     bool (*moment)(const AutoSolveProgress::Snapshot&)) {
    AutoSolveResult result;
    std::atomic<bool> done{false};
    std::atomic<bool> cancel{false};
    AutoSolveProgress progress;
    AutoSolveControl control(&cancel);
    control.progress = &progress;
    std::thread worker(AutoSolveWorker, std::ref(result), std::ref(done), image.Clone(),
                       std::string(TW_INDEX_DIR), GetBsc5Catalog(), kMaxMag, kTimeUnix, kLatDeg,
                       kLonDeg, kGuessFovDeg, kNoHint, kNoHint, 0, entry, std::string("{}"),
                       RequestedModel(), control);
    while (!done.load() && !moment(progress.Read())) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const Clock::time_point cancelled = Clock::now();
    cancel.store(true);
    while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double latency = Seconds(Clock::now() - cancelled);
    worker.join();
    return latency;
}

// solve-field over the JPEG and the index folder; false when it did not solve.
bool SolveFieldOnce(const fs::path& work, const fs::path& frame, std::string& options,
                    Timing& time) {
    const fs::path config = work / "index.cfg";
    std::ofstream(config) << "add_path " << TW_INDEX_DIR << "\nautoindex\n";
    const fs::path out = work / "solve-field";
    fs::remove_all(out);
    fs::create_directories(out);
    char hint[128];
    std::snprintf(hint, sizeof hint, "--scale-units degwidth --scale-low %.1f --scale-high %.1f",
                  kHintLowDeg, kHintHighDeg);
    options = "--config index.cfg --no-plots --overwrite --cpulimit 900 " + std::string(hint) +
              " --temp-dir <tmp> --dir <tmp>/solve-field";
    const std::string command =
        "solve-field --config '" + config.string() + "' --no-plots --overwrite --cpulimit 900 " +
        hint + " --temp-dir '" + work.string() + "' --dir '" + out.string() + "' '" +
        frame.string() + "' > '" + (work / "solve-field.log").string() + "' 2>&1";
    const double cpu = ProcessorSeconds(RUSAGE_CHILDREN);
    const Clock::time_point start = Clock::now();
    const int status = std::system(command.c_str());
    time = {Seconds(Clock::now() - start), ProcessorSeconds(RUSAGE_CHILDREN) - cpu};
    return status == 0 && fs::exists(out / (frame.stem().string() + ".solved"));
}

void PrintRow(const char* name, const Timing& t, const std::string& outcome) {
    std::printf("| %-34s | %8.1f | %8.1f | %s\n", name, t.wall_s, t.cpu_s, outcome.c_str());
}

std::string Describe(const AutoSolveResult& r) {
    char text[160];
    std::snprintf(text, sizeof text, "outcome %d, crop %.2f, %zu matches, final rms %.3f px",
                  r.outcome, r.crop_fraction, r.matches.size(), r.final_rms_px);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    const bool ours_only = argc > 2 && std::string(argv[2]) == "--ours";
    spdlog::set_level(spdlog::level::warn);
    const int cores = AutoSolveThreads(0);

    const fs::path work = fs::temp_directory_path() / "tw_autosolve_bench";
    fs::remove_all(work);
    fs::create_directories(work);
    const synthetic_sky::SyntheticFrame frame = RenderAllSkyFrame();
    const fs::path jpeg = work / "allsky.jpg";
    if (!frame.image.Save(jpeg.string(), SimdImageFileJpeg, kJpegQuality)) {
        std::fprintf(stderr, "cannot write %s\n", jpeg.string().c_str());
        return 1;
    }
    std::ifstream encoded(jpeg, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(encoded)),
                                          std::istreambuf_iterator<char>());
    Simd::View<Simd::MiAllocator> image;
    if (!image.Load(bytes.data(), bytes.size(), Simd::View<Simd::MiAllocator>::Gray8)) {
        std::fprintf(stderr, "cannot read back %s\n", jpeg.string().c_str());
        return 1;
    }

    PluginManager plugins;
    plugins.LoadFile(TW_STANDIN_SOLVER_PATH);
    const DidUvuSolverRegistry::Entry* entry = plugins.diduvu_solvers.Get("DEFAULT");
    if (entry == nullptr) {
        std::fprintf(stderr, "the stand-in solver did not load\n");
        return 1;
    }

    std::printf("frame: %s, %zux%zu, %zu catalogue stars drawn, lens %.0f deg (scale x width)\n",
                jpeg.string().c_str(), image.width, image.height, frame.stars.size(),
                kAllSkyFovDeg);
    std::printf("initial guess: field of view %.0f deg, no pointing hint; cores: %d\n",
                kGuessFovDeg, cores);
    std::printf("load average before: %s\n\n", LoadAverage().c_str());
    std::printf("| %-34s | %8s | %8s | result\n", "run", "wall s", "cpu s");

    OwnRun parallel;
    OwnRun serial;
    Timing field_time;
    bool field_solved = false;
    std::string field_options;
    for (int i = 0; i < runs; ++i) {
        parallel = SolveOnce(image, *entry, cores);
        PrintRow(("Auto Solve, " + std::to_string(cores) + " threads").c_str(), parallel.time,
                 Describe(parallel.result));
        serial = SolveOnce(image, *entry, 1);
        PrintRow("Auto Solve, one thread", serial.time, Describe(serial.result));
        if (ours_only) continue;
        field_solved = SolveFieldOnce(work, jpeg, field_options, field_time);
        PrintRow("solve-field, same JPEG", field_time, field_solved ? "solved" : "NOT solved");
    }
    std::printf("\nparallel / solve-field wall: %.2f; parallel / one thread wall: %.2f\n",
                parallel.time.wall_s / field_time.wall_s,
                parallel.time.wall_s / serial.time.wall_s);
    std::printf("solve-field options: %s (log: %s)\n", field_options.c_str(),
                (work / "solve-field.log").string().c_str());

    std::string difference;
    const bool same = SameAutoSolveResult(serial.result, parallel.result, &difference);
    std::printf("\nthe two searches' results are %s%s\n",
                same ? "identical bit for bit" : "NOT identical: ", difference.c_str());
    std::printf("%s\n",
                AutoSolveResultsSideBySide(serial.result, parallel.result, "one thread", "parallel")
                    .c_str());

    if (ours_only) return 0;
    std::printf("cancel during the first attempts: ended %.3f s later\n",
                CancelLatency(image, *entry,
                              [](const AutoSolveProgress::Snapshot& p) { return p.running > 0; }));
    std::printf("cancel during the dear pass: ended %.3f s later\n",
                CancelLatency(image, *entry,
                              [](const AutoSolveProgress::Snapshot& p) { return p.pass == 1; }));
    std::printf("load average after: %s\n", LoadAverage().c_str());
    return 0;
}
