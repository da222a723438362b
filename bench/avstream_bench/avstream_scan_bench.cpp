// Decoding speed of the stream camera's file scan against the ffmpeg tool's
// decode-only rate on the same clip, in the same run.
//
// Usage: avstream_scan_bench [clip]
// Without a clip it makes a 1920×1080, 25 fps, 20 s H.264 clip in a
// temporary folder first.
#include <dlfcn.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "plugin_host/plugin_api/cam_plugin_api.h"

namespace {

// Both sides run this often and keep their fastest time, which lessens the effect of other load
// and of a cold file cache on the first run.
constexpr int kRuns = 3;

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool RunQuietly(const std::string& command) {
    // The shell's status is zero only when the command succeeded, so a missing program also gives
    // false.
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// LoadScanner fills the function table first and then creates the context through it; main hands
// the context back to the same table's destroy.
struct Scanner {
    CamPluginApiV1 api{};
    CamPluginCtx* ctx = nullptr;
};

bool LoadScanner(Scanner& scanner) {
    // The handle is not kept or closed on success: the pointers in scanner.api lead into this
    // library, so it must stay loaded while they are used.
    void* library = dlopen(TW_PLUGIN_DIR "/cam_avstream.so", RTLD_NOW | RTLD_GLOBAL);
    if (library == nullptr) return false;
    const auto getter =
        reinterpret_cast<CamPluginGetApiV1Fn>(dlsym(library, "cam_plugin_get_api_v1"));
    // Set before the getter is called, so that the plug-in can read the size of the table it is
    // given. The chain below then stops at the first failing step, and create is reached only with
    // a filled table.
    scanner.api.struct_size = sizeof scanner.api;
    return getter != nullptr && getter(PLUGIN_HOST_API_MINOR, &scanner.api) == 0 &&
           scanner.api.create(&scanner.ctx) == 0;
}

// Reads one byte per row so the pictures are not left untouched.
void TouchPicture(void* user, const std::uint8_t* data, std::int32_t stride, std::int32_t,
                  std::int32_t height, std::int32_t) {
    // The user pointer is the address of main's checksum, passed through scan_file.
    auto* checksum = static_cast<std::uint64_t*>(user);
    for (std::int32_t row = 0; row < height; ++row)
        *checksum += data[static_cast<std::size_t>(row) * stride];
}

}  // namespace

int main(int argc, char** argv) {
    std::string temp_folder;
    std::string clip;
    if (argc > 1) {
        clip = argv[1];
    } else {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tw_avstream_bench_XXXXXX").string();
        // mkdtemp replaces the X's in place, so the path is copied to temp_folder only afterwards.
        // With a clip from the command line temp_folder stays empty, which is how the end of main
        // knows there is nothing to delete.
        if (mkdtemp(pattern.data()) == nullptr) return 1;
        temp_folder = pattern;
        clip = temp_folder + "/bench_1080p25.mp4";
        std::printf("making %s ...\n", clip.c_str());
        if (!RunQuietly(std::string(TW_FFMPEG_EXE) +
                        " -nostdin -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -t 20 -c:v "
                        "libx264 -preset veryfast "
                        "-pix_fmt yuv420p '" +
                        clip + "'")) {
            std::fprintf(stderr, "ffmpeg could not make the clip\n");
            return 1;
        }
    }

    Scanner scanner;
    if (!LoadScanner(scanner)) {
        std::fprintf(stderr, "cannot load %s/cam_avstream.so\n", TW_PLUGIN_DIR);
        return 1;
    }

    // Larger than any real run time, so the first run replaces it.
    double best_ffmpeg = 1e30;
    double best_scan = 1e30;
    std::int64_t frames = 0;
    for (int run = 0; run < kRuns; ++run) {
        // This time includes starting the ffmpeg process, whereas the plug-in was loaded before
        // its own clock starts.
        const auto ffmpeg_start = std::chrono::steady_clock::now();
        if (!RunQuietly(std::string(TW_FFMPEG_EXE) + " -nostdin -i '" + clip + "' -f null -"))
            return 1;
        best_ffmpeg = std::min(best_ffmpeg, SecondsSince(ffmpeg_start));

        std::uint64_t checksum = 0;
        double fps = 0.0;
        std::int64_t start_time = 0;
        const auto scan_start = std::chrono::steady_clock::now();
        const int status =
            scanner.api.scan_file(scanner.ctx, clip.c_str(), TouchPicture, &checksum, nullptr,
                                  nullptr, nullptr, &fps, &frames, &start_time);
        // Taken before the status check, but a failed scan ends the program, so its time never
        // reaches the printed results.
        best_scan = std::min(best_scan, SecondsSince(scan_start));
        if (status != PLUGIN_STATUS_OK) {
            std::fprintf(stderr, "scan_file failed: %s\n", scanner.api.get_last_error(scanner.ctx));
            return 1;
        }
    }
    scanner.api.destroy(scanner.ctx);

    // Both rates use the frame count of the last scan, so the ratio depends only on the times: 500
    // frames in 1.0 s and 1.25 s give 500 and 400 frames/s, a ratio of 0.80.
    const double ffmpeg_fps = static_cast<double>(frames) / best_ffmpeg;
    const double scan_fps = static_cast<double>(frames) / best_scan;
    std::printf("clip: %s (%lld frames)\n", clip.c_str(), static_cast<long long>(frames));
    std::printf("ffmpeg -f null decode-only: %8.1f frames/s (best of %d)\n", ffmpeg_fps, kRuns);
    std::printf("scan_file to BGR24:         %8.1f frames/s (best of %d)\n", scan_fps, kRuns);
    std::printf("ratio: %.2f (target at least 0.70)\n", scan_fps / ffmpeg_fps);

    if (!temp_folder.empty()) std::filesystem::remove_all(temp_folder);
    return 0;
}
