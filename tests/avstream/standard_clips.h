// The clips the FFmpeg plug-in tests share, made once per test program.
#pragma once

#include <string>
#include <vector>

#include "tests/support/temp_folder.h"

namespace tw::avstream_test {

// Clips made once per test program with the ffmpeg tool, in a temporary
// folder that goes when the program ends. Each call fails the current test
// when ffmpeg cannot make the clip.

// testsrc, 320×240, 25 fps, 100 frames, H.264 (with B-frames) in MP4.
std::string TestsrcMp4();
// The same picture content without B-frames, so presentation order is
// decoding order.
std::string TestsrcWithoutBFramesMp4();
// The same without B-frames, its index ahead of its frames, so that a copy
// cut anywhere still opens.
std::string IndexFirstMp4();
// Copies of IndexFirstMp4 in `folder`: whole, and cut where a download or a
// recording may stop (inside the index's frames, one byte short, right after
// the index). `most_pictures` is what each can still give; the whole clip
// gives exactly its 100 and ends cleanly.
struct ClipCut {
    std::string name;
    std::string path;
    int most_pictures;
};
std::vector<ClipCut> IndexFirstMp4Cuts(const tw::test::TempFolder& folder);
// Five frames of one colour (an ffmpeg colour name or 0xRRGGBB), 64×48,
// full-range MJPEG (YUVJ422P).
std::string MjpegColourClip(const std::string& colour);
// A path in the shared temporary folder for clips a test makes itself.
std::string SharedClipPath(const std::string& name);

}  // namespace tw::avstream_test
