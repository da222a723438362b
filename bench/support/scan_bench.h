// What the file-scan benchmarks share: wall and processor time, peak
// memory, the load average they report beside their figures (other work on
// the machine moves the ratios against the decoder), medians, their start,
// and their command lines of "--key value" pairs.
#pragma once

#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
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

// Processor seconds (user and system) used so far by this process
// (RUSAGE_SELF), or by its children that have ended (RUSAGE_CHILDREN).
inline double ProcessorSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Processor seconds used so far by the calling thread.
inline double ThreadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The median of a list that is not empty.
inline double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// A field of /proc/self/status that is given in kB ("VmHWM"), in MB; -1
// when there is none.
inline double StatusMegabytes(const std::string& field) {
    std::ifstream file("/proc/self/status");
    std::string line;
    while (std::getline(file, line)) {
        if (line.rfind(field + ":", 0) != 0) continue;
        std::istringstream value(line.substr(field.size() + 1));
        double kilobytes = 0;
        value >> kilobytes;
        return kilobytes / 1024.0;
    }
    return -1.0;
}

// Starts a new peak of resident memory (VmHWM) from the current use.
inline void ResetPeakMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";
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
