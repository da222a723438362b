// Live detection at a station against File Detect on the same pictures. The
// bench makes a 720p clip of synthetic sky (one minute, ten meteors),
// detects it once through File Detect as the file-detection page does (the
// page's default camera, the shipped FFmpeg camera plug-in, the built-in
// detector), then plays it in a loop to the real program's live cameras and
// compares what each camera found per loop with what File Detect found.
// Each camera is fed by an ffmpeg sender of its own at the clip's rate in
// real time, over UDP (default), HTTP over TCP, or as a recorded file that
// the camera plays at its own rate. The program runs under xvfb-run with
// HOME at the run's folder and is stopped with SIGTERM once the loops are
// over. Two runs by default:
//   idle  one camera on an empty database: nothing else for the program to do;
//   load  four cameras on a database with a year of history (100,000 meteors),
//         as a busy station.
// An event belongs to the drawn meteor whose path both its ends lie on
// (within half a step and 8 px); File Detect's events show which drawn
// meteors it finds. Each run reports, per camera: loops received (frames
// received over the clip's 1,500), events per loop, of them on the meteors
// File Detect finds, on other drawn meteors and on none (noise), the events
// of each drawn meteor, the frames dropped at the camera's queue and lost
// before it; for the run: meteors queued, dropped from the queue, saved
// (rows of the run), the load average before and after, and the cores. The
// summary at the end puts the runs side by side. The machine's own load moves the
// figures (a frame's slot is its time, but frames the queue drops or the
// network loses are not the same frames): compare runs made at a similar
// load, or two builds at once with their own ports and folders. On a machine
// that other sessions keep busy, a run in a session of its own with a raised
// share comes close to an idle machine: setsid bash -c 'echo -15 >
// /proc/self/autogroup; build/benchmarks/live_station_bench' (as root).
//
// live_station_bench [--loops N] [--runs idle,load] [--transport udp|tcp|file]
//                    [--cameras N] [--meteors N] [--folder DIR] [--keep]
//                    [--program PATH] [--port P]
//   --loops      loops of the clip per run (default 10)
//   --runs       which runs, in order (default idle,load)
//   --cameras    cameras of the load run (default 4)
//   --meteors    meteors of history in the load run's database (default 100000)
//   --folder     where the clip and each run's data folder go (default a new
//                folder in the temporary folder, removed at the end without
//                --keep; an existing load database is used as it is, so that
//                a second run skips the fill)
//   --program    the program to run (default the build's)
//   --port       first port of the senders (default a random one from 20000)
#include <fcntl.h>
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
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/history_database.h"
#include "bench/support/meteor_record.h"
#include "bench/support/program_run.h"
#include "bench/support/scan_bench.h"
#include "camera/cam_plugin.h"
#include "plugin_host/plugin_manager.h"
#include "storage/database.h"
#include "tests/camera/test_clips.h"

namespace fs = std::filesystem;

namespace {

using MeteorPtr = Cam::MeteorPtr;

constexpr int kFps = 25;
constexpr int kClipSeconds = 60;
constexpr int kClipFrames = kFps * kClipSeconds;
constexpr int kWidth = 1280;
constexpr int kHeight = 720;
// How far beyond half a step the ends of an event may lie from the path of
// the drawn meteor it belongs to.
constexpr double kPathTolerancePx = 8.0;

struct Options {
    int loops = 10;
    std::vector<std::string> runs = {"idle", "load"};
    std::string transport = "udp";
    int cameras = 4;
    int meteors = 100000;
    std::string folder;
    bool keep = false;
    std::string program = TW_PROGRAM;
    int port = 0;
};

std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    std::stringstream in(text);
    for (std::string word; std::getline(in, word, ',');)
        if (!word.empty()) words.push_back(word);
    return words;
}

Options Parse(int argc, char** argv) {
    Options options;
    const auto usage = [] {
        std::fprintf(stderr,
                     "usage: live_station_bench [--loops N] [--runs idle,load] "
                     "[--transport udp|tcp|file] [--cameras N] [--meteors N] [--folder DIR] "
                     "[--keep] [--program PATH] [--port P]\n");
        std::exit(2);
    };
    for (int i = 1; i < argc; ++i) {
        const std::string key = argv[i];
        const bool has_value = i + 1 < argc;
        if (key == "--loops" && has_value)
            options.loops = std::max(1, std::atoi(argv[++i]));
        else if (key == "--runs" && has_value)
            options.runs = Words(argv[++i]);
        else if (key == "--transport" && has_value)
            options.transport = argv[++i];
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
        else
            usage();
    }
    const bool known_transport =
        options.transport == "udp" || options.transport == "tcp" || options.transport == "file";
    const bool known_runs =
        !options.runs.empty() &&
        std::all_of(options.runs.begin(), options.runs.end(),
                    [](const std::string& r) { return r == "idle" || r == "load"; });
    if (!known_transport || !known_runs) usage();
    if (options.port <= 0) {
        std::random_device random;
        options.port = 20000 + static_cast<int>(random() % 40000);
    }
    return options;
}

// One minute of sky with ten meteors of different place, length, speed and
// direction, one every six seconds, with a key frame every second so that a
// camera that joins the stream midway starts at once.
tw::camera_test::SkyClip Minute() {
    tw::camera_test::SkyClip sky;
    sky.width = kWidth;
    sky.height = kHeight;
    sky.fps = kFps;
    sky.frames = kClipFrames;
    sky.noise = 3;
    sky.bitrate_kbps = 4000;
    sky.keyframe_interval = kFps;
    sky.passes = {{3 * kFps, 12, 200, 120, 12, 4},    {9 * kFps, 9, 1000, 500, -14, -5},
                  {15 * kFps, 10, 300, 560, 10, -8},  {21 * kFps, 12, 900, 100, -9, 7},
                  {27 * kFps, 10, 150, 350, 15, 1},   {33 * kFps, 11, 640, 200, -13, 3},
                  {39 * kFps, 10, 1100, 300, -12, 6}, {45 * kFps, 14, 500, 450, 11, -3},
                  {51 * kFps, 8, 700, 600, 8, -9},    {56 * kFps, 13, 350, 80, 6, 11}};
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

// The meteors File Detect finds in the clip, with the page's default camera.
std::vector<MeteorPtr> FileDetect(const fs::path& clip) {
    PluginManager plugins;
    plugins.LoadFile(TW_PLUGIN_BIN_DIR "/cam_avstream.so");
    const CameraRegistry::Entry* entry = plugins.cameras.Get("LIBAV");
    if (entry == nullptr) {
        std::fprintf(stderr, "the camera plug-in LIBAV (%s/cam_avstream.so) did not load\n",
                     TW_PLUGIN_BIN_DIR);
        std::exit(1);
    }
    CamCfg camera;
    camera.type = entry->type;
    camera.device = clip.string();
    CamPlugin scanner(camera, nullptr, StationCfg(), *entry, nullptr);
    return scanner.Detect(false, {}, nullptr, nullptr);
}

double DistanceToSegment(double x, double y, double ax, double ay, double bx, double by) {
    const double dx = bx - ax, dy = by - ay;
    const double length2 = dx * dx + dy * dy;
    const double along =
        length2 > 0 ? std::clamp(((x - ax) * dx + (y - ay) * dy) / length2, 0.0, 1.0) : 0.0;
    return std::hypot(x - (ax + along * dx), y - (ay + along * dy));
}

// The index of the drawn meteor whose path both ends of the event lie on,
// or -1 for an event on none.
int DrawnMeteorOf(const Cam::Meteor& event) {
    const auto passes = Minute().passes;
    for (std::size_t i = 0; i < passes.size(); ++i) {
        const auto& pass = passes[i];
        const double ax = pass.x0, ay = pass.y0;
        const double bx = pass.x0 + (pass.frames - 1) * pass.dx;
        const double by = pass.y0 + (pass.frames - 1) * pass.dy;
        const double near = std::hypot(pass.dx, pass.dy) / 2.0 + kPathTolerancePx;
        if (DistanceToSegment(event.beginX, event.beginY, ax, ay, bx, by) <= near &&
            DistanceToSegment(event.endX, event.endY, ax, ay, bx, by) <= near)
            return static_cast<int>(i);
    }
    return -1;
}

// Events per drawn meteor, and how many lie on none (the last count).
template <class Events>
std::vector<long> PerDrawnMeteor(const Events& events) {
    std::vector<long> counts(Minute().passes.size() + 1, 0);
    for (const auto& event : events) {
        const int meteor = DrawnMeteorOf(*event);
        ++counts[meteor >= 0 ? static_cast<std::size_t>(meteor) : counts.size() - 1];
    }
    return counts;
}

std::string CountsText(const std::vector<long>& counts) {
    std::string text;
    for (std::size_t i = 0; i + 1 < counts.size(); ++i) text += " " + std::to_string(counts[i]);
    return text + "; on none: " + std::to_string(counts.back());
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
    int id = 0;
    long taken = -1;
    long frames_dropped = -1;
    long queued = -1;
    long meteors_dropped = -1;
};

struct LogFigures {
    std::vector<double> saves;  // times of "Meteor Save !!"
    double first_frame = -1.0;
    long not_saved = 0;
    long backlog_lines = 0;
    std::map<std::string, CameraFigures> cameras;  // by name
};

LogFigures ReadLog(const fs::path& log) {
    LogFigures figures;
    std::ifstream in(log);
    const std::regex ended(
        R"(Detection ended on cam id=(-?\d+) name='([^']*)': frames taken=(\d+) dropped=(\d+), )"
        R"(meteors queued=(\d+) dropped=(\d+))");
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
        } else if (line.find("Meteor queue backlog exceeded") != std::string::npos) {
            ++figures.backlog_lines;
        } else if (std::regex_search(line, match, ended)) {
            CameraFigures& camera = figures.cameras[match[2]];
            camera.id = std::stoi(match[1]);
            camera.taken = std::stol(match[3]);
            camera.frames_dropped = std::stol(match[4]);
            camera.queued = std::stol(match[5]);
            camera.meteors_dropped = std::stol(match[6]);
        }
    }
    return figures;
}

struct RunSummary {
    std::string name;
    int cameras = 0;
    double loops = 0;           // received, over all cameras
    long events = 0;            // saved events of all cameras
    long on_file_meteors = 0;   // of them on the drawn meteors File Detect finds
    long on_other_meteors = 0;  // on the other drawn meteors
    long frames_received = 0;
    long frames_dropped = 0;
    long frames_sent = 0;
    std::string load_before, load_after;
};

// The senders of one run: one ffmpeg per camera; killed with the run.
struct Senders {
    std::vector<pid_t> pids;
    ~Senders() {
        for (const pid_t pid : pids) {
            if (pid <= 0) continue;
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

RunSummary Run(const std::string& name, const Options& options, const fs::path& folder,
               const fs::path& clip, const std::vector<long>& file_counts) {
    const bool loaded = name == "load";
    const int camera_count = loaded ? options.cameras : 1;
    const fs::path home = folder / name;
    const fs::path data = home / "tw";
    const std::string database = (data / "tw.db").string();
    fs::create_directories(data);
    const int first_port = options.port + (loaded ? 100 : 0);

    // A recorded file as a camera plays once: it holds every loop.
    const fs::path looped = folder / ("sky_720p_" + std::to_string(options.loops) + "_loops.mp4");
    if (options.transport == "file" && !fs::exists(looped) &&
        !tw::camera_test::RunFfmpeg({"-stream_loop", std::to_string(options.loops - 1), "-i",
                                     clip.string(), "-c", "copy", looped.string()})) {
        std::fprintf(stderr, "cannot make the looped clip\n");
        std::exit(1);
    }
    const auto device = [&](int i) {
        const std::string port = std::to_string(first_port + i);
        if (options.transport == "udp") return "udp://127.0.0.1:" + port;
        if (options.transport == "tcp") return "http://127.0.0.1:" + port + "/";
        return looped.string();
    };
    std::vector<CamCfg> cameras;
    for (int i = 0; i < camera_count; ++i) {
        CamCfg camera;
        camera.name = "live " + std::to_string(i + 1);
        camera.type = "LIBAV";
        camera.device = device(i);
        camera.fps = kFps;
        camera.daytimeDetect = true;
        cameras.push_back(camera);
    }
    if (fs::exists(database)) {
        // The cameras follow the transport and the ports of this run.
        DataBase db(database);
        auto rows = db.storage.get_all<CamCfg>();
        for (std::size_t i = 0; i < rows.size() && i < cameras.size(); ++i) {
            rows[i].device = cameras[i].device;
            db.UpdateCamera(rows[i]);
        }
    } else {
        bench_support::FillHistory(database, loaded ? options.meteors : 0, true,
                                   bench_support::FirstDay(std::time(nullptr)), cameras);
    }
    std::int32_t last_id_before = 0;
    {
        DataBase db(database);
        last_id_before = db.MaxMeteorId();
    }

    RunSummary summary;
    summary.name = name;
    summary.cameras = camera_count;
    // A UDP sender starts first, with a loop more, so that the camera never
    // waits for its first picture; a TCP server waits for the camera.
    const int sent_loops = options.transport == "udp" ? options.loops + 1 : options.loops;
    Senders senders;
    if (options.transport != "file") {
        for (int i = 0; i < camera_count; ++i) {
            const std::string target =
                options.transport == "udp"
                    ? "udp://127.0.0.1:" + std::to_string(first_port + i) + "?pkt_size=1316"
                    : device(i);
            std::vector<std::string> argv = {"ffmpeg",
                                             "-nostdin",
                                             "-loglevel",
                                             "error",
                                             "-re",
                                             "-stream_loop",
                                             std::to_string(sent_loops - 1),
                                             "-i",
                                             clip.string(),
                                             "-c",
                                             "copy",
                                             "-f",
                                             "mpegts"};
            if (options.transport == "tcp") argv.insert(argv.end(), {"-listen", "1"});
            argv.push_back(target);
            senders.pids.push_back(Spawn(argv));
        }
        summary.frames_sent = static_cast<long>(sent_loops) * kClipFrames * camera_count;
    } else {
        summary.frames_sent = static_cast<long>(options.loops) * kClipFrames * camera_count;
    }

    summary.load_before = bench_support::LoadAverage();
    fs::remove(data / "tw_log.txt");
    const int seconds = sent_loops * kClipSeconds + 15;
    std::printf("\n== %s: %d camera(s) over %s, %d loop(s) of the clip, %d meteors of history\n",
                name.c_str(), camera_count, options.transport.c_str(), options.loops,
                loaded ? options.meteors : 0);
    std::fflush(stdout);
    const int status = bench_support::RunProgram(
        {TW_XVFB_RUN, "-a", "-s", "-screen 0 1280x800x24", "timeout", "-s", "TERM", "-k", "60",
         std::to_string(seconds), options.program},
        {"HOME=" + home.string()});
    summary.load_after = bench_support::LoadAverage();

    const LogFigures log = ReadLog(data / "tw_log.txt");
    std::vector<std::shared_ptr<DataBase::Meteor>> events;
    {
        DataBase db(database);
        for (auto& row : db.storage.get_all<DataBase::Meteor>(
                 tw::orm::where(tw::orm::c(&DataBase::Meteor::id) > last_id_before)))
            events.push_back(std::make_shared<DataBase::Meteor>(std::move(row)));
    }
    std::printf("program exit %d, cores %u, load before %s, after %s\n", status,
                std::thread::hardware_concurrency(), summary.load_before.c_str(),
                summary.load_after.c_str());
    if (log.cameras.empty())
        std::printf("no camera summary in the log: the program did not stop in order\n");
    std::printf("| %-7s | %6s | %8s | %11s | %11s | %7s | %8s | %8s | %6s |\n", "camera", "loops",
                "events/l", "File Det.'s", "other drawn", "noise", "dropped", "dropped%", "lost");
    long meteors_queued = 0, meteors_dropped = 0;
    for (const auto& [camera_name, camera] : log.cameras) {
        const long received = camera.taken + camera.frames_dropped;
        const double loops = static_cast<double>(received) / kClipFrames;
        std::vector<std::shared_ptr<DataBase::Meteor>> own;
        for (const auto& event : events)
            if (event->camid == camera.id) own.push_back(event);
        const std::vector<long> counts = PerDrawnMeteor(own);
        long on_file = 0, on_other = 0;
        for (std::size_t i = 0; i + 1 < counts.size(); ++i)
            (file_counts[i] > 0 ? on_file : on_other) += counts[i];
        const double per = loops > 0 ? 1.0 / loops : 0.0;
        const long sent = summary.frames_sent / camera_count;
        std::printf(
            "| %-7s | %6.2f | %8.2f | %11.2f | %11.2f | %7.2f | %8ld | %8.2f | %6ld |\n",
            camera_name.c_str(), loops, static_cast<double>(own.size()) * per, on_file * per,
            on_other * per, counts.back() * per, camera.frames_dropped,
            received > 0 ? 100.0 * camera.frames_dropped / static_cast<double>(received) : 0.0,
            std::max(0L, sent - received));
        std::printf("  events per drawn meteor in %.2f loops:%s\n", loops,
                    CountsText(counts).c_str());
        summary.loops += loops;
        summary.events += static_cast<long>(own.size());
        summary.on_file_meteors += on_file;
        summary.on_other_meteors += on_other;
        summary.frames_received += received;
        summary.frames_dropped += camera.frames_dropped;
        meteors_queued += camera.queued;
        meteors_dropped += camera.meteors_dropped;
    }
    double longest_gap = 0.0;
    for (std::size_t i = 1; i < log.saves.size(); ++i)
        longest_gap = std::max(longest_gap, log.saves[i] - log.saves[i - 1]);
    std::printf(
        "meteors queued %ld, dropped from the queue %ld (%ld log lines), saved %zu (%zu rows), "
        "not saved %ld; longest gap between two saves %.1f s; first frame to first save %.1f s\n",
        meteors_queued, meteors_dropped, log.backlog_lines, log.saves.size(), events.size(),
        log.not_saved, longest_gap,
        log.saves.empty() || log.first_frame < 0 ? -1.0 : log.saves.front() - log.first_frame);
    return summary;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = Parse(argc, argv);
    const fs::path folder =
        options.folder.empty()
            ? fs::temp_directory_path() / ("tw_live_station_" + std::to_string(getpid()))
            : fs::path(options.folder);
    fs::create_directories(folder);

    const fs::path clip = folder / "sky_720p.mp4";
    if (!fs::exists(clip) && !tw::camera_test::WriteSkyClip(Minute(), clip.string())) {
        std::fprintf(stderr, "cannot make the clip\n");
        return 1;
    }
    const double base = static_cast<double>(tw::camera_test::FileBirthTime(clip.string()));
    const std::vector<MeteorPtr> file_events = FileDetect(clip);
    const std::vector<long> file_counts = PerDrawnMeteor(file_events);
    long file_meteors = 0;
    for (std::size_t i = 0; i + 1 < file_counts.size(); ++i) file_meteors += file_counts[i] > 0;
    std::printf(
        "live_station_bench: %s, %dx%d at %d frames/s, %zu meteors drawn; File Detect: %zu "
        "events, on %ld of the drawn meteors\n%s  events per drawn meteor:%s\n",
        clip.c_str(), kWidth, kHeight, kFps, Minute().passes.size(), file_events.size(),
        file_meteors, bench_support::DescribeMeteors(file_events, base).c_str(),
        CountsText(file_counts).c_str());
    std::fflush(stdout);

    std::vector<RunSummary> runs;
    for (const std::string& name : options.runs)
        runs.push_back(Run(name, options, folder, clip, file_counts));

    std::printf(
        "\nsummary (%s, %u cores): File Detect %zu events in the clip; per loop of each camera: "
        "events, those on the drawn meteors File Detect finds, on the others, on none\n",
        options.transport.c_str(), std::thread::hardware_concurrency(), file_events.size());
    std::printf("| %-4s | %7s | %6s | %8s | %11s | %11s | %7s | %8s | %-17s | %-17s |\n", "run",
                "cameras", "loops", "events/l", "File Det.'s", "other drawn", "noise", "dropped%",
                "load before", "load after");
    for (const RunSummary& run : runs) {
        const double per = run.loops > 0 ? 1.0 / run.loops : 0.0;
        const long noise = run.events - run.on_file_meteors - run.on_other_meteors;
        std::printf(
            "| %-4s | %7d | %6.2f | %8.2f | %11.2f | %11.2f | %7.2f | %8.2f | %-17s | %-17s |\n",
            run.name.c_str(), run.cameras, run.loops, run.events * per, run.on_file_meteors * per,
            run.on_other_meteors * per, noise * per,
            run.frames_received > 0
                ? 100.0 * run.frames_dropped / static_cast<double>(run.frames_received)
                : 0.0,
            run.load_before.c_str(), run.load_after.c_str());
    }
    if (!options.keep) fs::remove_all(folder);
    return 0;
}
