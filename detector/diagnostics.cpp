// Tab-separated diagnostics files for tuning. Each row opens, appends to and
// closes its file, so detectors of several cameras can share one folder. A
// row that cannot be written is lost silently: diagnostics never fail the
// detector.
#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "detector.h"
#include "geometry.h"

namespace Simd::Motion {

namespace {

namespace fs = std::filesystem;

const char* HeaderOf(std::string_view name) {
    if (name == "builtin_segmentation.tsv")
        return "source\ttime\tstage\treason\tleft\ttop\tright\tbottom\twidth\theight\tbmax\tbavg\tb"
               "cnt";
    if (name == "builtin_objects.tsv")
        return "source\ttime\tstage\tobject_"
               "id\treason\tleft\ttop\tright\tbottom\twidth\theight\ttraj\tobjects\tlimit";
    if (name == "builtin_decisions_v2.tsv")
        return "source\ttime\tstage\tobject_"
               "id\tdecision\treason\tleft\ttop\tright\tbottom\tduration\tspeed\tlength"
               "\tcentroid_dist\tbbox_diag\tdev\ttraj\tchain_id\tchain_fragments\tchain_"
               "points\tchain_duration"
               "\tchain_displacement\tchain_dev\tchain_lateral_px\tchain_turn_deg";
    if (name == "builtin_pending_v1.tsv")
        return "source\ttime\tstage\tpending_chains\tpending_meteors\tunique_frame_refs\tstaged_"
               "total"
               "\treleased_total\trejected_total\toverflow_released_total";
    return nullptr;
}

// A stream address may carry credentials ("rtsp://user:pass@host/path");
// they must never reach a file.
std::string WithoutUserInfo(std::string text) {
    const size_t scheme = text.find("://");
    if (scheme != std::string::npos) {
        const size_t hostStart = scheme + 3;
        const size_t pathStart = text.find('/', hostStart);
        const size_t at =
            text.rfind('@', pathStart == std::string::npos ? std::string::npos : pathStart);
        if (at != std::string::npos && at >= hostStart) text.erase(hostStart, at + 1 - hostStart);
    }
    return text;
}

}  // namespace

std::string Detector::DebugNumber(double value) {
    return fmt::format("{:.15g}", value);
}

std::string Detector::DebugRectFields(const Rect& rect) {
    return fmt::format("{}\t{}\t{}\t{}\t{}\t{}", rect.left, rect.top, rect.right, rect.bottom,
                       tw::motion::Width(rect), tw::motion::Height(rect));
}

std::string Detector::DebugSourceName() const {
    if (options.SourceName.empty()) return "unknown";
    std::string name = fs::path(WithoutUserInfo(options.SourceName)).filename().string();
    // Whatever is left of user information in an unusual address goes too.
    if (const size_t at = name.rfind('@'); at != std::string::npos) name.erase(0, at + 1);
    for (char& c : name)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return name;
}

void Detector::DebugWrite(std::string_view name, const std::string& row) const {
    if (!DebugEnabled()) return;
    std::error_code error;
    const fs::path folder(options.DebugDir);
    fs::create_directories(folder, error);
    if (error) return;
    const fs::path path = folder / fs::path(name);
    bool needsHeader = true;
    if (fs::exists(path, error)) {
        const auto size = fs::file_size(path, error);
        if (error) return;
        needsHeader = size == 0;
    } else if (error) {
        return;
    }

    std::ofstream file(path, std::ios::app | std::ios::binary);
    if (!file) return;
    if (const char* header = HeaderOf(name); needsHeader && header) file << header << '\n';
    file << row << '\n';
}

void Detector::DebugDecision(std::string_view stage, int32_t objectId, std::string_view decision,
                             std::string_view reason, const Meteor& meteor, double centroidDistance,
                             double bboxDiagonal, double deviation, uint64_t regionCount,
                             int32_t chainId, const MotionChainDecision* verdict) const {
    if (!DebugEnabled()) return;
    std::string row = fmt::format(
        "{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}", DebugSourceName(),
        DebugNumber(meteor.eventTime), stage, objectId, decision, reason, meteor.box.left,
        meteor.box.top, meteor.box.right, meteor.box.bottom, DebugNumber(meteor.duration),
        DebugNumber(meteor.speed), DebugNumber(meteor.length), DebugNumber(centroidDistance),
        DebugNumber(bboxDiagonal), DebugNumber(deviation), regionCount, chainId);
    if (verdict)
        row += fmt::format("\t{}\t{}\t{}\t{}\t{}\t{}\t{}", verdict->fragmentCount,
                           verdict->pointCount, DebugNumber(verdict->duration),
                           DebugNumber(verdict->displacement), DebugNumber(verdict->deviation),
                           DebugNumber(verdict->lateral), DebugNumber(verdict->turn));
    else
        row += "\t0\t0\t0\t0\t0\t0\t0";
    DebugWrite("builtin_decisions_v2.tsv", row);
}

void Detector::DebugPendingStats(std::string_view stage) const {
    if (!DebugEnabled()) return;
    size_t chains = 0;
    for (const auto& chain : tracking.motionChains) chains += chain.pending.empty() ? 0 : 1;
    DebugWrite(
        "builtin_pending_v1.tsv",
        fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}", DebugSourceName(),
                    DebugNumber(scene.time), stage, chains, tracking.pendingMeteors,
                    tracking.pendingFrameRefs.size(), tracking.stagedTotal, tracking.releasedTotal,
                    tracking.rejectedTotal, tracking.overflowReleasedTotal));
}

}  // namespace Simd::Motion
