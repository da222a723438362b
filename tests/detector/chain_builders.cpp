/*
 * Builds detector state directly, so chain tests can start from a chosen situation without running
 * frames through the detector. Points come from Line and Join, and AddChain turns them into a
 * chain stored in the detector, which ChainOf then finds by id. EndOf and Candidate fill in the
 * other records the chain stages work on. The last functions read the decisions file back and
 * search its rows.
 */
#include "chain_builders.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <string>

namespace tw::synth {

std::vector<ChainPoint> Line(int32_t objectId, int count, double t0, long x, long y, long dx,
                             long dy, double dt) {
    std::vector<ChainPoint> points;
    // Each point is computed from its index rather than from the one before, so rounding errors in
    // time do not add up.
    for (int i = 0; i < count; ++i)
        points.push_back({t0 + i * dt, static_cast<int32_t>(x + i * dx),
                          static_cast<int32_t>(y + i * dy), objectId});
    return points;
}

std::vector<ChainPoint> Join(std::vector<ChainPoint> a, const std::vector<ChainPoint>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

int32_t AddChain(Detector& detector, const std::vector<ChainPoint>& points, bool ended) {
    Chain chain;
    chain.id = detector.tracking.nextMotionChainId++;
    chain.points = points;
    // Keeps each object id once, in order of first appearance, even when an id comes back later in
    // the points.
    for (const auto& point : points)
        if (std::find(chain.fragments.begin(), chain.fragments.end(), point.objectId) ==
            chain.fragments.end())
            chain.fragments.push_back(point.objectId);
    // A chain without points keeps the default rectangle and time, as there is no last point to
    // read.
    if (!points.empty()) {
        chain.lastRect = Around(points.back().x, points.back().y);
        chain.lastTime = points.back().time;
    }
    // Needs the points in place, so it runs after they are set; a test that changes them later
    // must call it again.
    Detector::UpdateMotionChainDirection(chain);
    chain.ended = ended;
    detector.tracking.motionChains.push_back(std::move(chain));
    return detector.tracking.motionChains.back().id;
}

Chain& ChainOf(Detector& detector, int32_t id) {
    Chain* chain = detector.FindMotionChain(id);
    if (!chain) throw std::runtime_error("no chain " + std::to_string(id));
    return *chain;
}

Record EndOf(int32_t chainId, long x, long y, double endTime, bool confirmed) {
    Record record;
    record.endPoint = Point(x, y);
    record.endRect = Around(x, y);
    record.endTime = endTime;
    // The fixed length of one second gives tests a known start: a record ending at 100 starts at
    // 99.
    record.startTime = endTime - 1;
    record.chainId = chainId;
    record.confirmed = confirmed;
    return record;
}

Detector::PendingCandidate Candidate(int32_t objectId, std::vector<FramePtr> frames,
                                     double eventTime) {
    Detector::PendingCandidate candidate;
    candidate.meteor = std::make_shared<Meteor>();
    candidate.meteor->frames = std::move(frames);
    candidate.meteor->eventTime = eventTime;
    // Kept equal to regionCount below, so the candidate agrees with itself on its length.
    candidate.meteor->track.resize(3);
    candidate.objectId = objectId;
    candidate.regionCount = 3;
    return candidate;
}

std::vector<FramePtr> Frames(int count) {
    std::vector<FramePtr> frames;
    for (int i = 0; i < count; ++i) frames.push_back(BlankFrame(16, 8, 0));
    return frames;
}

std::vector<DecisionRow> ReadDecisions(const std::filesystem::path& folder) {
    std::vector<DecisionRow> rows;
    std::ifstream file(folder / "builtin_decisions_v2.tsv");
    std::string line;
    // Drops the header. If the file could not be opened, this read and the loop's both fail and
    // the result is empty.
    std::getline(file, line);
    while (std::getline(file, line)) {
        std::vector<std::string> fields;
        size_t start = 0;
        for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
            fields.push_back(line.substr(start, tab - start));
        // The loop stops at the last tab, so the text after it, possibly empty, is added here.
        fields.push_back(line.substr(start));
        // Rows with any other number of fields are skipped, which also keeps the fixed indexes
        // below in range.
        if (fields.size() == 25)
            rows.push_back({fields[2], fields[3], fields[4], fields[5], fields[17]});
    }
    return rows;
}

size_t IndexOf(const std::vector<DecisionRow>& rows, const std::string& stage,
               const std::string& decision, const std::string& reason) {
    const auto found = std::find_if(rows.begin(), rows.end(), [&](const DecisionRow& row) {
        return row.stage == stage && row.decision == decision && row.reason == reason;
    });
    return static_cast<size_t>(found - rows.begin());
}

}  // namespace tw::synth
