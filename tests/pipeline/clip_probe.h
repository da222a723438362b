// Reads back a video clip with the ffprobe command (TW_FFPROBE_EXE): the
// first video stream's codec, size and decoded frame count.
#pragma once

#include <string>

namespace pipeline_test {

struct ProbedClip {
    std::string codec;  // empty when ffprobe could not open the file
    int width = 0;
    int height = 0;
    int frames = 0;
};

// Runs ffprobe without a shell, so any path is passed as it is.
ProbedClip Probe(const std::string& path);

}  // namespace pipeline_test
