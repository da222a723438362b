// Start-up to first frame: starts the program in a virtual X server with an
// empty data folder and TW_GUI_SMOKE_EXIT=1, several times, and reports the
// time from the start of main to the first rendered frame (the program logs
// it) together with the whole run of the process (X server start included).
//
// Usage: shell_startup_bench [runs] [program]   (default 7 runs)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

// Runs argv with extra environment entries; the exit status, or -1.
int Run(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
    std::vector<std::string> env_text(extra_env);
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        if (name != "HOME" && name != "TW_GUI_SMOKE_EXIT") env_text.push_back(entry);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The program's own log lines would drown the report.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The "First frame rendered N ms after start" figure of a log, or -1.
long FirstFrameMs(const fs::path& log) {
    std::ifstream in(log);
    const std::regex pattern(R"(First frame rendered (\d+) ms after start)");
    std::string line;
    std::smatch match;
    while (std::getline(in, line))
        if (std::regex_search(line, match, pattern)) return std::stol(match[1]);
    return -1;
}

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
        const int status = Run({TW_XVFB_RUN, "-a", "-s", "-screen 0 1280x800x24", program},
                               {"HOME=" + home.string(), "TW_GUI_SMOKE_EXIT=1"});
        const double elapsed =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                .count();
        const long ms = FirstFrameMs(home / "tw" / "tw_log.txt");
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
