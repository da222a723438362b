// Whole-file offline detection (stream camera plug-in decoding, built-in
// detector, merging) against the ffmpeg tool's decode-only rate on the same
// clip, timed back to back in each run: a 60 s noisy sky encoded at high
// quality, the kind of clip whose decoding is heavy, with eight meteors at
// 1280 x 720 and six at 1920 x 1080. Each run prints its ratio and the peak
// resident memory of its scan; the summary gives the medians and the best
// ratio, the load average, and whether the meteors (with their tracks and
// the pixels of the frames they keep) were the same in every run. The
// processor time that decoding and scanning take per frame (all their
// threads) shows what a busy machine will see; the scan thread's own time
// per frame (the thread that runs the plug-in's frame callback: the
// detection, or the part of it that is not done ahead on helper threads) is
// printed beside it, and its median in the summary.
// Target: a ratio of at least 0.9.
//
// Usage: offline_detect_bench [--heights 720,1080] [--runs N] [--clips FOLDER]
//                             [--record FILE]
//   --heights  which sizes to run (default both)
//   --runs     timed pairs of decoding and scanning per size (default 7)
//   --clips    keep the clips in FOLDER and reuse them on the next run
//   --record   write every meteor of the first run of each size in full (its
//              track sample by sample, the times of the frames it keeps and
//              a digest of their pixels) to FILE, so that two builds can be
//              compared with diff
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/meteor_record.h"
#include "bench/support/scan_bench.h"
#include "camera/cam_plugin.h"
#include "plugin_host/plugin_manager.h"
#include "tests/camera/test_clips.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using bench_support::Clock;
using bench_support::LoadAverage;
using bench_support::Median;
using bench_support::ProcessorSeconds;
using bench_support::SecondsSince;
using bench_support::ThreadSeconds;
using tw::camera_test::MeteorPass;
using tw::camera_test::SkyClip;

constexpr int kFps = 25;
constexpr int kSeconds = 60;

struct Options {
    std::vector<int> heights = {720, 1080};
    int runs = 7;
    std::string clips;
    std::string record;
};

// Eight dashes of different place, direction and length, one every seven
// seconds, placed for 1280 x 720 and moved to the same place of a larger
// clip at the same speed; the larger clip takes the first six.
SkyClip HeavyClip(int height) {
    static const MeteorPass kPasses[] = {
        {4 * kFps, 12, 200, 120, 12, 4},    {11 * kFps, 9, 1000, 500, -14, -5},
        {18 * kFps, 10, 300, 560, 10, -8},  {25 * kFps, 12, 900, 100, -9, 7},
        {32 * kFps, 10, 150, 350, 15, 1},   {39 * kFps, 11, 640, 200, -13, 3},
        {46 * kFps, 10, 1100, 300, -12, 6}, {53 * kFps, 14, 500, 450, 11, -3},
    };
    SkyClip sky;
    sky.height = height;
    sky.width = height * 16 / 9;
    sky.fps = kFps;
    sky.frames = kSeconds * kFps;
    sky.noise = 3;
    sky.crf = 12;
    const double scale = sky.width / 1280.0;
    const auto at = [scale](int v) { return static_cast<int>(std::lround(v * scale)); };
    const std::size_t count = height >= 1080 ? 6 : 8;
    for (std::size_t i = 0; i < count; ++i) {
        const MeteorPass& pass = kPasses[i];
        sky.passes.push_back({pass.first, pass.frames, at(pass.x0), at(pass.y0), pass.dx, pass.dy});
    }
    return sky;
}

bool Run(int height, const Options& options, const fs::path& clips,
         const CameraRegistry::Entry& entry) {
    const SkyClip sky = HeavyClip(height);
    const fs::path clip = clips / ("heavy_" + std::to_string(height) + "p_60s.mp4");
    std::printf("\n== %dx%d, %d fps, %d s, crf %d, %zu meteors drawn (%s)\n", sky.width, sky.height,
                kFps, kSeconds, sky.crf, sky.passes.size(), clip.c_str());
    if (!fs::exists(clip) && !tw::camera_test::WriteSkyClip(sky, clip.string())) {
        std::fprintf(stderr, "ffmpeg could not make the clip\n");
        return false;
    }
    CamCfg camera;
    camera.type = "LIBAV";
    camera.device = clip.string();
    camera.fps = 0;
    const double base = static_cast<double>(tw::camera_test::FileBirthTime(clip.string()));

    std::printf("load average before: %s\n", LoadAverage().c_str());
    std::vector<double> ratios;
    std::vector<double> thread_ms;
    std::vector<double> peaks;
    std::string first_record;
    bool same = true;
    for (int run = 0; run < options.runs; ++run) {
        const double decode_processor = ProcessorSeconds(RUSAGE_CHILDREN);
        const auto decode_start = Clock::now();
        if (!tw::camera_test::RunFfmpeg({"-i", clip.string(), "-f", "null", "-"})) return false;
        const double decode_seconds = SecondsSince(decode_start);
        const double decode_used = ProcessorSeconds(RUSAGE_CHILDREN) - decode_processor;

        bench_support::ResetPeakMemory();
        CamPlugin scanner(camera, nullptr, StationCfg(), entry, nullptr);
        const double scan_processor = ProcessorSeconds(RUSAGE_SELF);
        const double thread_processor = ThreadSeconds();
        const auto scan_start = Clock::now();
        // The plug-in calls the frame callback on the thread that called
        // Detect, so this thread's time is the scan thread's.
        const auto meteors = scanner.Detect(false, {}, nullptr, nullptr);
        const double scan_seconds = SecondsSince(scan_start);
        const double scan_used = ProcessorSeconds(RUSAGE_SELF) - scan_processor;
        const double thread_used = ThreadSeconds() - thread_processor;
        peaks.push_back(bench_support::StatusMegabytes("VmHWM"));

        const double frames = static_cast<double>(sky.frames);
        ratios.push_back(decode_seconds / scan_seconds);
        thread_ms.push_back(1000.0 * thread_used / frames);
        std::printf(
            "run %d: ffmpeg %7.1f frames/s, scan %7.1f frames/s, ratio %.2f; processor time "
            "per frame %.2f ms and %.2f ms, scan thread %.2f ms; peak memory %.0f MB\n",
            run + 1, frames / decode_seconds, frames / scan_seconds, ratios.back(),
            1000.0 * decode_used / frames, 1000.0 * scan_used / frames, thread_ms.back(),
            peaks.back());
        const std::string record = bench_support::MeteorRecord(meteors, base, false);
        if (run == 0) {
            if (!options.record.empty()) {
                std::ofstream file(options.record, std::ios::app);
                file << "== " << sky.width << "x" << sky.height << "\n" << record;
            }
            first_record = record;
            std::printf("meteors found: %zu\n%s", meteors.size(),
                        bench_support::DescribeMeteors(meteors, base).c_str());
        } else if (record != first_record) {
            same = false;
            std::printf("meteors of this run differ:\n%s",
                        bench_support::DescribeMeteors(meteors, base).c_str());
        }
    }
    std::printf("load average after:  %s\n", LoadAverage().c_str());
    std::printf(
        "ratio median %.2f, best %.2f (target at least %.1f); scan thread median %.2f ms per "
        "frame; peak memory median %.0f MB; meteors, tracks and kept pixels %s in every run\n",
        Median(ratios), *std::max_element(ratios.begin(), ratios.end()), 0.9, Median(thread_ms),
        Median(peaks), same ? "the same" : "NOT the same");
    return same;
}

bool ParseOptions(int argc, char** argv, Options& options) {
    const auto take = [&](const std::string& key, const std::string& value) {
        if (key == "--runs") {
            options.runs = std::stoi(value);
        } else if (key == "--clips") {
            options.clips = value;
        } else if (key == "--record") {
            options.record = value;
        } else if (key == "--heights") {
            options.heights = bench_support::ParseHeights(value);
        } else {
            return false;
        }
        return true;
    };
    return bench_support::ParseKeyValues(argc, argv, take) && options.runs >= 1 &&
           !options.heights.empty();
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: offline_detect_bench [--heights 720,1080] [--runs N] "
                     "[--clips FOLDER] [--record FILE]\n");
        return 2;
    }
    bench_support::StartScanBench();
    tw::test::TempFolder temporary;
    const fs::path clips = bench_support::ClipsFolder(options.clips, temporary.Path());

    PluginManager plugins;
    plugins.LoadFile(TW_PLUGIN_BIN_DIR "/cam_avstream.so");
    const CameraRegistry::Entry* entry = plugins.cameras.Get("LIBAV");
    if (entry == nullptr) {
        std::fprintf(stderr, "cam_avstream.so did not load\n");
        return 1;
    }
    bool same = true;
    for (const int height : options.heights) same = Run(height, options, clips, *entry) && same;
    return same ? 0 : 1;
}
