// A station with a year of history: fills a data folder's database through
// the program's own storage code with the meteors of 365 days ending today
// (the busiest day, two weeks ago, holds 5.04 % of them: 5,040 of 100,000;
// every other day an even share, 260 or 261), four cameras and, unless
// switched off, a PNG thumbnail per meteor made by the event saver's
// thumbnail code from a noisy sky. Then, with the file in the page cache, it
// times what the pages ask of it:
//   - opening the database (the first open of the run, which builds what an
//     older file lacks, and the median of the later ones);
//   - the program's start to its first rendered frame, under xvfb-run with
//     HOME at the data folder's parent (so the sidebar's counts of the four
//     cameras are asked on that frame);
//   - the History page's day (busiest and ordinary): the meteors of the day
//     (without their thumbnails, which the list never shows) and their
//     classification rows;
//   - the four Stats queries: daily counts over 365 days, hourly counts over
//     the last 30, radiant tracks and shower groups over 365 days (each read
//     in 30-day slices, the longest radiant slice shown too), and the radiant
//     plot built from the tracks (computation, no database);
//   - the sidebar's today counts of the four cameras (local midnight to now).
// Each is what the page's question runs on the page-query worker; the "cpu"
// column is the thread's CPU time, which the machine's load leaves out.
// Targets at 100,000 meteors: first frame under 1 s, every query under 50 ms.
//
// station_history_bench [--meteors N] [--no-thumbnails] [--folder DIR] [--keep]
//                       [--runs R] [--frames F] [--program PATH]
// DIR (default: a new folder in the temporary folder; put it on a large
// disk) receives DIR/tw/tw.db; an existing file there is used as it is, so a
// database made by an older build can be timed by a newer one. Without
// --keep the folder is removed at the end. PATH is the program to start
// (default: the one built with this benchmark; the plug-ins beside it load).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/shell_globals.h"
#include "astrometry/single_station_radiants.h"
#include "bench/support/history_database.h"
#include "bench/support/program_run.h"
#include "storage/database.h"
#include "ui/cameras/cam_sidebar.h"
#include "ui/review/review_database.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

using bench_support::kBusiestDay;
using bench_support::kDay;
using bench_support::kDays;
constexpr int kOrdinaryDay = 100;
constexpr int kCameras = 4;

struct Options {
    int meteors = 100000;
    bool thumbnails = true;
    std::string folder;
    bool keep = false;
    int runs = 7;
    int frames = 5;
    std::string program = TW_PROGRAM;
};

Options Parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string key = argv[i];
        const bool has_value = i + 1 < argc;
        if (key == "--meteors" && has_value)
            options.meteors = std::atoi(argv[++i]);
        else if (key == "--no-thumbnails")
            options.thumbnails = false;
        else if (key == "--folder" && has_value)
            options.folder = argv[++i];
        else if (key == "--keep")
            options.keep = true;
        else if (key == "--runs" && has_value)
            options.runs = std::max(1, std::atoi(argv[++i]));
        else if (key == "--frames" && has_value)
            options.frames = std::max(0, std::atoi(argv[++i]));
        else if (key == "--program" && has_value)
            options.program = argv[++i];
        else {
            std::fprintf(stderr, "unknown option %s\n", key.c_str());
            std::exit(2);
        }
    }
    return options;
}

double Milliseconds(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Reads the whole file once, so that the queries meet a warm page cache as
// they do on a station that has been running.
void WarmPageCache(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    }
}

// The CPU time of the calling thread: on a loaded machine the wall time of
// a query is mostly waiting for a core, which this leaves out.
double ThreadCpuMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Figure {
    std::string what;
    std::vector<double> ms;
    std::vector<double> cpu_ms;  // empty when not measured (another process)
    std::size_t rows = 0;
    double target_ms = 50.0;  // 0: reported, no target
};

Figure Time(const std::string& what, int runs, const std::function<std::size_t()>& work,
            double target_ms = 50.0) {
    Figure figure{what, {}, {}, 0, target_ms};
    for (int run = 0; run < runs; ++run) {
        const auto start = Clock::now();
        const double cpu_start = ThreadCpuMilliseconds();
        figure.rows = work();
        figure.cpu_ms.push_back(ThreadCpuMilliseconds() - cpu_start);
        figure.ms.push_back(Milliseconds(Clock::now() - start));
    }
    return figure;
}

void Print(const Figure& figure) {
    const double median = Median(figure.ms);
    const char* verdict = figure.target_ms <= 0 ? "" : median < figure.target_ms ? "ok" : "OVER";
    const auto [low, high] = std::minmax_element(figure.ms.begin(), figure.ms.end());
    char cpu[16] = "-";
    if (!figure.cpu_ms.empty()) std::snprintf(cpu, sizeof cpu, "%.1f", Median(figure.cpu_ms));
    std::printf("| %-46s | %9.1f | %9.1f | %9.1f | %9s | %8zu | %-4s |\n", figure.what.c_str(),
                median, *low, *high, cpu, figure.rows, verdict);
}

// Starts the program `runs` times under xvfb-run with HOME at `home` and
// TW_GUI_SMOKE_EXIT=1; the time to its first frame, from its log. No times
// when a run fails.
Figure FirstFrames(const std::string& what, const fs::path& home, int runs,
                   const std::string& program) {
    Figure frame{what, {}, {}, 0, 1000.0};
    fs::create_directories(home);
    for (int run = 0; run < runs; ++run) {
        fs::remove(home / "tw" / "tw_log.txt");
        const int status =
            bench_support::RunProgram({TW_XVFB_RUN, "-a", "-s", "-screen 0 1280x800x24", program},
                                      {"HOME=" + home.string(), "TW_GUI_SMOKE_EXIT=1"});
        const long ms = bench_support::FirstFrameMs(home / "tw" / "tw_log.txt");
        if (status != 0 || ms < 0) {
            std::fprintf(stderr, "program run %d failed (status %d)\n", run, status);
            frame.ms.clear();
            return frame;
        }
        frame.ms.push_back(static_cast<double>(ms));
    }
    return frame;
}

std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = Parse(argc, argv);
    const fs::path folder =
        options.folder.empty()
            ? fs::temp_directory_path() / ("tw_station_history_" + std::to_string(getpid()))
            : fs::path(options.folder);
    const fs::path data = folder / "tw";
    const std::string path = (data / "tw.db").string();
    fs::create_directories(data);

    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    const std::int64_t first_day = bench_support::FirstDay(now);
    if (!fs::exists(path)) {
        const auto start = Clock::now();
        std::vector<CamCfg> cameras;
        for (int camera = 1; camera <= kCameras; ++camera) {
            CamCfg config;
            config.name = "bench camera " + std::to_string(camera);
            config.type = "LIBAV";
            config.device = "/nonexistent/bench_camera_" + std::to_string(camera) + ".mp4";
            cameras.push_back(config);
        }
        bench_support::FillHistory(path, options.meteors, options.thumbnails, first_day, cameras);
        std::printf("made %s in %.0f s\n", path.c_str(),
                    Milliseconds(Clock::now() - start) / 1000.0);
    }
    WarmPageCache(path);

    std::vector<Figure> figures;
    {
        const auto start = Clock::now();
        { DataBase first(path); }
        figures.push_back(
            {"open, first of the run", {Milliseconds(Clock::now() - start)}, {}, 0, 0});
    }
    figures.push_back(Time(
        "open", options.runs,
        [&] {
            DataBase db(path);
            return std::size_t{0};
        },
        0));

    if (options.frames > 0) {
        // Beside it, the same program with an empty data folder: what the
        // machine's load makes of a start that has no history to open.
        const fs::path empty = folder / "empty_home";
        figures.push_back(FirstFrames("start to first frame (program, xvfb-run)", folder,
                                      options.frames, options.program));
        figures.push_back(FirstFrames("  the same, empty data folder (reference)", empty,
                                      options.frames, options.program));
        fs::remove_all(empty);
        if (figures.back().ms.empty() || figures[figures.size() - 2].ms.empty()) return 1;
    }

    // What the pages' questions run on the page-query worker, over the
    // program's database global.
    db = std::make_shared<DataBase>(path);
    const std::int64_t year_end = first_day + kDays * kDay;
    const TimeWindow year{first_day, year_end};
    const auto history_day = [&](int day) {
        const std::int64_t begin = first_day + day * kDay;
        const auto meteors = FetchWindowMeteors({begin, begin + kDay}, kHistoryDayLimit);
        std::vector<std::int32_t> ids;
        for (const auto& meteor : meteors) ids.push_back(meteor->id);
        FetchMeteorExtras(ids);
        return meteors.size();
    };
    figures.push_back(Time("History, busiest day: meteors and extras", options.runs,
                           [&] { return history_day(kBusiestDay); }));
    figures.push_back(Time("History, ordinary day: meteors and extras", options.runs,
                           [&] { return history_day(kOrdinaryDay); }));
    std::vector<std::pair<std::int64_t, std::int64_t>> buckets;
    figures.push_back(Time("Stats, daily counts, 365 days", options.runs, [&] {
        FetchBucketCounts(year, false, buckets);
        return buckets.size();
    }));
    figures.push_back(Time("Stats, hourly counts, last 30 days", options.runs, [&] {
        FetchBucketCounts({year_end - 30 * kDay, year_end}, true, buckets);
        return buckets.size();
    }));
    std::vector<RadiantTrackRecord> tracks;
    figures.push_back(Time("Stats, radiant tracks, 365 days", options.runs, [&] {
        FetchRadiantTracks(year, tracks);
        return tracks.size();
    }));
    // The longest the page holds db_mtx at a time: its longest slice.
    Figure longest{"  the longest of its slices (db_mtx held)", {}, {}, 0, 50.0};
    for (int run = 0; run < options.runs; ++run) {
        double longest_ms = 0.0;
        double longest_cpu_ms = 0.0;
        for (const TimeWindow& slice : StatisticsSlices(year)) {
            const auto start = Clock::now();
            const double cpu_start = ThreadCpuMilliseconds();
            const std::size_t rows = db->GetRadiantTracks(slice.begin, slice.end).size();
            const double ms = Milliseconds(Clock::now() - start);
            if (ms > longest_ms) {
                longest_ms = ms;
                longest_cpu_ms = ThreadCpuMilliseconds() - cpu_start;
                longest.rows = rows;
            }
        }
        longest.ms.push_back(longest_ms);
        longest.cpu_ms.push_back(longest_cpu_ms);
    }
    figures.push_back(longest);
    SingleStationRadiantOptions plot_options;
    plot_options.longitudeDeg = 110.0;
    plot_options.latitudeDeg = 23.0;
    plot_options.markerRadiusDeg = 7.5;
    figures.push_back(Time(
        "Stats, radiant plot built (no database)", options.runs,
        [&] { return BuildSingleStationRadiantPlot(tracks, plot_options).tracks.size(); }, 0));
    std::vector<MeteorShowerCount> groups;
    figures.push_back(Time("Stats, shower groups, 365 days", options.runs, [&] {
        FetchShowerCounts(year, groups);
        return groups.size();
    }));
    figures.push_back(Time("Sidebar, today's counts of 4 cameras", options.runs, [&] {
        std::size_t total = 0;
        for (const auto& [camera, count] : CountTodayMeteors(now, {1, 2, 3, 4}, *db, db_mtx))
            total += static_cast<std::size_t>(count);
        return total;
    }));

    std::printf(
        "station_history_bench: %d meteors, thumbnails %s, file %.2f GiB, cores %u, load %s\n",
        options.meteors, options.thumbnails ? "on" : "off",
        static_cast<double>(fs::file_size(path)) / (1u << 30), std::thread::hardware_concurrency(),
        LoadAverage().c_str());
    std::printf("| %-46s | %9s | %9s | %9s | %9s | %8s | %-4s |\n", "what (ms)", "median", "min",
                "max", "cpu", "rows", "goal");
    for (const Figure& figure : figures) Print(figure);
    db.reset();
    if (!options.keep) fs::remove_all(folder);
    return 0;
}
