// Times Auto Solve from the page's default initial guess (a 90-degree field
// of view, no pointing hint) on a synthetic all-sky frame: 1920x1080, a
// 120-degree fisheye with polynomial flaws, noise, a town's glow and lights,
// hot pixels, written as a JPEG and solved from that JPEG; then the same on
// the 60-degree frame of the plate-solving checks. In the same run for each:
// the search on all cores, the search on one thread, and Debian's
// solve-field on the same JPEG with the same index files and a scale hint of
// the band our search tries first (also the default pool, sized to the idle
// cores, and on the all-sky frame the search on half and a quarter of the
// cores). Last, how fast a cancel stops the
// parallel search once its attempts run (the star extraction before them
// cannot be stopped). It prints the wall and processor time of each, the
// ratios, the cores and the load average, and the two solutions of our
// search side by side.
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

// Writes the frame as a JPEG and reads it back as our searches see it; an
// empty image on failure.
Simd::View<Simd::MiAllocator> ThroughJpeg(const synthetic_sky::SyntheticFrame& frame,
                                          const fs::path& jpeg) {
    Simd::View<Simd::MiAllocator> image;
    if (!frame.image.Save(jpeg.string(), SimdImageFileJpeg, kJpegQuality)) return image;
    std::ifstream encoded(jpeg, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(encoded)),
                                          std::istreambuf_iterator<char>());
    if (!image.Load(bytes.data(), bytes.size(), Simd::View<Simd::MiAllocator>::Gray8)) {
        return Simd::View<Simd::MiAllocator>();
    }
    return image;
}

// Our two searches and solve-field on one frame's JPEG, with the table, the
// ratios and the two solutions side by side.
void CompareOnFrame(const char* name, const Simd::View<Simd::MiAllocator>& image,
                    const fs::path& work, const fs::path& jpeg,
                    const DidUvuSolverRegistry::Entry& entry, int runs, bool ours_only,
                    bool sweep) {
    const int cores = AutoSolveCores();
    std::printf("== %s: %s, %zux%zu\n", name, jpeg.string().c_str(), image.width, image.height);
    std::printf("load average before: %s\n", LoadAverage().c_str());
    std::printf("| %-34s | %8s | %8s | result\n", "run", "wall s", "cpu s");
    OwnRun parallel;
    OwnRun serial;
    Timing field_time;
    std::string field_options;
    for (int i = 0; i < runs; ++i) {
        const int pool = AutoSolveThreads(0);
        const OwnRun chosen = SolveOnce(image, entry, 0);
        PrintRow(("Auto Solve, default pool: " + std::to_string(pool) + " threads").c_str(),
                 chosen.time, Describe(chosen.result));
        parallel = SolveOnce(image, entry, cores);
        PrintRow(("Auto Solve, " + std::to_string(cores) + " threads").c_str(), parallel.time,
                 Describe(parallel.result));
        // Fewer threads than cores show what speculative attempts cost when
        // other work holds the cores.
        for (int fewer = cores / 2; fewer >= 2 && sweep; fewer /= 2) {
            const OwnRun run = SolveOnce(image, entry, fewer);
            PrintRow(("Auto Solve, " + std::to_string(fewer) + " threads").c_str(), run.time,
                     Describe(run.result));
        }
        serial = SolveOnce(image, entry, 1);
        PrintRow("Auto Solve, one thread", serial.time, Describe(serial.result));
        if (ours_only) continue;
        const bool solved = SolveFieldOnce(work, jpeg, field_options, field_time);
        PrintRow("solve-field, same JPEG", field_time, solved ? "solved" : "NOT solved");
    }
    std::printf("load average after: %s\n", LoadAverage().c_str());
    if (!ours_only) {
        std::printf("parallel / solve-field wall: %.3f\n",
                    parallel.time.wall_s / field_time.wall_s);
        std::printf("solve-field options: %s (log: %s)\n", field_options.c_str(),
                    (work / "solve-field.log").string().c_str());
    }
    std::printf("parallel / one thread wall: %.3f\n", parallel.time.wall_s / serial.time.wall_s);
    std::string difference;
    const bool same = SameAutoSolveResult(serial.result, parallel.result, &difference);
    std::printf("the two searches' results are %s%s\n",
                same ? "identical bit for bit" : "NOT identical: ", difference.c_str());
    std::printf("%s\n",
                AutoSolveResultsSideBySide(serial.result, parallel.result, "one thread", "parallel")
                    .c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    const bool ours_only = argc > 2 && std::string(argv[2]) == "--ours";
    spdlog::set_level(spdlog::level::off);
    const fs::path work = fs::temp_directory_path() / "tw_autosolve_bench";
    fs::remove_all(work);
    fs::create_directories(work);

    PluginManager plugins;
    plugins.LoadFile(TW_STANDIN_SOLVER_PATH);
    const DidUvuSolverRegistry::Entry* entry = plugins.diduvu_solvers.Get("DEFAULT");
    if (entry == nullptr) {
        std::fprintf(stderr, "the stand-in solver did not load\n");
        return 1;
    }
    std::printf("cores: %d; initial guess: field of view %.0f deg, no pointing hint\n\n",
                AutoSolveCores(), kGuessFovDeg);

    const synthetic_sky::SyntheticFrame all_sky = RenderAllSkyFrame();
    const fs::path all_sky_jpeg = work / "allsky.jpg";
    const Simd::View<Simd::MiAllocator> all_sky_image = ThroughJpeg(all_sky, all_sky_jpeg);
    const synthetic_sky::SyntheticFrame narrow =
        synthetic_sky::RenderFrame(SolvingCamera(), kMaxMag);
    const fs::path narrow_jpeg = work / "narrow.jpg";
    const Simd::View<Simd::MiAllocator> narrow_image = ThroughJpeg(narrow, narrow_jpeg);
    if (all_sky_image.data == nullptr || narrow_image.data == nullptr) {
        std::fprintf(stderr, "cannot write or read back the frames in %s\n", work.string().c_str());
        return 1;
    }
    char name[160];
    std::snprintf(name, sizeof name,
                  "all-sky frame, %.0f-degree fisheye over a town, %zu catalogue stars drawn",
                  kAllSkyFovDeg, all_sky.stars.size());
    CompareOnFrame(name, all_sky_image, work, all_sky_jpeg, *entry, runs, ours_only, true);
    std::snprintf(name, sizeof name, "%.0f-degree frame, mild radial lens, %zu stars drawn",
                  kFovDeg, narrow.stars.size());
    CompareOnFrame(name, narrow_image, work, narrow_jpeg, *entry, runs, ours_only, false);

    std::printf("cancel 0.3 s into the first attempts on the all-sky frame: ended %.3f s later\n",
                CancelLatency(all_sky_image, *entry,
                              [](const AutoSolveProgress::Snapshot& p) { return p.running > 0; }));
    std::printf("cancel 0.3 s into the dear pass on the all-sky frame: ended %.3f s later\n",
                CancelLatency(all_sky_image, *entry,
                              [](const AutoSolveProgress::Snapshot& p) { return p.pass == 1; }));
    return 0;
}
