// Start-up to first frame: starts the program in a virtual X server with an
// empty data folder and TW_GUI_SMOKE_EXIT=1, several times, and reports the
// time from the start of main to the first rendered frame (the program logs
// it) together with the whole run of the process (X server start included).
//
// Usage: shell_startup_bench [runs] [program]   (default 7 runs)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/program_run.h"

namespace fs = std::filesystem;

namespace {

void Report(const char* what, std::vector<double> values) {
    std::sort(values.begin(), values.end());
    std::printf("%-28s min %7.1f  median %7.1f  max %7.1f ms\n", what, values.front(),
                values[values.size() / 2], values.back());
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const std::string program = argc > 2 ? argv[2] : TW_PROGRAM;
    std::printf("cores: %u, runs: %d, program: %s\n", std::thread::hardware_concurrency(), runs,
                program.c_str());
    std::vector<double> first_frame;
    std::vector<double> whole;
    for (int i = 0; i < runs; ++i) {
        const fs::path home =
            fs::temp_directory_path() / ("tw_startup_bench_" + std::to_string(getpid()));
        fs::remove_all(home);
        fs::create_directories(home);
        const auto started = std::chrono::steady_clock::now();
        const int status =
            bench_support::RunProgram({TW_XVFB_RUN, "-a", "-s", "-screen 0 1280x800x24", program},
                                      {"HOME=" + home.string(), "TW_GUI_SMOKE_EXIT=1"});
        const double elapsed =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                .count();
        const long ms = bench_support::FirstFrameMs(home / "tw" / "tw_log.txt");
        fs::remove_all(home);
        if (status != 0 || ms < 0) {
            std::fprintf(stderr, "run %d failed (status %d)\n", i, status);
            return 1;
        }
        first_frame.push_back(static_cast<double>(ms));
        whole.push_back(elapsed);
    }
    Report("start to first frame", first_frame);
    Report("process under xvfb-run", whole);
    return 0;
}
