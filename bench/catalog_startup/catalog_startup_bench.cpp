// Usage: build/bench/catalog_startup_bench [runs, default 1000]
//
// Measures what the built-in star table costs at start-up. It starts the two probe programs
// beside it in turn, each `runs` times, and reports for each the time from spawning the
// process to entering main, and the time its static initialisers took before main.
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
#include <numeric>
#include <string>
#include <vector>

extern char** environ;

namespace {

long long MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

struct Sample {
    long long spawn_to_main_ns;
    long long initialisers_ns;
};

// Starts the probe once and reads its two time stamps; exits the benchmark on any failure.
Sample RunProbe(const std::string& path) {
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

    long long early_ns = 0;
    long long main_ns = 0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        std::sscanf(output.c_str(), "%lld %lld", &early_ns, &main_ns) != 2) {
        std::fprintf(stderr, "%s failed\n", path.c_str());
        std::exit(1);
    }
    return {main_ns - spawn_ns, main_ns - early_ns};
}

void Report(const char* label, std::vector<long long> values_ns) {
    std::sort(values_ns.begin(), values_ns.end());
    const double mean = std::accumulate(values_ns.begin(), values_ns.end(), 0.0) /
                        static_cast<double>(values_ns.size());
    std::printf("  %-24s min %8.1f us   median %8.1f us   mean %8.1f us\n", label,
                values_ns.front() / 1e3, values_ns[values_ns.size() / 2] / 1e3, mean / 1e3);
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 1000;
    if (runs <= 0) {
        std::fprintf(stderr, "usage: %s [runs]\n", argv[0]);
        return 2;
    }
    const auto folder = std::filesystem::canonical("/proc/self/exe").parent_path();
    const std::string probes[] = {(folder / "catalog_startup_probe_plain").string(),
                                  (folder / "catalog_startup_probe_table").string()};
    const char* const labels[] = {"without the table", "with the table"};

    std::vector<Sample> samples[2];
    RunProbe(probes[0]);
    RunProbe(probes[1]);
    // Alternating keeps drifts of the machine's load from favouring either probe.
    for (int run = 0; run < runs; ++run) {
        for (int probe = 0; probe < 2; ++probe) samples[probe].push_back(RunProbe(probes[probe]));
    }

    std::printf("%d runs each, %ld processors online\n", runs, sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("process spawn to main:\n");
    for (int probe = 0; probe < 2; ++probe) {
        std::vector<long long> values;
        for (const Sample& sample : samples[probe]) values.push_back(sample.spawn_to_main_ns);
        Report(labels[probe], values);
    }
    std::printf("static initialisers before main:\n");
    for (int probe = 0; probe < 2; ++probe) {
        std::vector<long long> values;
        for (const Sample& sample : samples[probe]) values.push_back(sample.initialisers_ns);
        Report(labels[probe], values);
    }
    return 0;
}
