// A busy station: the real program with four live cameras fed over TCP for
// ten minutes, on a database with a year of history (100,000 meteors). The
// bench makes a 720p clip of synthetic sky with meteors, has ffmpeg serve it
// to each camera at its own rate (25 frames/s, looped, one server per camera
// on 127.0.0.1), fills the data folder's database through the program's own
// storage code (bench/support/history_database.h), runs the program under
// xvfb-run with HOME at the bench folder and stops it with SIGTERM. It then
// reads the program's log and database:
//   - meteors drawn into what the cameras were sent, detected (queued by the
//     cameras), dropped from the meteor queue, saved (rows of this run),
//     named as not saved, and rejected by the classifier;
//   - per camera: frames taken by detection and frames dropped at its frame
//     queue;
//   - the longest gap between two saves, and from the first frame to the
//     first save.
// Targets: 0 meteors dropped, under 1 % of frames dropped, on an otherwise
// idle machine; the load average is printed beside the figures.
//
// live_station_bench [--minutes M] [--cameras N] [--meteors N] [--folder DIR]
//                    [--keep] [--program PATH] [--port P]
// DIR (default: a new folder in the temporary folder) receives the clip and
// DIR/tw with the database (an existing one is used as it is, so that a
// second run skips the fill). Ports P, P+1, ... (default 18560) serve the
// cameras. Without --keep the folder is removed at the end.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/history_database.h"
#include "bench/support/program_run.h"
#include "storage/database.h"
#include "tests/camera/test_clips.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFps = 25;
constexpr int kClipSeconds = 60;
constexpr int kWidth = 1280;
constexpr int kHeight = 720;

struct Options {
    int minutes = 10;
    int cameras = 4;
    int meteors = 100000;
    std::string folder;
    bool keep = false;
    std::string program = TW_PROGRAM;
    int port = 18560;
};

Options Parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string key = argv[i];
        const bool has_value = i + 1 < argc;
        if (key == "--minutes" && has_value)
            options.minutes = std::max(1, std::atoi(argv[++i]));
        else if (key == "--cameras" && has_value)
            options.cameras = std::max(1, std::atoi(argv[++i]));
        else if (key == "--meteors" && has_value)
            options.meteors = std::max(0, std::atoi(argv[++i]));
        else if (key == "--folder" && has_value)
            options.folder = argv[++i];
        else if (key == "--keep")
            options.keep = true;
        else if (key == "--program" && has_value)
            options.program = argv[++i];
        else if (key == "--port" && has_value)
            options.port = std::atoi(argv[++i]);
        else {
            std::fprintf(stderr, "unknown option %s\n", key.c_str());
            std::exit(2);
        }
    }
    return options;
}

// One minute of sky with four meteors of different place, length and
// direction; the servers loop it.
tw::camera_test::SkyClip Minute() {
    tw::camera_test::SkyClip sky;
    sky.width = kWidth;
    sky.height = kHeight;
    sky.fps = kFps;
    sky.frames = kClipSeconds * kFps;
    sky.noise = 3;
    sky.bitrate_kbps = 4000;
    sky.passes = {{8 * kFps, 12, 200, 120, 12, 4},
                  {23 * kFps, 9, 1000, 500, -14, -5},
                  {38 * kFps, 14, 300, 600, 10, -8},
                  {53 * kFps, 12, 900, 150, -12, 6}};
    return sky;
}

// Starts argv with its output discarded; the process id, or -1.
pid_t Spawn(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// Seconds of the day (with milliseconds) of a log line's time stamp
// "[YYYY-mm-dd HH:MM:SS.mmm]"; negative when the line has none.
double LineSeconds(const std::string& line) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, milli = 0;
    if (std::sscanf(line.c_str(), "[%d-%d-%d %d:%d:%d.%d]", &year, &month, &day, &hour, &minute,
                    &second, &milli) != 7)
        return -1.0;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return static_cast<double>(std::mktime(&tm)) + milli / 1000.0;
}

struct CameraFigures {
    long taken = -1;
    long frames_dropped = -1;
    long queued = -1;
    long meteors_dropped = -1;
};

struct LogFigures {
    std::vector<double> saves;  // times of "Meteor Save !!"
    double first_frame = -1.0;
    long not_saved = 0;
    long rejected = 0;
    long backlog_lines = 0;
    std::map<std::string, CameraFigures> cameras;  // by name
    std::map<std::string, long> last_frame_drop_total;
};

LogFigures ReadLog(const fs::path& log) {
    LogFigures figures;
    std::ifstream in(log);
    const std::regex ended(
        R"(Detection ended on cam id=-?\d+ name='([^']*)': frames taken=(\d+) dropped=(\d+), )"
        R"(meteors queued=(\d+) dropped=(\d+))");
    const std::regex frame_drop(
        R"(Frame queue full on cam id=-?\d+ name='([^']*)'.*dropped_total=(\d+))");
    std::string line;
    std::smatch match;
    while (std::getline(in, line)) {
        if (line.find("Meteor Save !!") != std::string::npos) {
            figures.saves.push_back(LineSeconds(line));
        } else if (line.find("First frame rendered") != std::string::npos) {
            figures.first_frame = LineSeconds(line);
        } else if (line.find(" not saved: ") != std::string::npos ||
                   line.find("Fail to save meteor") != std::string::npos) {
            ++figures.not_saved;
        } else if (line.find("rejected by the classifier") != std::string::npos) {
            ++figures.rejected;
        } else if (line.find("Meteor queue backlog exceeded") != std::string::npos) {
            ++figures.backlog_lines;
        } else if (std::regex_search(line, match, ended)) {
            CameraFigures& camera = figures.cameras[match[1]];
            camera.taken = std::stol(match[2]);
            camera.frames_dropped = std::stol(match[3]);
            camera.queued = std::stol(match[4]);
            camera.meteors_dropped = std::stol(match[5]);
        } else if (std::regex_search(line, match, frame_drop)) {
            figures.last_frame_drop_total[match[1]] = std::stol(match[2]);
        }
    }
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = Parse(argc, argv);
    const fs::path folder =
        options.folder.empty()
            ? fs::temp_directory_path() / ("tw_live_station_" + std::to_string(getpid()))
            : fs::path(options.folder);
    const fs::path data = folder / "tw";
    const std::string database = (data / "tw.db").string();
    fs::create_directories(data);

    const fs::path clip = folder / "sky_720p.mp4";
    if (!fs::exists(clip) && !tw::camera_test::WriteSkyClip(Minute(), clip.string())) {
        std::fprintf(stderr, "cannot make the clip\n");
        return 1;
    }
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    if (!fs::exists(database)) {
        std::vector<CamCfg> cameras;
        for (int i = 0; i < options.cameras; ++i) {
            CamCfg camera;
            camera.name = "live " + std::to_string(i + 1);
            camera.type = "LIBAV";
            camera.device = "http://127.0.0.1:" + std::to_string(options.port + i) + "/";
            camera.fps = kFps;
            camera.daytimeDetect = true;
            cameras.push_back(camera);
        }
        const auto start = std::chrono::steady_clock::now();
        bench_support::FillHistory(database, options.meteors, true, bench_support::FirstDay(now),
                                   cameras);
        std::printf(
            "made %s in %.0f s\n", database.c_str(),
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::int64_t rows_before = 0;
    {
        DataBase db(database);
        rows_before = db.storage.count<DataBase::Meteor>();
    }

    // The cameras' servers: each sends the looped clip at its rate to the
    // first client, over HTTP on TCP.
    std::vector<pid_t> servers;
    for (int i = 0; i < options.cameras; ++i) {
        servers.push_back(
            Spawn({"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i",
                   clip.string(), "-c", "copy", "-f", "mpegts", "-listen", "1",
                   "http://127.0.0.1:" + std::to_string(options.port + i) + "/"}));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));

    const std::string load_before = LoadAverage();
    fs::remove(data / "tw_log.txt");
    const int seconds = options.minutes * 60;
    const int status = bench_support::RunProgram(
        {TW_XVFB_RUN, "-a", "-s", "-screen 0 1280x800x24", "timeout", "-s", "TERM", "-k", "60",
         std::to_string(seconds), options.program},
        {"HOME=" + folder.string()});
    const std::string load_after = LoadAverage();
    for (const pid_t server : servers) {
        if (server <= 0) continue;
        ::kill(server, SIGTERM);
        ::waitpid(server, nullptr, 0);
    }

    const LogFigures log = ReadLog(data / "tw_log.txt");
    std::int64_t rows_after = 0;
    {
        DataBase db(database);
        rows_after = db.storage.count<DataBase::Meteor>();
    }
    const long saved_rows = static_cast<long>(rows_after - rows_before);
    const int passes_per_camera = static_cast<int>(Minute().passes.size()) * seconds / kClipSeconds;

    std::printf(
        "live_station_bench: %d cameras %dx%d at %d frames/s over HTTP/TCP for %d min, %d meteors "
        "in the database before, program exit %d, cores %u, load before %s, after %s\n",
        options.cameras, kWidth, kHeight, kFps, options.minutes, static_cast<int>(rows_before),
        status, std::thread::hardware_concurrency(), load_before.c_str(), load_after.c_str());
    long detected = 0;
    long meteors_dropped = 0;
    std::printf("| %-10s | %12s | %14s | %8s | %15s | %15s |\n", "camera", "frames taken",
                "frames dropped", "dropped %", "meteors queued", "meteors dropped");
    for (const auto& [name, camera] : log.cameras) {
        const double share = camera.taken + camera.frames_dropped > 0
                                 ? 100.0 * camera.frames_dropped /
                                       static_cast<double>(camera.taken + camera.frames_dropped)
                                 : 0.0;
        std::printf("| %-10s | %12ld | %14ld | %8.2f | %15ld | %15ld |\n", name.c_str(),
                    camera.taken, camera.frames_dropped, share, camera.queued,
                    camera.meteors_dropped);
        detected += camera.queued;
        meteors_dropped += camera.meteors_dropped;
    }
    if (log.cameras.empty()) {
        std::printf(
            "no camera summary in the log (the program did not stop in order); frame "
            "drops logged so far:");
        for (const auto& [name, total] : log.last_frame_drop_total)
            std::printf(" %s %ld", name.c_str(), total);
        std::printf("\n");
    }
    double longest_gap = 0.0;
    for (std::size_t i = 1; i < log.saves.size(); ++i)
        longest_gap = std::max(longest_gap, log.saves[i] - log.saves[i - 1]);
    std::printf(
        "meteors sent %d, detected (queued) %ld, dropped from the queue %ld (%ld log lines), "
        "saved %zu (%ld rows), not saved %ld, rejected by the classifier %ld\n",
        passes_per_camera * options.cameras, detected, meteors_dropped, log.backlog_lines,
        log.saves.size(), saved_rows, log.not_saved, log.rejected);
    std::printf(
        "longest gap between two saves %.1f s; first frame to first save %.1f s\n", longest_gap,
        log.saves.empty() || log.first_frame < 0 ? -1.0 : log.saves.front() - log.first_frame);
    if (!options.keep) fs::remove_all(folder);
    return 0;
}
