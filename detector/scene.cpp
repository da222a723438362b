// Calibration: turns the region of interest into pixel structures at the
// working size and (re)allocates every working image. Runs only when the frame
// size changes.
#include <algorithm>
#include <vector>

#include "detector.h"
#include "geometry.h"
#include "image_ops.h"

namespace Simd::Motion {

using tw::motion::Reallocate;
using tw::motion::ReallocatePyramid;
using tw::motion::RoundHalfAway;

// Maps the normalised polygon to working-size pixels, flipping y because image rows count
// downwards. A model built from a grey mask has no polygon and gets the full rectangle.
void Detector::SetScreenRoi(Model& model) {
    const long w = model.size.x;
    const long h = model.size.y;
    model.roi.clear();
    if (roiModel.roi.size() < 3) {
        model.roi = {Point(0, 0), Point(w, 0), Point(w, h), Point(0, h)};
        return;
    }
    for (const auto& p : roiModel.roi) {
        const long x = RoundHalfAway(w * (1 + p.x) / 2);
        const long y = RoundHalfAway(h * (1 - p.y) / 2);
        // At w = 320, x = -1, 0 and 1 become 0, 160 and 320, the last clamped to 319. The inner
        // max keeps the upper bound from falling below 0, which std::clamp does not allow.
        model.roi.emplace_back(std::clamp(x, 0L, std::max(w - 1, 0L)),
                               std::clamp(y, 0L, std::max(h - 1, 0L)));
    }
}

void Detector::GenerateSearchRegion(Model& model) {
    model.searchRegion.clear();
    Point size = model.size;
    // Halves the size, rounding up, once per level above 0: 320x240 with three levels ends at
    // 80x60, so x 1 to 78 and y 1 to 58 are searched.
    for (int64_t level = 1; level < model.levelCount; ++level)
        size = Point((size.x + 1) >> 1, (size.y + 1) >> 1);
    SearchArea area;
    area.rect = Rect(1, 1, size.x - 1, size.y - 1);  // the one-pixel frame is never searched
    area.level = static_cast<int32_t>(model.levelCount - 1);
    model.searchRegion.push_back(std::move(area));
}

namespace {

// Even-odd scan conversion of a closed polygon into `mask` with 255.
void DrawPolygon(const std::vector<Simd::Point<long>>& polygon, tw::motion::View& mask) {
    const int64_t width = static_cast<int64_t>(mask.width);
    const int64_t height = static_cast<int64_t>(mask.height);
    // Without points these values leave the row loop empty. Pixels outside the polygon are not
    // written, so the caller has to clear the mask first.
    int64_t minY = height;
    int64_t maxY = 0;
    for (const auto& p : polygon) {
        minY = std::min<int64_t>(minY, p.y);
        maxY = std::max<int64_t>(maxY, p.y);
    }
    std::vector<int64_t> crossings;
    for (int64_t y = std::max<int64_t>(minY, 0); y < std::min(height, maxY); ++y) {
        crossings.clear();
        for (size_t i = 0; i < polygon.size(); ++i) {
            const auto& a = polygon[i];
            const auto& b = polygon[(i + 1) % polygon.size()];
            // An edge from y = 10 to 20 crosses rows 10 to 19, its lower end excluded, so an
            // outline passing through a corner is counted once there. Horizontal edges drop out
            // before the division, and a closed outline gives an even number of crossings to pair
            // up.
            if ((y < a.y) != (y < b.y))
                crossings.push_back(a.x + (b.x - a.x) * (y - a.y) / (b.y - a.y));
        }
        std::sort(crossings.begin(), crossings.end());
        uint8_t* row = mask.data + y * mask.stride;
        for (size_t i = 0; i + 1 < crossings.size(); i += 2) {
            const int64_t from = std::max<int64_t>(crossings[i], 0);
            const int64_t to = std::min(crossings[i + 1], width);
            for (int64_t x = from; x < to; ++x) row[x] = 255;
        }
    }
}

}  // namespace

// Needs the search region, and without a grey mask also model.roi, filled beforehand. Level 0
// comes first because the threshold blocks and the coarser levels derive from it; the runs are
// read last, from the level each area names.
void Detector::GenerateSearchRegionScanlines(Model& model) {
    ReallocatePyramid(model.roiMask, static_cast<size_t>(model.levelCount), model.size);
    View& level0 = model.roiMask[0];
    if (roiModel.mask.format == View::Gray8) {
        if (roiModel.mask.width == level0.width && roiModel.mask.height == level0.height)
            tw::motion::Copy(roiModel.mask, level0);
        else if (roiModel.mask.width == 0 || roiModel.mask.height == 0)
            tw::motion::Fill(level0, 0);  // nothing to resize from: no pixel is inside
        else
            tw::motion::ResizeBilinear(roiModel.mask, level0);
    } else {
        for (auto& level : model.roiMask) tw::motion::Fill(level, 0);
        DrawPolygon(model.roi, level0);
    }

    GenerateAdaptiveThresholdBlocks(model);

    for (size_t level = 1; level < model.roiMask.size(); ++level)
        tw::motion::ReduceGray4x4(model.roiMask[level - 1], model.roiMask[level]);

    for (auto& area : model.searchRegion) {
        area.scanlines.clear();
        const View& mask = model.roiMask[area.level];
        for (long y = area.rect.top; y < area.rect.bottom; ++y) {
            const uint8_t* row = mask.data + y * mask.stride;
            long x = area.rect.left;
            while (x < area.rect.right) {
                while (x < area.rect.right && row[x] == 0) ++x;
                const long begin = x;
                while (x < area.rect.right && row[x] != 0) ++x;
                // A run is a half-open pair of offsets into the level's pixels: with stride 96, x
                // 5 to 9 in row 2 gives {197, 202}. The stride is baked in, so the offsets fit
                // another image only if its stride is equal.
                if (x > begin)
                    area.scanlines.push_back({y * mask.stride + begin, y * mask.stride + x});
            }
        }
    }
}

void Detector::GenerateAdaptiveThresholdBlocks(Model& model) {
    model.thresholdBlocks.clear();
    if (model.roiMask.empty()) return;
    const View& mask = model.roiMask[0];
    const long w = static_cast<long>(mask.width);
    const long h = static_cast<long>(mask.height);
    const long m = std::min(w, h);
    // A shorter side of 480 gives blocks of 120, one of 240 the minimum of 96. Then 320x240 is cut
    // into 4 by 3 blocks, the last column 32 wide and the last row 48 high.
    const long side = m >= 640 ? 160 : std::max(96L, m / 4);
    for (long top = 0; top < h; top += side) {
        for (long left = 0; left < w; left += side) {
            ThresholdBlock block;
            block.rect = Rect(left, top, std::min(left + side, w), std::min(top + side, h));
            int32_t inside = 0;
            for (long y = block.rect.top; y < block.rect.bottom; ++y)
                for (long x = block.rect.left; x < block.rect.right; ++x)
                    inside += tw::motion::At(mask, x, y) != 0;
            const auto area = static_cast<int32_t>(tw::motion::Width(block.rect) *
                                                   tw::motion::Height(block.rect));
            // A block wholly outside the region counts its full area instead, so roiPixels is
            // never 0.
            block.roiPixels = inside != 0 ? inside : area;
            model.thresholdBlocks.push_back(block);
        }
    }
}

void Detector::Texture::Bound::Create(const Point& size, size_t levels) {
    ReallocatePyramid(value, levels, size);
    ReallocatePyramid(count, levels, size);
}

void Detector::Texture::Feature::Create(const Point& size, size_t levels, int optionWeight) {
    ReallocatePyramid(value, levels, size);
    lo.Create(size, levels);
    hi.Create(size, levels);
    // Keeps the low eight bits and scales them by 256: 20 becomes 5120.
    weight = (optionWeight & 0xff) << 8;
}

void Detector::Texture::Create(const Point& size, size_t levels, const Options& options) {
    gray.Create(size, levels, options.DifferenceGrayFeatureWeight);
    if (options.DifferenceDxFeatureWeight != 0 || options.DifferenceDyFeatureWeight != 0) {
        dx.Create(size, levels, options.DifferenceDxFeatureWeight);
        dy.Create(size, levels, options.DifferenceDyFeatureWeight);
    }
    // These pointers refer to members of this very object, so a copied or moved Texture would
    // still point at the old one's features. A feature with weight 0 is left out even if its
    // images exist.
    enabled.clear();
    for (Feature* feature : {&gray, &dx, &dy})
        if (feature->weight != 0) enabled.push_back(feature);
}

// Expects the model's sizes, level counts and threshold blocks to be final, since buffers and
// per-block thresholds are sized from them.
bool Detector::Scene::Create(const Options& options) {
    const Point& size = model.size;
    const auto levels = static_cast<size_t>(model.levelCount);
    const auto w = static_cast<size_t>(size.x);
    const auto h = static_cast<size_t>(size.y);

    ReallocatePyramid(scaled, static_cast<size_t>(model.scaleLevel + 1), model.frameSize);
    ReallocatePyramid(workBuffer, levels, size);
    texture.Create(size, levels, options);
    ReallocatePyramid(difference, levels, size);

    Reallocate(diff, w, h);
    // Forgets the previous frame, which belongs to the old setup.
    lastFrame = View();
    lastFrameSource.reset();
    lastFrameValid = false;
    Reallocate(accum, w, h);
    tw::motion::Fill(accum, 0);
    accumCount = 0;
    blockThresholds.assign(model.thresholdBlocks.size(), options.brightThreshold);
    blockThresholdCount = 0;

    if (options.HitAccumIncrement > 0) {
        Reallocate(hitAccum, w, h);
        tw::motion::Fill(hitAccum, 0);
        hitRows.assign(h, 0);
        Reallocate(hitDecay, w, h);
        // Clamped before the cast, so 300 becomes 255 instead of wrapping to 44.
        tw::motion::Fill(hitDecay, static_cast<uint8_t>(std::clamp(options.HitAccumDecay, 0, 255)));
    }
    hitDecayCount = 0;
    frameInterval = 0.04;

    ReallocatePyramid(segMask, levels, size);
    segWritten.clear();
    segFramed.clear();

    createThreshold = static_cast<int32_t>(255 * options.SegmentationCreateThreshold);
    const double shift = options.ClassificationShiftMin;
    // The shift is a fraction of the diagonal, kept squared so that no root is needed: 320x240 has
    // a diagonal of 400, and 0.25 gives 10000, or 100 pixels squared.
    minShift2 = static_cast<int64_t>(static_cast<double>(size.x * size.x + size.y * size.y) *
                                     shift * shift);
    return true;
}

}  // namespace Simd::Motion
