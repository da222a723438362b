// The camera's lines of the memory diagnostics: configuration, preview and
// frame queue, the pending-meteor window, then the back-end's own lines.
#include <fmt/format.h>

#include <unordered_set>

#include "cam.h"
#include "common/format_bytes.h"

namespace {

// References, distinct memory blocks and their bytes of the frames the held
// meteors keep; a bundle or image met twice counts once.
struct HeldFrames {
    std::uint64_t refs = 0;
    std::uint64_t entries = 0;
    std::uint64_t bytes = 0;
    // Holds the addresses of bundles, frames and colour images together. They identify blocks only
    // while the meteors keep those objects alive, so a HeldFrames must not outlast the lock it was
    // filled under.
    std::unordered_set<const void*> seen;

    // A frame with a bundle is charged the whole bundle and its gray image is not counted apart.
    // Two frames sharing one bundle and having no colour image give refs 2 but entries 1.
    void Add(const Simd::Motion::twFrame& frame) {
        ++refs;
        if (frame.bundle) {
            if (seen.insert(frame.bundle.get()).second) Count(BundleBytes(*frame.bundle));
        } else if (seen.insert(&frame).second) {
            Count(ImageBytes(frame.gray));
        }
        // A separate colour image is a block of its own: a single frame without a bundle but with
        // colour gives refs 1 and entries 2.
        if (frame.color && seen.insert(frame.color.get()).second) Count(ImageBytes(*frame.color));
    }

    void Count(std::uint64_t size) {
        ++entries;
        bytes += size;
    }
};

}  // namespace

std::vector<std::string> Cam::BuildMemoryDetailLines() const {
    // Det holds the same mutex while the back-end works on a frame, so a report can wait for a
    // detection step, and detection waits while the report is built.
    std::lock_guard<std::mutex> lock(cam_mtx);
    std::vector<std::string> lines;
    lines.push_back(fmt::format(
        "cam mem cfg mask={} frame_buffer={} tracking_traj_max={} pending_cap={} color={}",
        FormatBytes(ImageBytes(mask_view)), det_options.FrameBufferCount,
        det_options.TrackingTrajectoryMax, PENDING_CAP, cam_cfg.color ? 1 : 0));

    FrameBundleMemoryStats preview{};
    bool has_preview = false;
    {
        // Taken while cam_mtx is held. Code needing both must lock in this order, or two threads
        // could block each other. The scope ends before the formatting, so the preview is held
        // only for the statistics.
        std::lock_guard<std::mutex> preview_lock(preview_mtx);
        if (preview_bundle) {
            has_preview = true;
            preview = preview_bundle->GetMemoryStats();
        }
    }
    // The counters are loaded one after another without a common lock, so count and bytes may
    // belong to slightly different moments.
    lines.push_back(fmt::format(
        "cam mem preview={} preview_total={} raw={} gray_owned={} bgr_owned={} gray_cache={} "
        "bgr_cache={} "
        "frame_q_count={}/{} frame_q_bytes~={} frame_q_drops={} meteor_q_drops={}",
        has_preview ? 1 : 0, FormatBytes(BundleBytes(preview)), FormatBytes(preview.raw_bytes),
        FormatBytes(preview.gray_owned_bytes), FormatBytes(preview.bgr_owned_bytes),
        FormatBytes(preview.gray_cache_bytes), FormatBytes(preview.bgr_cache_bytes),
        frame_q_count.load(), FRAME_QUEUE_CAPACITY, FormatBytes(frame_q_bytes.load()),
        frame_q_drops.load(), meteor_q_drops.load()));

    std::size_t meteors = 0;
    std::uint64_t track_points = 0;
    std::uint64_t thumbnail_bytes = 0;
    HeldFrames held;
    for (const PendingEntry& entry : pending_meteors) {
        // Entries without a meteor are left out, so the printed number can be lower than the size
        // of the window.
        if (!entry.pending_meteor) continue;
        ++meteors;
        track_points += entry.pending_meteor->track.size();
        thumbnail_bytes += entry.pending_meteor->thumbnail.size();
        for (const auto& frame : entry.pending_meteor->frames) {
            if (frame) held.Add(*frame);
        }
    }
    lines.push_back(
        fmt::format("cam mem pending meteors={}/{} frame_refs={} frame_entries={} frame_bytes={} "
                    "traj_points={} thumbnail={}",
                    meteors, PENDING_CAP, held.refs, held.entries, FormatBytes(held.bytes),
                    track_points, FormatBytes(thumbnail_bytes)));

    // Without a back-end the report simply ends after the three lines above.
    if (det_backend) {
        for (std::string& line : det_backend->DescribeMemory()) lines.push_back(std::move(line));
    }
    return lines;
}
