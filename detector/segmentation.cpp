// Cuts the thresholded difference into moving regions: seeds inside the region
// of interest, an 8-connected flood fill over non-zero difference pixels, size
// tests, and merging of pieces that lie close together.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "detector.h"
#include "geometry.h"
#include "image_ops.h"

namespace Simd::Motion {

using tw::motion::Height;
using tw::motion::Width;

namespace {

// Offset of the next byte in [from, to) that may be above zero; whole zero
// words are skipped, as most of the difference image is empty.
int64_t SkipZeros(const uint8_t* data, int64_t from, int64_t to) {
    // A word with any non-zero byte ends the jump, and the byte loop below finds the exact
    // position. With from 0, to 20 and the first non-zero byte at 13, the word at 0 is skipped,
    // the word at 8 stops this loop, and the second loop walks from 8 to 13.
    while (from + 8 <= to) {
        uint64_t word;
        // memcpy because data + from need not be aligned for a 64-bit read.
        std::memcpy(&word, data + from, sizeof(word));
        if (word != 0) break;
        from += 8;
    }
    while (from < to && data[from] == 0) ++from;
    // Equals `to` when the rest of the range is zero, which is what ends the caller's loop.
    return from;
}

struct PixelPos {
    int32_t x;
    int32_t y;
};

}  // namespace

void Detector::DebugSegmentationRow(std::string_view reason, const MovingRegion& region) const {
    if (!DebugEnabled()) return;
    DebugWrite("builtin_segmentation.tsv",
               fmt::format("{}\t{}\tsegmentation\t{}\t{}\t{}\t{}\t{}", DebugSourceName(),
                           DebugNumber(region.time), reason, DebugRectFields(region.rect),
                           region.bmax, region.bavg, region.bcnt));
}

// Fills from one seed, labelling pixels in the level's mask, then rejects the result, merges it
// into an earlier region or appends it. The labels stay in the mask in all three cases, so seeds
// swallowed by this fill are not grown again.
void Detector::GrowRegion(FrameWork& work, const SearchArea& area, size_t seedOffset) {
    View& seg = scene.segMask[area.level];
    const View& diff = work.diff;
    const View& gray = work.frame->gray;
    auto& regions = work.regions;
    const auto width = static_cast<int32_t>(seg.width);
    const auto height = static_cast<int32_t>(seg.height);

    MovingRegion region;
    // Labels start at 3 because the mask uses 0 for untouched, 1 for a seed and 2 for the border.
    // The value fits the byte while the list holds at most 252 regions. After a rejection or merge
    // the next fill reuses the label, which does no harm: the fill only asks whether a label is
    // above 1.
    region.label = static_cast<uint8_t>(regions.size() + 3);
    region.level = area.level;
    region.time = work.time;

    // Pixels are labelled as they are pushed, so each enters the stack once;
    // the filled set is the same as labelling them when they are taken.
    long left = LONG_MAX, top = LONG_MAX, right = LONG_MIN, bottom = LONG_MIN;
    int64_t sum = 0;
    auto take = [&](int32_t x, int32_t y) {
        seg.data[y * seg.stride + x] = region.label;
        left = std::min<long>(left, x);
        top = std::min<long>(top, y);
        // Right and bottom are exclusive, so a single pixel at (5,7) gives the rectangle 5,7,6,8
        // with width and height 1.
        right = std::max<long>(right, x + 1);
        bottom = std::max<long>(bottom, y + 1);
        // Brightness comes from the grey frame, not from the difference that decides membership.
        const int32_t value = gray.data[y * gray.stride + x];
        sum += value;
        region.bmax = std::max(region.bmax, value);
        ++region.bcnt;
        // Packed by width, not stride, and unpacked the same way below: at width 640, pixel (5,2)
        // becomes 1285, and 1285 % 640 = 5, 1285 / 640 = 2.
        fillStack.push_back(static_cast<uint32_t>(y) * static_cast<uint32_t>(width) +
                            static_cast<uint32_t>(x));
    };
    static constexpr PixelPos kNeighbours[8] = {{-1, 0}, {0, -1}, {1, 0},   {0, 1},
                                                {-1, 1}, {1, 1},  {-1, -1}, {1, -1}};

    fillStack.clear();
    // The seed offset counts mask bytes including row padding, so it is split by stride, unlike
    // the packed stack entries.
    take(static_cast<int32_t>(seedOffset % seg.stride),
         static_cast<int32_t>(seedOffset / seg.stride));
    while (!fillStack.empty()) {
        const uint32_t packed = fillStack.back();
        fillStack.pop_back();
        const auto x = static_cast<int32_t>(packed % static_cast<uint32_t>(width));
        const auto y = static_cast<int32_t>(packed / static_cast<uint32_t>(width));
        for (const auto& step : kNeighbours) {
            const int32_t nx = x + step.x;
            const int32_t ny = y + step.y;
            if (nx < 0 || ny < 0 || nx >= width || ny >= height) continue;
            const uint8_t label = seg.data[ny * seg.stride + nx];
            // Any non-zero difference is enough here; createThreshold applies to seeds only, so
            // faint edges join a bright core. Labels 0 and 1 may be taken, while the border's 2
            // and earlier regions' labels stop the fill.
            if (diff.data[ny * diff.stride + nx] != 0 && label <= 1) take(nx, ny);
        }
    }

    region.rect = Rect(left, top, right, bottom);
    Rect& written = scene.segWritten[area.level];
    // Noted before the size tests, since a rejected region has left labels that
    // ClearSegmentationMask must find too.
    written = tw::motion::IsEmpty(written) ? region.rect : tw::motion::Union(written, region.rect);
    region.bsum = static_cast<int32_t>(sum);
    region.bavg = region.bcnt > 0 ? region.bsum / region.bcnt : 0;

    const long w = Width(region.rect);
    const long h = Height(region.rect);
    // Both sides must be small: with a threshold of 3, a 3x3 blob goes but a 2x9 streak stays.
    if (w <= options.regionWidthThresh && h <= options.regionWidthThresh) {
        DebugSegmentationRow("too_small", region);
        return;
    }
    // Only blobs at least 21 pixels on their longer side are judged by shape. With MinAspectRatio
    // 2, a 30x20 blob has ratio 1.5 and is dropped; 0 turns the test off.
    if (options.MinAspectRatio > 0 && std::max(w, h) >= 21 && std::min(w, h) > 0) {
        const float ratio = static_cast<float>(std::max(w, h)) / static_cast<float>(std::min(w, h));
        if (options.MinAspectRatio > ratio) {
            spdlog::trace("[SEG] t={:.3f} rejected circular blob aspect={:.2f} size={}x{}",
                          work.time, ratio, w, h);
            return;
        }
    }
    // Here one long side is enough to reject; 0 turns the limit off.
    if (options.MaxDetectSize > 0 && (w >= options.MaxDetectSize || h >= options.MaxDetectSize)) {
        DebugSegmentationRow("max_detect_size", region);
        return;
    }

    region.centre = tw::motion::RoundedCentre(region.rect);
    const Rect reach = tw::motion::Widened(region.rect, options.SegmentationMergeBorder);
    // The first region in list order that touches the widened rectangle takes the piece, not the
    // nearest one. Its image is copied again because it must match the grown rectangle.
    for (const auto& existing : regions) {
        if (!tw::motion::Overlap(existing->rect, reach)) continue;
        existing->rect = tw::motion::IsEmpty(existing->rect)
                             ? region.rect
                             : tw::motion::Union(existing->rect, region.rect);
        existing->centre = tw::motion::RoundedCentre(existing->rect);
        existing->image = tw::motion::CopyOfRect(diff, existing->rect);
        spdlog::trace("[SEG] t={:.3f} merged blob into existing region", work.time);
        return;
    }

    region.levelRects.assign(static_cast<size_t>(region.level) + 1, Rect());
    region.image = tw::motion::CopyOfRect(diff, region.rect);
    DebugSegmentationRow("accepted", region);
    // Last, because the move empties `region`; the debug row above still needs it.
    regions.push_back(std::make_shared<MovingRegion>(std::move(region)));
}

// Must run before any seed is set: it brings each mask back to 0, with a border of 2 on the levels
// that have a search area.
void Detector::ClearSegmentationMask() {
    const std::size_t levels = scene.segMask.size();
    segFramedNow.assign(levels, 0);
    for (const auto& area : scene.model.searchRegion) segFramedNow[area.level] = 1;
    // Labels are written only inside the rectangles noted, never on the
    // border (its 2 stops both the seeds and the fill), so clearing those
    // rectangles restores the mask; a whole-frame clear took as long as the
    // rest of segmentation.
    if (scene.segWritten.size() == levels && scene.segFramed == segFramedNow) {
        // The short way needs the same set of framed levels as last time, as it leaves the
        // existing borders untouched.
        for (std::size_t level = 0; level < levels; ++level) {
            View written = scene.segMask[level].Region(scene.segWritten[level]);
            tw::motion::Fill(written, 0);
        }
    } else {
        // Clearing comes before framing, or it would wipe the border again.
        for (auto& level : scene.segMask) tw::motion::Fill(level, 0);
        for (std::size_t level = 0; level < levels; ++level)
            if (segFramedNow[level] != 0) tw::motion::FillFrame(scene.segMask[level], 2);
        scene.segFramed = segFramedNow;
    }
    // Only now, since the short way above reads the rectangles of the previous run.
    scene.segWritten.assign(levels, Rect());
}

// Lends scene.diff to the work item by swapping and takes it back afterwards, because
// PassesPathTest reads scene.diff later during linking.
void Detector::PerformSegmentation() {
    FrameWork work;
    work.frame = scene.frame;
    work.time = scene.time;
    std::swap(work.diff, scene.diff);
    PerformSegmentation(work);
    std::swap(work.diff, scene.diff);
    scene.regions.swap(work.regions);
}

// Each search area gets two passes: the first marks bright pixels as seeds with 1, the second
// grows a region from each mark that no earlier fill has covered.
void Detector::PerformSegmentation(FrameWork& work) {
    auto& regions = work.regions;
    regions.clear();
    ClearSegmentationMask();

    const View& diff = work.diff;
    const auto& rowsOn = work.rowsOn;
    for (const auto& area : scene.model.searchRegion) {
        View& seg = scene.segMask[area.level];
        const auto stride = static_cast<int64_t>(seg.stride);
        // The difference knows its rows at the working size, the first level.
        const bool skipQuietRows = area.level == 0 && rowsOn.size() == diff.height;
        // These start values leave left above right when no seed is found, which is the test after
        // the scan.
        long left = LONG_MAX, top = LONG_MAX, right = LONG_MIN, bottom = LONG_MIN;
        for (const auto& line : area.scanlines) {
            // A scanline is a pair of mask offsets within one row. The same offsets index the
            // difference, so both images need the same stride.
            const long y = static_cast<long>(line.begin / stride);
            if (skipQuietRows && rowsOn[static_cast<size_t>(y)] == 0) continue;
            for (int64_t offset = SkipZeros(diff.data, line.begin, line.end); offset < line.end;
                 offset = SkipZeros(diff.data, offset + 1, line.end)) {
                // The mask must still be 0, which keeps seeds off the border and off pixels
                // already labelled through another area of this level.
                if (diff.data[offset] > scene.createThreshold && seg.data[offset] == 0) {
                    seg.data[offset] = 1;
                    const long x = static_cast<long>(offset - y * stride);
                    left = std::min(left, x);
                    right = std::max(right, x + 1);
                    top = std::min(top, y);
                    bottom = std::max(bottom, y + 1);
                }
            }
        }
        if (left > right) continue;
        Rect& written = scene.segWritten[area.level];
        const Rect seeds(left, top, right, bottom);
        // Seeds are noted here as well as in GrowRegion: if the region cap ends the second pass
        // early, marks of 1 remain and must be cleared next time.
        written = tw::motion::IsEmpty(written) ? seeds : tw::motion::Union(written, seeds);
        const Rect& bounds = area.rect;
        // Limits the second pass to the surroundings of the seeds: seeds at x 40 and 52 give
        // columns 39 to 53, cut to the area.
        const Rect box(std::max(left - 1, bounds.left), std::max(top - 1, bounds.top),
                       std::min(right + 1, bounds.right), std::min(bottom + 1, bounds.bottom));
        for (long y = box.top; y < box.bottom; ++y) {
            const uint8_t* row = seg.data + y * stride;
            for (long x = box.left; x < box.right; ++x) {
                if (row[x] != 1) continue;
                if (regions.size() >= RegionLimit) {
                    ++regionCapHits;
                    // Warns on the first ten hits, then on every fiftieth, so a noisy scene does
                    // not flood the log.
                    if (regionCapHits < 11 || regionCapHits % 50 == 0)
                        spdlog::warn(
                            "[SEG] moving region cap reached: regions={} limit={} hit_count={}",
                            regions.size(), RegionLimit - 1, regionCapHits);
                    // Ends the whole search, including the remaining areas; regions found so far
                    // are kept.
                    return;
                }
                GrowRegion(work, area, static_cast<size_t>(y * stride + x));
            }
        }
    }

    if (spdlog::should_log(spdlog::level::trace)) {
        spdlog::trace("[SEG] t={:.3f} total_regions={}", work.time, regions.size());
        for (size_t i = 0; i < regions.size(); ++i) {
            const auto& r = *regions[i];
            spdlog::trace("  [SEG] R{}: center=({},{}) size={}x{} rect=[{},{},{},{}] bmax={}", i,
                          r.centre.x, r.centre.y, Width(r.rect), Height(r.rect), r.rect.left,
                          r.rect.top, r.rect.right, r.rect.bottom, r.bmax);
        }
    }
}

}  // namespace Simd::Motion
