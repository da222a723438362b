// The meteors of a file scan as text, for the file-scan benchmarks: a short
// line per meteor to compare the runs of one benchmark, and a full record
// (every track sample, the times of the kept frames and a digest of their
// pixels, read back from disk where they wait) to compare two builds with
// diff. Times are counted from `base`, the clip's start, in seconds.
#pragma once

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "camera/cam_plugin.h"
#include "camera/kept_frame_spill.h"
#include "tests/detector/synth/detector_synth.h"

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

// Everything the detector decided about each meteor and a digest of each
// kept frame's pixels; frames waiting on disk are read back first. With
// `release`, each meteor lets go of its frames once they are summed, so a
// night's meteors are never all in memory at once.
inline std::string MeteorRecord(const std::vector<Cam::MeteorPtr>& meteors, double base,
                                bool release) {
    std::string text;
    for (const auto& meteor : meteors) {
        if (!RestoreSpilledFrames(*meteor)) text += "(some frames could not be read back)\n";
        text += tw::synth::MeteorRecord({meteor}, base);
        // Letting go of the frames gives back their disk space too.
        if (release) meteor->frames.clear();
    }
    return text;
}

}  // namespace bench_support
