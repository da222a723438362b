// Times the blind plate solve of the synthetic 1920x1080 sky (60-degree
// field, no pointing hint, no field of view) on one core, and Debian's
// solve-field on the same image with the same index files, in the same run.
// Usage: autosolve_bench [runs]   (default 3)

#include <spdlog/spdlog.h>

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
#include "bench/support/one_core.h"
#include "catalog/diduvu_catalog.h"
#include "plugin_host/plugin_manager.h"
#include "tests/astrometry/plate_solving_scene.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace plate_solving_scene;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

struct OwnRun {
    double seconds;
    AutoSolveResult result;
};

OwnRun SolveOnce(const Simd::View<Simd::MiAllocator>& image,
                 const DidUvuSolverRegistry::Entry& entry) {
    OwnRun run{};
    std::atomic<bool> done{false};
    const Clock::time_point start = Clock::now();
    std::thread worker(AutoSolveWorker, std::ref(run.result), std::ref(done), image.Clone(),
                       std::string(TW_INDEX_DIR), GetBsc5Catalog(), kMaxMag, kTimeUnix, kLatDeg,
                       kLonDeg, 0.0, -1000.0, -1000.0, 0, entry, std::string("{}"),
                       RequestedModel(), nullptr);
    worker.join();
    run.seconds = Seconds(Clock::now() - start);
    return run;
}

// solve-field over the same frame and index folder; false when it did not solve.
bool SolveFieldOnce(const fs::path& work, const fs::path& frame, double& seconds) {
    const fs::path config = work / "index.cfg";
    std::ofstream(config) << "add_path " << TW_INDEX_DIR << "\nautoindex\n";
    const fs::path out = work / "solve-field";
    fs::remove_all(out);
    const std::string command = "solve-field --config '" + config.string() +
                                "' --no-plots --overwrite --no-remove-lines --uniformize 0 "
                                "--cpulimit 300 --temp-dir '" +
                                work.string() + "' --dir '" + out.string() + "' '" +
                                frame.string() + "' > '" + (work / "solve-field.log").string() +
                                "' 2>&1";
    const Clock::time_point start = Clock::now();
    const int status = std::system(command.c_str());
    seconds = Seconds(Clock::now() - start);
    return status == 0 && fs::exists(out / (frame.stem().string() + ".solved"));
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    if (!bench_support::PinToOneCore())
        std::fprintf(stderr, "warning: could not pin to one core\n");
    spdlog::set_level(spdlog::level::warn);

    synthetic_sky::SyntheticFrame frame = synthetic_sky::RenderFrame(SolvingCamera(), kMaxMag);
    PluginManager plugins;
    plugins.LoadFile(TW_STANDIN_SOLVER_PATH);
    const DidUvuSolverRegistry::Entry* entry = plugins.diduvu_solvers.Get("DEFAULT");
    if (entry == nullptr) {
        std::fprintf(stderr, "the stand-in solver did not load\n");
        return 1;
    }

    std::vector<double> own;
    for (int i = 0; i < runs; ++i) {
        const OwnRun run = SolveOnce(frame.image, *entry);
        own.push_back(run.seconds);
        std::printf("autosolve run %d: %.3f s, outcome %d, final rms %.3f px, %s\n", i + 1,
                    run.seconds, run.result.outcome, run.result.final_rms_px,
                    run.result.status.c_str());
    }
    std::sort(own.begin(), own.end());
    std::printf("autosolve blind solve, one core: median %.3f s (min %.3f, max %.3f, %d runs)\n",
                own[own.size() / 2], own.front(), own.back(), runs);

    const fs::path work = fs::temp_directory_path() / "tw_autosolve_bench";
    fs::create_directories(work);
    const fs::path image = work / "frame.png";
    if (!frame.image.Save(image.string(), SimdImageFilePng)) {
        std::fprintf(stderr, "cannot write %s\n", image.string().c_str());
        return 1;
    }
    double seconds = 0.0;
    const bool solved = SolveFieldOnce(work, image, seconds);
    std::printf("solve-field, same image and index files, one core: %.3f s, %s (log: %s)\n",
                seconds, solved ? "solved" : "NOT solved",
                (work / "solve-field.log").string().c_str());
    return 0;
}
