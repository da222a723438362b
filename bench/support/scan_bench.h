// What the file-scan benchmarks share: wall time, the load average they
// report beside their figures (other work on the machine moves the ratios
// against the decoder), their start, and their command lines of
// "--key value" pairs.
#pragma once

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace bench_support {

using Clock = std::chrono::steady_clock;

inline double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The 1, 5 and 15 minute load averages, as the kernel writes them.
inline std::string LoadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// "720,1080" as numbers; throws std::invalid_argument on a word that is none.
inline std::vector<int> ParseHeights(const std::string& list) {
    std::vector<int> heights;
    std::istringstream items(list);
    for (std::string item; std::getline(items, item, ',');) heights.push_back(std::stoi(item));
    return heights;
}

// Calls `take(key, value)` for each "--key value" pair of the command line;
// false when a key has no value or `take` refuses it (returns false).
template <class Take>
bool ParseKeyValues(int argc, char** argv, Take take) {
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc || !take(std::string(argv[i]), std::string(argv[i + 1]))) return false;
    }
    return true;
}

// Quiets the program's log, so that only the figures are printed, and
// prints the core count that they depend on.
inline void StartScanBench() {
    spdlog::set_level(spdlog::level::err);
    std::printf("cores: %u\n", std::thread::hardware_concurrency());
}

// The folder the clips are made in: `asked` when given (clips found there
// are used again), else `temporary`.
inline std::filesystem::path ClipsFolder(const std::string& asked,
                                         const std::filesystem::path& temporary) {
    const std::filesystem::path folder = asked.empty() ? temporary : std::filesystem::path(asked);
    std::filesystem::create_directories(folder);
    return folder;
}

}  // namespace bench_support
