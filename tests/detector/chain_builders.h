// Motion chains, terminated records and pending candidates made by hand, for
// tests of the chain stages that need no frames.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/detector/synth/detector_synth.h"

namespace tw::synth {

using Chain = Detector::Tracking::MotionChain;
using ChainPoint = Detector::Tracking::MotionChainPoint;
using Record = Detector::Tracking::TerminatedRecord;
using FramePtr = std::shared_ptr<twFrame>;

// `count` points of object `objectId` on a line from (x, y), one step of
// (dx, dy) every `dt` seconds from `t0`.
std::vector<ChainPoint> Line(int32_t objectId, int count, double t0, long x, long y, long dx,
                             long dy, double dt = 0.04);

// The points of `a` followed by those of `b`.
std::vector<ChainPoint> Join(std::vector<ChainPoint> a, const std::vector<ChainPoint>& b);

// Appends a chain with the next id and returns the id. Its fragments are the
// distinct object ids of the points, its last rectangle a 10 x 10 square
// around the last point at that point's time, its heading estimated from the
// points; it is `ended` unless told otherwise.
int32_t AddChain(Detector& detector, const std::vector<ChainPoint>& points, bool ended = true);

// The chain with this id; throws, failing the test, when there is none.
Chain& ChainOf(Detector& detector, int32_t id);

// A terminated record of `chainId` ending at (x, y) at `endTime`, without a heading.
Record EndOf(int32_t chainId, long x, long y, double endTime, bool confirmed = true);

// A candidate of object `objectId` whose meteor keeps `frames`.
Detector::PendingCandidate Candidate(int32_t objectId, std::vector<FramePtr> frames = {},
                                     double eventTime = 0);

// `count` small grey frames.
std::vector<FramePtr> Frames(int count);

// The words of one row of the decisions diagnostics file.
struct DecisionRow {
    std::string stage;
    std::string objectId;
    std::string decision;
    std::string reason;
    std::string chainId;
};

// The rows of the decisions file in `folder`, header skipped.
std::vector<DecisionRow> ReadDecisions(const std::filesystem::path& folder);

// Index of the first row with these words, or the number of rows.
size_t IndexOf(const std::vector<DecisionRow>& rows, const std::string& stage,
               const std::string& decision, const std::string& reason);

inline bool Has(const std::vector<DecisionRow>& rows, const std::string& stage,
                const std::string& decision, const std::string& reason) {
    return IndexOf(rows, stage, decision, reason) < rows.size();
}

}  // namespace tw::synth
