// Video clips made by the camera tests and the offline-detection benchmark
// with the ffmpeg command (TW_FFMPEG_EXE).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tw::camera_test {

// Runs ffmpeg quietly with `arguments` (no shell); true when it succeeded.
bool RunFfmpeg(const std::vector<std::string>& arguments);

// A pure red clip, 64 × 48, 10 fps, 5 frames, made once per program in a
// temporary folder that goes with the program.
std::string SmallColourClip();

// A dark, slightly noisy sky with one bright dash (a meteor) crossing it.
struct MeteorClip {
    int width = 1280;
    int height = 720;
    int fps = 25;
    int frames = 75;
    int meteor_first = 25;   // first frame that shows the dash
    int meteor_frames = 10;  // frames that show it
    int x0 = 400;            // dash centre in its first frame
    int y0 = 300;
    int dx = 12;  // movement per frame
    int dy = 4;
    int noise = 3;  // ± grey levels of the background noise

    // The dash centre in frame `frame`.
    int X(int frame) const { return x0 + dx * (frame - meteor_first); }
    int Y(int frame) const { return y0 + dy * (frame - meteor_first); }
};

// Writes the clip as H.264 in MP4 at `path`; true on success.
bool WriteMeteorClip(const MeteorClip& clip, const std::string& path);

// One dash crossing the sky during some frames of a longer clip.
struct MeteorPass {
    int first = 0;    // first frame that shows the dash
    int frames = 10;  // frames that show it
    int x0 = 0;       // dash centre in its first frame
    int y0 = 0;
    int dx = 12;  // movement per frame
    int dy = 4;
};

// The same sky as MeteorClip with any number of dashes.
struct SkyClip {
    int width = 640;
    int height = 360;
    int fps = 25;
    int frames = 250;
    int noise = 3;
    int crf = 12;          // x264 quality: higher gives a smaller file and a smoother sky
    int bitrate_kbps = 0;  // above 0: this average bit rate instead of a quality
    // Above 0: a key frame at least every this many frames, so that a
    // receiver that joins a stream midway soon has a picture to start from.
    int keyframe_interval = 0;
    std::vector<MeteorPass> passes;
};

bool WriteSkyClip(const SkyClip& clip, const std::string& path);

// The file's birth time in Unix seconds as the file system reports it, or 0.
std::int64_t FileBirthTime(const std::string& path);

}  // namespace tw::camera_test
