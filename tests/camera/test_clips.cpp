/*
 * Makes short video clips for the camera tests by running ffmpeg as a child process. A sky clip is
 * drawn frame by frame in memory as 8-bit gray and written to ffmpeg's standard input through a
 * pipe, while the small colour clip comes from a source built into ffmpeg. A meteor clip is a sky
 * clip with a single pass. Noise starts from the same seed for each clip, so equal settings feed
 * equal pixels to the encoder. Failures are reported through return values.
 */
#include "test_clips.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <functional>

#include "tests/support/temp_folder.h"

// POSIX leaves this declaration to the program; it hands the child the environment of this
// process.
extern char** environ;

namespace tw::camera_test {
namespace {

// A folder for the clips of this program, removed when it ends.
const tw::test::TempFolder& Clips() {
    // Created on the first call and destroyed at normal program exit, so paths inside it stay
    // valid for the whole run.
    static const tw::test::TempFolder folder;
    return folder;
}

// Small deterministic noise, the same on every run.
class Noise {
  public:
    int Next(int amplitude) {
        // A linear congruential generator; unsigned overflow is well defined and wraps. The low
        // bits of such a generator repeat quickly, hence the shift by 16. An amplitude of 3 takes
        // the remainder by 7, 0 to 6, and shifts it to -3 to 3.
        state_ = state_ * 1103515245u + 12345u;
        return static_cast<int>((state_ >> 16) % static_cast<unsigned>(2 * amplitude + 1)) -
               amplitude;
    }

  private:
    unsigned state_ = 12345u;
};

void DrawFrame(const SkyClip& clip, int frame, Noise& noise, std::vector<std::uint8_t>& pixels) {
    // Noise of at most 12 keeps the sum from going below zero; -1 would wrap to 255 in the cast
    // and show as a bright pixel.
    const int background = 12;
    for (auto& pixel : pixels)
        pixel =
            static_cast<std::uint8_t>(background + (clip.noise > 0 ? noise.Next(clip.noise) : 0));
    for (const MeteorPass& pass : clip.passes) {
        // The range is half open: first 10 with 5 frames draws on frames 10 to 14.
        if (frame < pass.first || frame >= pass.first + pass.frames) continue;
        // A dash 20 px long along the motion, 3 px thick.
        const int cx = pass.x0 + pass.dx * (frame - pass.first);
        const int cy = pass.y0 + pass.dy * (frame - pass.first);
        for (int y = cy - 1; y <= cy + 1; ++y) {
            for (int x = cx - 10; x < cx + 10; ++x) {
                // Without the bounds test, x = -1 would land on the last pixel of the row above.
                if (x >= 0 && y >= 0 && x < clip.width && y < clip.height)
                    pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(clip.width) +
                           static_cast<std::size_t>(x)] = 230;
            }
        }
    }
}

// Runs ffmpeg with `arguments`; `feed`, when given, writes its standard input.
bool RunFfmpegFed(const std::vector<std::string>& arguments,
                  const std::function<bool(int fd)>& feed) {
    std::vector<std::string> argv = {TW_FFMPEG_EXE, "-hide_banner", "-loglevel", "error", "-y"};
    // Without a feed, ffmpeg must not read the input of the test program; with one, standard input
    // carries the frames.
    if (!feed) argv.push_back("-nostdin");
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> raw;
    // These pointers refer into the strings of argv, which must not change until the spawn is
    // done.
    for (std::string& text : argv) raw.push_back(text.data());
    raw.push_back(nullptr);

    int pipe_fds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (feed) {
        // A failing encoder closes the pipe; the write then fails instead of
        // ending this program.
        std::signal(SIGPIPE, SIG_IGN);
        // Close-on-exec keeps the write end out of the child, which would otherwise hold its own
        // input open and never see its end. The duplicate on standard input does not inherit the
        // flag.
        if (pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], STDIN_FILENO);
    }
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    bool fed = true;
    if (feed) {
        // Closed before feeding, so that the child holds the only read end. If it exits early, the
        // write fails instead of blocking on a full pipe.
        close(pipe_fds[0]);
        if (spawned == 0) fed = feed(pipe_fds[1]);
        // This marks the end of input for ffmpeg and must come before waitpid, or both processes
        // would wait for each other.
        close(pipe_fds[1]);
    }
    if (spawned != 0) return false;
    int status = 0;
    // Reached even when feeding failed, so the child is always reaped.
    if (waitpid(pid, &status, 0) != pid) return false;
    return fed && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        // A pipe may accept only part of a frame, so the loop goes on from the first unwritten
        // byte.
        const ssize_t written = write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

bool RunFfmpeg(const std::vector<std::string>& arguments) {
    return RunFfmpegFed(arguments, nullptr);
}

std::string SmallColourClip() {
    // Encoded once per run; a failure is remembered too, as an empty path.
    static const std::string path = [] {
        const std::string clip = Clips().File("red.mp4");
        if (!RunFfmpeg({"-f", "lavfi", "-i", "color=c=red:s=64x48:r=10", "-frames:v", "5", "-c:v",
                        "mpeg4", "-q:v", "2", clip}))
            return std::string();
        return clip;
    }();
    return path;
}

bool WriteMeteorClip(const MeteorClip& clip, const std::string& path) {
    SkyClip sky;
    sky.width = clip.width;
    sky.height = clip.height;
    sky.fps = clip.fps;
    sky.frames = clip.frames;
    sky.noise = clip.noise;
    sky.passes.push_back(
        {clip.meteor_first, clip.meteor_frames, clip.x0, clip.y0, clip.dx, clip.dy});
    return WriteSkyClip(sky, path);
}

bool WriteSkyClip(const SkyClip& clip, const std::string& path) {
    const std::string size = std::to_string(clip.width) + "x" + std::to_string(clip.height);
    // Raw video has no header, so format, size and rate must stand before the input they describe.
    std::vector<std::string> arguments = {
        "-f",      "rawvideo", "-pix_fmt", "gray",
        "-s",      size,       "-r",       std::to_string(clip.fps),
        "-i",      "-",        "-c:v",     "libx264",
        "-preset", "ultrafast"};
    if (clip.bitrate_kbps > 0) {
        const std::string rate = std::to_string(clip.bitrate_kbps) + "k";
        arguments.insert(arguments.end(), {"-b:v", rate, "-maxrate", rate, "-bufsize", rate});
    } else {
        arguments.insert(arguments.end(), {"-crf", std::to_string(clip.crf)});
    }
    if (clip.keyframe_interval > 0)
        arguments.insert(arguments.end(), {"-g", std::to_string(clip.keyframe_interval)});
    arguments.insert(arguments.end(), {"-pix_fmt", "yuv420p", path});
    return RunFfmpegFed(arguments, [&clip](int fd) {
        // One byte per pixel, matching the gray format announced above; a different size would
        // shift each following frame.
        std::vector<std::uint8_t> pixels(static_cast<std::size_t>(clip.width) *
                                         static_cast<std::size_t>(clip.height));
        Noise noise;
        for (int frame = 0; frame < clip.frames; ++frame) {
            DrawFrame(clip, frame, noise, pixels);
            if (!WriteAll(fd, pixels.data(), pixels.size())) return false;
        }
        return true;
    });
}

std::int64_t FileBirthTime(const std::string& path) {
    struct statx info {};
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &info) != 0) return 0;
    // The call can succeed on a file system that records no birth time; the mask tells whether the
    // field was filled.
    if ((info.stx_mask & STATX_BTIME) == 0) return 0;
    return info.stx_btime.tv_sec;
}

}  // namespace tw::camera_test
