// The memory report of the built-in back-end: what the detector's objects,
// frame buffer, motion chains, pending candidates and scene images hold.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "builtin_detector_backend.h"
#include "common/format_bytes.h"

namespace {

using Detector = Simd::Motion::Detector;
using View = Simd::View<Simd::MiAllocator>;

// Frames counted into one summary; every memory block counts once.
struct FrameRefSummary {
    // Counts each frame that is not null, repeats included, while entries and bytes grow only for
    // memory not met before. Three frames sharing one bundle give refs 3 and entries 1.
    size_t refs = 0;
    size_t entries = 0;
    size_t bytes = 0;
    // Holds frame addresses, for frames without a bundle, and colour image addresses side by side.
    std::unordered_set<const void*> seen_images;
    std::unordered_set<const void*> seen_bundles;
};

// Adds up ImageBytes over the levels; a pyramid without levels gives 0.
size_t PyramidBytes(const Detector::Pyramid& pyramid) {
    size_t bytes = 0;
    for (const View& level : pyramid) bytes += ImageBytes(level);
    return bytes;
}

// A feature holds five pyramids: its value, and a value and a count for each of the lower and
// upper bounds.
size_t EstimateTextureBytes(const Detector::Texture::Feature& feature) {
    return PyramidBytes(feature.value) + PyramidBytes(feature.lo.value) +
           PyramidBytes(feature.lo.count) + PyramidBytes(feature.hi.value) +
           PyramidBytes(feature.hi.count);
}

// A frame with a source bundle counts the bundle's memory once per bundle;
// otherwise its own grey image once. A colour image counts once.
void AccumulateFrameRef(const Detector::FramePtr& frame, FrameRefSummary& summary) {
    // A null frame leaves the summary as it was, refs included.
    if (!frame) return;
    ++summary.refs;
    if (frame->bundle) {
        // insert().second is true only the first time an address is added, so a bundle shared by
        // several frames is asked for its memory once. The figure is the bundle's own report; the
        // frame's grey image is not added in this branch.
        if (summary.seen_bundles.insert(frame->bundle.get()).second) {
            const FrameBundleMemoryStats stats = frame->bundle->GetMemoryStats();
            ++summary.entries;
            summary.bytes += stats.raw_bytes + stats.gray_owned_bytes + stats.bgr_owned_bytes +
                             stats.gray_cache_bytes + stats.bgr_cache_bytes;
        }
    } else if (summary.seen_images.insert(frame.get()).second) {
        ++summary.entries;
        summary.bytes += ImageBytes(frame->gray);
    }
    // Runs after either branch, so a single frame can add two entries: one for its bundle or grey
    // image and one for its colour image.
    if (frame->color && summary.seen_images.insert(frame->color.get()).second) {
        ++summary.entries;
        summary.bytes += ImageBytes(*frame->color);
    }
}

// The four states are printed in index order as static, moving, confirmed and deleted.
std::string ObjectsLine(const Detector& d) {
    size_t by_state[4] = {};
    size_t trajectory_regions = 0;
    // One summary serves all objects: a frame kept by two objects gives two refs but one entry,
    // and its bytes count once.
    FrameRefSummary frames;
    for (const auto& object : d.tracking.objects) {
        // The state is an array index here, so a value outside 0 to 3 must be kept out; such an
        // object still counts in the total.
        if (object->state >= 0 && object->state < 4) ++by_state[object->state];
        trajectory_regions += object->regions.size();
        for (const auto& frame : object->frames) AccumulateFrameRef(frame, frames);
    }
    // Objects of this detector hold no back-buffer references of their own:
    // the frames they keep are counted as obj_frame_* instead.
    return fmt::format(
        "detector builtin objects total={} static={} moving={} confirmed={} deleted={} "
        "object_cap_hits={} "
        "region_cap_hits={} recently_terminated={} traj_regions={} backbuf_refs=0 "
        "obj_frame_refs={} "
        "obj_frame_entries={} obj_frame_bytes={}",
        d.tracking.objects.size(), by_state[0], by_state[1], by_state[2], by_state[3],
        d.objectCapHits, d.regionCapHits, d.tracking.terminatedRecords.size(), trajectory_regions,
        frames.refs, frames.entries, FormatBytes(frames.bytes));
}

// Uses a summary of its own, so a frame held both here and by an object appears in both lines. The
// byte figures of different lines therefore cannot be added up to a total.
std::string BuffersLine(const Detector& d) {
    FrameRefSummary buffered;
    for (const auto& frame : d.frameBuffer) AccumulateFrameRef(frame, buffered);
    size_t rects = 0;
    size_t image_bytes = 0;
    for (const auto& region : d.scene.regions) {
        rects += region->levelRects.size();
        // Region images are summed per region, without a check for shared ones.
        if (region->image) image_bytes += ImageBytes(*region->image);
    }
    return fmt::format(
        "detector builtin buffers buffered_refs={}/{} buffered_entries={} buffered_bytes={} "
        "moving_regions={} "
        "region_rects={} region_img_bytes={}",
        d.frameBuffer.size(), d.options.FrameBufferCount, buffered.entries,
        FormatBytes(buffered.bytes), d.scene.regions.size(), rects, FormatBytes(image_bytes));
}

// Measures capacity rather than size, because a vector keeps its reserved memory when it shrinks.
// A chain with 10 points in room for 16 is printed as 10/16 and its bytes are taken from the 16.
std::string ChainsLine(const Detector& d) {
    using Tracking = Detector::Tracking;
    const auto& chains = d.tracking.motionChains;
    size_t points = 0;
    size_t point_capacity = 0;
    size_t fragment_capacity = 0;
    for (const auto& chain : chains) {
        points += chain.points.size();
        point_capacity += chain.points.capacity();
        fragment_capacity += chain.fragments.capacity();
    }
    // The chain array's capacity covers the chain structures themselves; the points and fragments
    // live in separate allocations and are added to it. Memory of the pending candidates is not in
    // this sum.
    const size_t reserved =
        chains.capacity() * sizeof(Tracking::MotionChain) +
        point_capacity * sizeof(Tracking::MotionChainPoint) + fragment_capacity * sizeof(int32_t) +
        d.tracking.terminatedRecords.capacity() * sizeof(Tracking::TerminatedRecord);
    return fmt::format(
        "detector builtin motion_chains chains={}/{} points={}/{} fragment_capacity={} "
        "terminated_records={} "
        "estimated_non_frame_bytes={}",
        chains.size(), chains.capacity(), points, point_capacity, fragment_capacity,
        d.tracking.terminatedRecords.size(), FormatBytes(reserved));
}

// The limits are worked out from the options for display beside the current figures; nothing is
// cut off or dropped here.
std::string PendingLine(const Detector& d) {
    const int32_t objects_limit = d.options.objectsLimit;
    const int32_t buffer_limit = d.options.FrameBufferCount;
    // Between 1 and 32: an objects limit of 0 gives 1, 5 gives 5 and 100 gives 32.
    const int32_t chain_limit = std::clamp(objects_limit, 1, 32);
    // Twice the objects limit, held between 16 and 64: 8 gives 16, 9 gives 18 and 40 gives 64.
    const int32_t meteor_limit = objects_limit < 9 ? 16 : std::min(2 * objects_limit, 64);
    // Four times the buffer limit, held between 64 and 240: 16 gives 64, 17 gives 68 and 100 gives
    // 240.
    const int32_t entry_limit = buffer_limit < 17 ? 64 : std::min(4 * buffer_limit, 240);
    size_t pending_chains = 0;
    FrameRefSummary frames;
    // A chain counts when it has at least one candidate, even one without a meteor, which then
    // adds no frames. The meteor count printed below is the detector's own counter, not a result
    // of this loop.
    for (const auto& chain : d.tracking.motionChains) {
        if (chain.pending.empty()) continue;
        ++pending_chains;
        for (const auto& candidate : chain.pending)
            if (candidate.meteor)
                for (const auto& frame : candidate.meteor->frames)
                    AccumulateFrameRef(frame, frames);
    }
    return fmt::format(
        "detector builtin pending chains={}/{} meteors={}/{} frame_refs={} unique_entries={}/{} "
        "estimated_frame_bytes={}",
        pending_chains, chain_limit, d.tracking.pendingMeteors, meteor_limit, frames.refs,
        frames.entries, entry_limit, FormatBytes(frames.bytes));
}

// Before there is a current frame its pointer is null, and its size is printed as 0.
std::string SceneLine(const Detector& d) {
    const auto& scene = d.scene;
    const auto& texture = scene.texture;
    // The texture model has one feature each for grey, dx and dy, and the three are reported as
    // one number.
    const size_t texture_bytes = EstimateTextureBytes(texture.gray) +
                                 EstimateTextureBytes(texture.dx) +
                                 EstimateTextureBytes(texture.dy);
    return fmt::format(
        "detector builtin scene current_frame={} last_frame={} diff={} accum={} scaled={} "
        "work_buffer={} "
        "difference={} seg_mask={} roi_mask={} texture={}",
        FormatBytes(scene.frame ? ImageBytes(scene.frame->gray) : 0),
        FormatBytes(ImageBytes(scene.lastFrame)), FormatBytes(ImageBytes(scene.diff)),
        FormatBytes(ImageBytes(scene.accum)), FormatBytes(PyramidBytes(scene.scaled)),
        FormatBytes(PyramidBytes(scene.workBuffer)), FormatBytes(PyramidBytes(scene.difference)),
        FormatBytes(PyramidBytes(scene.segMask)), FormatBytes(PyramidBytes(scene.model.roiMask)),
        FormatBytes(texture_bytes));
}

}  // namespace

// Reads the live detector without a lock and without waiting for the helper thread, so the caller
// must have brought the frames in flight to an end. The lines depend on nothing but the detector
// and save_color, and calling this changes neither.
std::vector<std::string> BuiltinDetectorBackend::DescribeMemory() {
    return {
        fmt::format("detector builtin cfg save_color={} frame_buffer_limit={} tracking_traj_max={} "
                    "accum_frames={} objects_limit={}",
                    save_color ? 1 : 0, detector.options.FrameBufferCount,
                    detector.options.TrackingTrajectoryMax, detector.options.AccumFrames,
                    detector.options.objectsLimit),
        ObjectsLine(detector),
        BuffersLine(detector),
        ChainsLine(detector),
        PendingLine(detector),
        SceneLine(detector)};
}
