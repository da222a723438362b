// Usage: build/bench/catalog_startup_bench [runs, default 1000]
//
// Measures what the built-in star table costs at start-up. It starts the probe programs beside
// it in turn, each `runs` times, and reports for each the time from spawning the process to
// entering main, and how much later than the plain probe it got there.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace {

long long MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

struct Probe {
    const char* file;
    const char* label;
};

const Probe kProbes[] = {
    {"catalog_startup_probe_plain", "without the table"},
    {"catalog_startup_probe_table", "with the table"},
    {"catalog_startup_probe_memory", "writing as much memory"},
};

// Starts the probe once and returns the nanoseconds from spawning it to its main; exits the
// benchmark on any failure.
long long RunProbe(const std::string& path) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};

    pid_t pid = 0;
    const long long spawn_ns = MonotonicNs();
    const int spawn_error = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    if (spawn_error != 0) {
        std::fprintf(stderr, "cannot start %s: %s\n", path.c_str(), std::strerror(spawn_error));
        std::exit(1);
    }

    std::string output;
    char buffer[128];
    for (ssize_t got; (got = read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        output.append(buffer, static_cast<std::size_t>(got));
    }
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);

    long long main_ns = 0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        std::sscanf(output.c_str(), "%lld", &main_ns) != 1) {
        std::fprintf(stderr, "%s failed\n", path.c_str());
        std::exit(1);
    }
    return main_ns - spawn_ns;
}

long long Median(std::vector<long long> values) {
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 1000;
    if (runs <= 0) {
        std::fprintf(stderr, "usage: %s [runs]\n", argv[0]);
        return 2;
    }
    const auto folder = std::filesystem::canonical("/proc/self/exe").parent_path();
    constexpr std::size_t kProbeCount = std::size(kProbes);
    std::vector<long long> spawn_to_main_ns[kProbeCount];
    // One unmeasured start of each brings its file into the page cache.
    for (const Probe& probe : kProbes) RunProbe((folder / probe.file).string());
    // Taking the probes in turn keeps drifts of the machine's load from favouring any of them.
    for (int run = 0; run < runs; ++run) {
        for (std::size_t probe = 0; probe < kProbeCount; ++probe) {
            spawn_to_main_ns[probe].push_back(RunProbe((folder / kProbes[probe].file).string()));
        }
    }

    std::printf("process spawn to main, %d runs each, %ld processors online\n", runs,
                sysconf(_SC_NPROCESSORS_ONLN));
    const long long plain_min =
        *std::min_element(spawn_to_main_ns[0].begin(), spawn_to_main_ns[0].end());
    const long long plain_median = Median(spawn_to_main_ns[0]);
    for (std::size_t probe = 0; probe < kProbeCount; ++probe) {
        const std::vector<long long>& values = spawn_to_main_ns[probe];
        const long long min = *std::min_element(values.begin(), values.end());
        const long long median = Median(values);
        std::printf("  %-24s min %8.1f us (%+8.1f)   median %8.1f us (%+8.1f)\n",
                    kProbes[probe].label, min / 1e3, (min - plain_min) / 1e3, median / 1e3,
                    (median - plain_median) / 1e3);
    }
    return 0;
}
