#include "standard_clips.h"

#include <map>
#include <mutex>
#include <vector>

#include "media_fixtures.h"

namespace tw::avstream_test {

namespace {

const TempFolder& ClipFolder() {
    static const TempFolder folder;
    return folder;
}

// Makes the clip on first use; later calls return the same path.
std::string CachedClip(const std::string& name, const std::vector<std::string>& arguments) {
    static std::mutex mutex;
    static std::map<std::string, std::string> made;
    std::lock_guard lock(mutex);
    if (const auto it = made.find(name); it != made.end()) return it->second;
    const std::string path = MakeClip(ClipFolder().File(name), arguments);
    made.emplace(name, path);
    return path;
}

std::vector<std::string> TestsrcH264(const std::string& b_frames) {
    return {"-f",        "lavfi",    "-i",   "testsrc=size=320x240:rate=25",
            "-frames:v", "100",      "-c:v", "libx264",
            "-preset",   "veryfast", "-bf",  b_frames,
            "-pix_fmt",  "yuv420p"};
}

}  // namespace

std::string TestsrcMp4() {
    return CachedClip("testsrc.mp4", TestsrcH264("3"));
}

std::string TestsrcWithoutBFramesMp4() {
    return CachedClip("testsrc_no_b.mp4", TestsrcH264("0"));
}

std::string MjpegColourClip(const std::string& colour) {
    return CachedClip("mjpeg_" + colour + ".avi",
                      {"-f", "lavfi", "-i", "color=c=" + colour + ":size=64x48:rate=25",
                       "-frames:v", "5", "-c:v", "mjpeg", "-q:v", "2", "-pix_fmt", "yuvj422p"});
}

std::string SharedClipPath(const std::string& name) {
    return ClipFolder().File(name);
}

}  // namespace tw::avstream_test
