// A whole night's recording through file detection, as the file-detection
// page runs it: a scan through the shipped FFmpeg camera plug-in with a
// default camera and the built-in detector, every meteor queued and saved
// by the event consumer with pictures and a clip (shipped exporter). For
// 1280 x 720 and 1920 x 1080 at 25 fps it times pairs of the ffmpeg tool's
// decode-only run and the scan on the same clip, one after the other, and
// reports each pair's ratio and their median, the processor seconds of
// each side (on a machine whose cores are all in use, the ratio follows
// theirs), the peak resident memory of each scan and, for the last run,
// whose meteors are saved, of saving too, the disk the kept frames took,
// and whether every drawn meteor was found and saved with its images. The
// meteors of every run must be the same; the runs that do not save compare
// them in full (tracks and kept pixels), which --record writes out to
// compare two builds.
// Targets: scan rate at least 0.9 x of decode-only, peak memory at most
// 1.5 GB.
//
// The clips are made here: one minute of synthetic sky (background noise,
// two meteors) encoded once and repeated without re-encoding to the length
// asked for, so each minute holds two meteors.
//
// Usage: offline_night_bench [--minutes N] [--clips FOLDER] [--heights 720,1080]
//                            [--kbps N] [--runs N] [--record FILE]
//   --minutes  length of each clip (default 30)
//   --clips    keep the clips in FOLDER and reuse them on the next run
//   --heights  which sizes to run (default both)
//   --kbps     bit rate of the clips (default 4000 at 720p, 8000 at 1080p);
//              the decoder's share of the work grows with it
//   --runs     timed pairs of decoding and scanning per size (default 7)
//   --record   write the meteors of the first run of each size in full to
//              FILE (needs two runs or more: the last one saves its meteors)
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/shell_globals.h"
#include "bench/support/meteor_record.h"
#include "bench/support/scan_bench.h"
#include "camera/cam_plugin.h"
#include "camera/kept_frame_spill.h"
#include "pipeline/event_output/event_consumer.h"
#include "pipeline/video_exporter.h"
#include "plugin_host/plugin_manager.h"
#include "tests/camera/test_clips.h"
#include "tests/pipeline/event_test_support.h"

namespace {

namespace fs = std::filesystem;
using bench_support::Clock;
using bench_support::LoadAverage;
using bench_support::Median;
using bench_support::ResetPeakMemory;
using bench_support::SecondsSince;
using bench_support::StatusMegabytes;
using tw::camera_test::MeteorPass;
using tw::camera_test::SkyClip;

constexpr int kFps = 25;
constexpr int kSegmentSeconds = 60;
constexpr double kMegabyte = 1024.0 * 1024.0;

struct Options {
    int minutes = 30;
    std::string clips;
    std::vector<int> heights = {720, 1080};
    int kbps = 0;  // 0: by size
    int runs = 7;
    std::string record;
};

// The minute that is repeated: two meteors of different length, place and
// direction, on a sky with background noise; the encoder keeps part of the
// noise at the bit rate of a typical night camera.
SkyClip Segment(int width, int height, int kbps) {
    SkyClip sky;
    sky.width = width;
    sky.height = height;
    sky.fps = kFps;
    sky.frames = kSegmentSeconds * kFps;
    sky.noise = 3;
    sky.bitrate_kbps = kbps > 0 ? kbps : height >= 1080 ? 8000 : 4000;
    const double scale = width / 1280.0;
    const auto at = [scale](int v) { return static_cast<int>(std::lround(v * scale)); };
    sky.passes = {{12 * kFps, 12, at(200), at(120), at(12), at(4)},
                  {41 * kFps, 9, at(1000), at(500), at(-14), at(-5)}};
    return sky;
}

bool MakeClip(const SkyClip& segment, int minutes, const fs::path& clip) {
    const fs::path one_minute = clip.parent_path() / (clip.stem().string() + "_minute.mp4");
    if (!tw::camera_test::WriteSkyClip(segment, one_minute.string())) return false;
    const bool looped =
        tw::camera_test::RunFfmpeg({"-stream_loop", std::to_string(minutes - 1), "-i",
                                    one_minute.string(), "-c", "copy", clip.string()});
    fs::remove(one_minute);
    return looped;
}

// The drawn meteors of the whole clip that a found one matches: it starts
// while the dash is shown (give or take half a second) and on the dash's
// path, that is within half a step plus 6 pixels of one of its places.
int MatchedPasses(const SkyClip& segment, int minutes, double base,
                  const std::vector<Cam::MeteorPtr>& meteors) {
    const auto matches = [&](const Cam::Meteor& meteor, const MeteorPass& pass, double first) {
        const double last = first + static_cast<double>(pass.frames) / segment.fps;
        if (meteor.eventTime < first - 0.5 || meteor.eventTime > last + 0.5) return false;
        const double near = std::hypot(pass.dx, pass.dy) / 2.0 + 6.0;
        for (int k = 0; k < pass.frames; ++k) {
            if (std::hypot(meteor.beginX - (pass.x0 + k * pass.dx),
                           meteor.beginY - (pass.y0 + k * pass.dy)) <= near)
                return true;
        }
        return false;
    };
    int matched = 0;
    for (int minute = 0; minute < minutes; ++minute) {
        for (const MeteorPass& pass : segment.passes) {
            const double first =
                base + minute * kSegmentSeconds + static_cast<double>(pass.first) / segment.fps;
            for (const auto& meteor : meteors) {
                if (matches(*meteor, pass, first)) {
                    ++matched;
                    break;
                }
            }
        }
    }
    return matched;
}

double DecodeOnlySeconds(const fs::path& clip) {
    const auto start = Clock::now();
    if (!tw::camera_test::RunFfmpeg({"-i", clip.string(), "-f", "null", "-"})) return -1.0;
    return SecondsSince(start);
}

bool Run(int height, const Options& options, const fs::path& clips, PluginManager& plugins) {
    const int width = height * 16 / 9;
    const SkyClip segment = Segment(width, height, options.kbps);
    const fs::path clip =
        clips / ("night_" + std::to_string(height) + "p_" + std::to_string(options.minutes) +
                 "min_" + std::to_string(segment.bitrate_kbps) + "k.mp4");
    std::printf("\n== %dx%d, %d fps, %d min, %d kbit/s (%s)\n", width, height, kFps,
                options.minutes, segment.bitrate_kbps, clip.c_str());
    if (!fs::exists(clip)) {
        const auto start = Clock::now();
        if (!MakeClip(segment, options.minutes, clip)) {
            std::fprintf(stderr, "ffmpeg could not make the clip\n");
            return false;
        }
        std::printf("clip made in %.0f s, %.0f MB\n", SecondsSince(start),
                    static_cast<double>(fs::file_size(clip)) / kMegabyte);
    }
    const double frames = static_cast<double>(options.minutes) * kSegmentSeconds * kFps;

    pipeline_test::EventWorkplace place;
    place.config.detConf = -1.0f;
    tw::PrepareKeptFrameSpillFolder(place.folder.Path());
    VideoExporter exporter;
    exporter.SetBackend(*plugins.video_exporters.Get("LIBAV"));
    exporter.Configure("{}");
    place.ctx.video_exporter = &exporter;
    CamCfg camera;
    camera.id = -1;
    camera.name = "night";
    camera.type = "LIBAV";
    camera.device = clip.string();
    camera.fps = 0;
    {
        std::lock_guard lock(storage_mtx);
        filedet_storage[camera.id] = {place.folder.File("events"), camera.name, ""};
    }

    const double base = static_cast<double>(tw::camera_test::FileBirthTime(clip.string()));
    const int drawn = options.minutes * static_cast<int>(segment.passes.size());

    std::printf("load average before: %s\n", LoadAverage().c_str());
    std::vector<double> ratios;
    std::vector<double> processor_ratios;
    std::vector<double> peaks;
    std::string first_found;
    std::string first_record;
    bool same = true;
    for (int run = 0; run < options.runs; ++run) {
        const bool saving = run + 1 == options.runs;
        const double decode_processor = bench_support::ProcessorSeconds(RUSAGE_CHILDREN);
        const double decode_seconds = DecodeOnlySeconds(clip);
        if (decode_seconds < 0) {
            std::fprintf(stderr, "ffmpeg could not decode the clip\n");
            return false;
        }

        ResetPeakMemory();
        MeteorQueue queue;
        CamPlugin scanner(camera, &queue, StationCfg(), *plugins.cameras.Get("LIBAV"), nullptr);
        const double scan_processor = bench_support::ProcessorSeconds(RUSAGE_SELF);
        const auto scan_start = Clock::now();
        const auto meteors = scanner.Detect(saving, {}, nullptr, nullptr);
        const double scan_seconds = SecondsSince(scan_start);
        const double processor[] = {
            bench_support::ProcessorSeconds(RUSAGE_CHILDREN) - decode_processor,
            bench_support::ProcessorSeconds(RUSAGE_SELF) - scan_processor};
        peaks.push_back(StatusMegabytes("VmHWM"));
        ratios.push_back(decode_seconds / scan_seconds);
        processor_ratios.push_back(processor[0] / processor[1]);
        std::printf(
            "run %d: ffmpeg %7.1f frames/s, scan %7.1f frames/s (%.1f s), ratio %.2f; processor "
            "seconds ffmpeg %.1f, scan %.1f; peak memory of the scan %.0f MB\n",
            run + 1, frames / decode_seconds, frames / scan_seconds, scan_seconds, ratios.back(),
            processor[0], processor[1], peaks.back());

        const std::string found = bench_support::DescribeMeteors(meteors, base);
        if (run == 0) first_found = found;
        if (found != first_found) {
            same = false;
            std::printf("meteors of this run differ:\n%s", found.c_str());
        }
        if (!saving) {
            const std::string record = bench_support::MeteorRecord(meteors, base, true);
            if (run == 0) {
                first_record = record;
                if (!options.record.empty()) {
                    std::ofstream file(options.record, std::ios::app);
                    file << "== " << width << "x" << height << "\n" << record;
                }
            } else if (record != first_record) {
                same = false;
                std::printf("tracks or kept frames of this run differ\n");
            }
            continue;
        }

        const tw::KeptFrameSpillUsage after_scan = tw::CurrentKeptFrameSpillUsage();
        const auto save_start = Clock::now();
        Detect(queue, place.ctx);
        const double save_seconds = SecondsSince(save_start);
        const double peak = StatusMegabytes("VmHWM");
        const tw::KeptFrameSpillUsage after_save = tw::CurrentKeptFrameSpillUsage();
        int with_images = 0;
        for (const auto& meteor : place.latest) {
            if (!meteor->picture.empty() && fs::exists(meteor->picture) && !meteor->video.empty() &&
                fs::exists(meteor->video))
                ++with_images;
        }
        std::printf(
            "meteors: %d drawn, %zu found, %d found where drawn; %zu saved, %d with picture "
            "and clip (saving took %.1f s)\n",
            drawn, meteors.size(), MatchedPasses(segment, options.minutes, base, meteors),
            place.latest.size(), with_images, save_seconds);
        std::printf("peak resident memory with saving: %.0f MB (target at most 1536 MB)\n", peak);
        std::printf("kept frames on disk: %.0f MB at the end of the scan, %.0f MB after saving\n",
                    static_cast<double>(after_scan.disk_bytes) / kMegabyte,
                    static_cast<double>(after_save.disk_bytes) / kMegabyte);
    }
    std::printf("load average after:  %s\n", LoadAverage().c_str());
    std::printf(
        "ratio median %.2f, best %.2f (target at least 0.9); processor seconds ffmpeg / scan "
        "median %.2f; peak memory of a scan median %.0f MB; meteors %s in every run\n",
        Median(ratios), *std::max_element(ratios.begin(), ratios.end()), Median(processor_ratios),
        Median(peaks), same ? "the same" : "NOT the same");
    return same;
}

bool ParseOptions(int argc, char** argv, Options& options) {
    const auto take = [&](const std::string& key, const std::string& value) {
        if (key == "--minutes") {
            options.minutes = std::stoi(value);
        } else if (key == "--clips") {
            options.clips = value;
        } else if (key == "--kbps") {
            options.kbps = std::stoi(value);
        } else if (key == "--heights") {
            options.heights = bench_support::ParseHeights(value);
        } else if (key == "--runs") {
            options.runs = std::stoi(value);
        } else if (key == "--record") {
            options.record = value;
        } else {
            return false;
        }
        return true;
    };
    return bench_support::ParseKeyValues(argc, argv, take) && options.minutes >= 1 &&
           options.runs >= 1 && !options.heights.empty();
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: offline_night_bench [--minutes N] [--clips FOLDER] "
                     "[--heights 720,1080] [--kbps N] [--runs N] [--record FILE]\n");
        return 2;
    }
    bench_support::StartScanBench();
    tw::test::TempFolder temporary;
    const fs::path clips = bench_support::ClipsFolder(options.clips, temporary.Path());

    PluginManager plugins;
    plugins.LoadFile(TW_PLUGIN_BIN_DIR "/cam_avstream.so");
    plugins.LoadFile(TW_PLUGIN_BIN_DIR "/vexp_libav.so");
    if (plugins.cameras.Get("LIBAV") == nullptr ||
        plugins.video_exporters.Get("LIBAV") == nullptr) {
        std::fprintf(stderr, "the shipped FFmpeg plug-ins did not load from %s\n",
                     TW_PLUGIN_BIN_DIR);
        return 1;
    }
    for (const int height : options.heights) {
        if (!Run(height, options, clips, plugins)) return 1;
    }
    return 0;
}
