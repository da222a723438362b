// The meteors of a file scan as text, for the file-scan benchmarks: a short
// line per meteor to compare the runs of one benchmark, and a full record
// (every track sample, the times of the kept frames and a digest of their
// pixels, read back from disk where they wait) to compare two builds with
// diff. Times are counted from `base`, the clip's start, in seconds.
#pragma once

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "camera/cam_plugin.h"
#include "camera/kept_frame_spill.h"

namespace bench_support {

// Time into the file, end points and duration of each meteor.
inline std::string DescribeMeteors(const std::vector<Cam::MeteorPtr>& meteors, double base) {
    std::ostringstream text;
    for (const auto& meteor : meteors) {
        char line[160];
        std::snprintf(line, sizeof line, "  at %8.3f s  (%d,%d)->(%d,%d)  %.3f s\n",
                      meteor->eventTime - base, meteor->beginX, meteor->beginY, meteor->endX,
                      meteor->endY, meteor->duration);
        text << line;
    }
    return text.str();
}

// FNV-1a 64 over an image's rows: two records show whether the kept pixels
// are the same.
inline std::uint64_t PixelDigest(const Simd::Motion::twFrame::View& image) {
    std::uint64_t digest = 14695981039346656037ULL;
    const std::size_t row_bytes = image.width * image.PixelSize();
    for (std::size_t y = 0; y < image.height; ++y) {
        const auto* row = image.data + y * image.stride;
        for (std::size_t x = 0; x < row_bytes; ++x) digest = (digest ^ row[x]) * 1099511628211ULL;
    }
    return digest;
}

// Everything the detector decided about each meteor and a digest of each
// kept frame's pixels; frames waiting on disk are read back first. With
// `release`, each meteor lets go of its frames once they are summed, so a
// night's meteors are never all in memory at once.
inline std::string MeteorRecord(const std::vector<Cam::MeteorPtr>& meteors, double base,
                                bool release) {
    std::ostringstream text;
    text.precision(17);
    for (const auto& meteor : meteors) {
        text << "meteor at " << meteor->eventTime - base << " for " << meteor->duration << " ("
             << meteor->beginX << "," << meteor->beginY << ")->(" << meteor->endX << ","
             << meteor->endY << ") box " << meteor->box.left << " " << meteor->box.top << " "
             << meteor->box.right << " " << meteor->box.bottom << " speed " << meteor->pixelSpeed
             << " " << meteor->speed << " length " << meteor->length << " monotonic "
             << meteor->monotonic << " compact " << meteor->bboxCompact << "\n";
        for (const auto& sample : meteor->track) {
            text << "  sample " << sample.time - base << " label " << sample.label << " rect "
                 << sample.rect.left << " " << sample.rect.top << " " << sample.rect.right << " "
                 << sample.rect.bottom << " centre " << sample.centre.x << " " << sample.centre.y
                 << " brightness " << sample.bmax << " " << sample.bavg << " " << sample.bsum << " "
                 << sample.bcnt << "\n";
        }
        text << "  frames";
        for (const auto& frame : meteor->frames) text << " " << frame->time - base;
        text << "\n  pixels";
        if (!RestoreSpilledFrames(*meteor)) text << " (some could not be read back)";
        for (const auto& frame : meteor->frames) {
            text << " " << std::hex << PixelDigest(frame->gray);
            if (frame->color) text << "/" << PixelDigest(*frame->color);
            text << std::dec;
        }
        text << "\n";
        if (release) {
            DropSpilledFrames(*meteor);
            meteor->frames.clear();
        }
    }
    return text.str();
}

}  // namespace bench_support
