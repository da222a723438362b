/*
 * Builds the shared test clips on demand and caches their paths by file name. The public functions
 * choose a name and ffmpeg arguments, and `CachedClip` runs `MakeClip` only for a name it has not
 * seen. `IndexFirstMp4Cuts` then truncates copies, leaving the shared clip whole.
 */
#include "standard_clips.h"

#include <gtest/gtest.h>

#include <filesystem>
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
    // Held while ffmpeg runs, so two threads asking for one clip cannot both write it.
    std::lock_guard lock(mutex);
    // Only the name is compared, so different arguments need a different name or the earlier clip
    // comes back.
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

std::string IndexFirstMp4() {
    std::vector<std::string> arguments = TestsrcH264("0");
    arguments.insert(arguments.end(), {"-movflags", "+faststart"});
    return CachedClip("testsrc_index_first.mp4", arguments);
}

std::vector<ClipCut> IndexFirstMp4Cuts(const TempFolder& folder) {
    const std::string clip = IndexFirstMp4();
    const std::uintmax_t size = std::filesystem::file_size(clip);
    const std::uintmax_t data_start = MediaDataStart(clip);
    EXPECT_GT(data_start, 0u);
    // The counts are upper limits. The index comes first, so a cut removes frame data from the
    // end: one missing byte already costs the last frame, leaving at most 99 of 100.
    const struct {
        const char* name;
        std::uintmax_t kept_bytes;
        int most_pictures;
    } cuts[] = {
        {"index without data", data_start, 0},
        {"cut to 2 KB", 2048, 0},
        {"cut to a quarter", size / 4, 99},
        {"one byte short", size - 1, 99},
        {"whole", size, 100},
    };
    std::vector<ClipCut> made;
    for (const auto& cut : cuts) {
        const std::string path = folder.File(std::string(cut.name) + ".mp4");
        // copy_file throws when the target exists, so each call needs a folder without earlier
        // cuts.
        std::filesystem::copy_file(clip, path);
        std::filesystem::resize_file(path, cut.kept_bytes);
        made.push_back({cut.name, path, cut.most_pictures});
    }
    return made;
}

std::string MjpegColourClip(const std::string& colour) {
    // The colour is part of the name, which keeps the cached clips of different colours apart.
    return CachedClip("mjpeg_" + colour + ".avi",
                      {"-f", "lavfi", "-i", "color=c=" + colour + ":size=64x48:rate=25",
                       "-frames:v", "5", "-c:v", "mjpeg", "-q:v", "2", "-pix_fmt", "yuvj422p"});
}

std::string SharedClipPath(const std::string& name) {
    // Only forms the path; a name used by a cached clip would share its file.
    return ClipFolder().File(name);
}

}  // namespace tw::avstream_test
