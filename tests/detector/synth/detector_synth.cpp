/*
 * Builds the synthetic input for the detector tests and turns the results into text that can be
 * compared. Frames are plain grey images with rectangles painted on them; Feed draws one frame of
 * a stream and hands it to the detector, and RunStream does so for the whole stream and then
 * collects what the detector still holds. MakeRegion and AddTrack skip the images and put regions
 * and tracks straight into the detector's state. MeteorRecord writes meteors out with their
 * samples and pixel digests, so two runs agree when their strings do.
 */
#include "detector_synth.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <unordered_map>

namespace tw::synth {

std::shared_ptr<twFrame> BlankFrame(size_t width, size_t height, uint8_t background) {
    auto frame = std::make_shared<twFrame>(width, height, View::Gray8);
    FillRect(frame->gray, Rect(0, 0, static_cast<long>(width), static_cast<long>(height)),
             background);
    return frame;
}

// The rectangle is half-open and clipped to the view, so one that lies outside or is inside out
// paints nothing. One byte is written per pixel, which suits 8-bit grey views.
void FillRect(View& view, const Rect& rect, uint8_t value) {
    const long left = std::max(rect.left, 0L);
    const long top = std::max(rect.top, 0L);
    const long right = std::min(rect.right, static_cast<long>(view.width));
    const long bottom = std::min(rect.bottom, static_cast<long>(view.height));
    for (long y = top; y < bottom; ++y)
        for (long x = left; x < right; ++x) view.data[y * view.stride + x] = value;
}

Point CentreOf(const Rect& rect) {
    // The cast cuts towards zero, so half is added or taken off by sign and ties go away from
    // zero: edges 20 and 55 give 37.5 and then 38, and -37.5 gives -38.
    auto round = [](double v) { return static_cast<long>(v >= 0 ? v + 0.5 : v - 0.5); };
    return Point(round((rect.left + rect.right) * 0.5), round((rect.top + rect.bottom) * 0.5));
}

// The square is 2 * half wide with exclusive right and bottom edges, so CentreOf gives back
// exactly (x, y).
Rect Around(long x, long y, long half) {
    return Rect(x - half, y - half, x + half, y + half);
}

Detector::MovingRegionPtr MakeRegion(const Rect& rect, double time, int32_t bmax) {
    auto region = std::make_shared<Detector::MovingRegion>();
    region->rect = rect;
    region->time = time;
    region->centre = CentreOf(rect);
    region->label = 3;
    region->bmax = bmax;
    region->bcnt = static_cast<int32_t>((rect.right - rect.left) * (rect.bottom - rect.top));
    // The region counts as evenly bright and completely filled, so the sum is area times bmax and
    // the average equals the maximum.
    region->bsum = region->bcnt * bmax;
    region->bavg = bmax;
    const auto w = static_cast<size_t>(rect.right - rect.left);
    const auto h = static_cast<size_t>(rect.bottom - rect.top);
    region->image = std::make_shared<View>(w, h, View::Gray8);
    FillRect(*region->image, Rect(0, 0, static_cast<long>(w), static_cast<long>(h)), 255);
    return region;
}

// Needs at least one centre, since the first is read unchecked to create the object. The later
// ones go through AddMovingRegion with the detector's model size and options, so calibrate and set
// options beforehand.
Detector::ObjectPtr AddTrack(Detector& detector, const std::vector<Point>& centres, double start,
                             double interval, int32_t state) {
    auto object = std::make_shared<Detector::Object>(
        detector.tracking.nextObjectId++, MakeRegion(Around(centres[0].x, centres[0].y), start));
    for (size_t i = 1; i < centres.size(); ++i)
        object->AddMovingRegion(MakeRegion(Around(centres[i].x, centres[i].y),
                                           start + interval * static_cast<double>(i)),
                                detector.scene.model.size, detector.options);
    // The state is set after the regions are added, so the caller's value is the one that stands.
    object->state = state;
    detector.tracking.objects.push_back(object);
    return object;
}

// The dash lies along its main direction of motion, and equal steps count as horizontal. The far
// edge is the near edge plus the full size, so odd sizes keep their length: 9 around 50 spans 46
// to 55, where 50 + 9 / 2 would end at 54.
Rect MovingDash::BoundsIn(int frame) const {
    const long step = frame - first;
    const long cx = x0 + step * dx;
    const long cy = y0 + step * dy;
    const bool horizontal = std::abs(dx) >= std::abs(dy);
    const long w = horizontal ? length : thickness;
    const long h = horizontal ? thickness : length;
    return Rect(cx - w / 2, cy - h / 2, cx - w / 2 + w, cy - h / 2 + h);
}

void MovingDash::Draw(int frame, View& view) const {
    if (VisibleIn(frame)) FillRect(view, BoundsIn(frame), value);
}

// Each case is a name and a function that changes just the settings it is about, so the other
// options stay as the caller passed them in.
std::vector<OptionsCase> DifferenceOptionCases() {
    using Simd::Motion::Options;
    return {
        {"defaults", [](Options&) {}},
        {"accumulation after binarising",
         [](Options& o) {
             o.AccumFrames = 3;
             o.AccumBeforeBinarize = false;
         }},
        {"no accumulation, no hit counts",
         [](Options& o) {
             o.AccumFrames = 1;
             o.HitAccumIncrement = 0;
         }},
        {"adaptive block thresholds",
         [](Options& o) {
             o.AdaptiveThreshK = 1.5f;
             o.brightThreshold = 5;
         }},
        {"hits decay every frame",
         [](Options& o) {
             o.HitAccumIncrement = 40;
             o.HitAccumDecay = 9;
             o.HitAccumDecayInterval = 1;
         }},
        {"region of interest off", [](Options& o) { o.DifferenceRoiMaskEnable = false; }},
    };
}

namespace {

// FNV-1a 64 over an image's rows.
uint64_t PixelDigest(const View& image) {
    uint64_t digest = 14695981039346656037ULL;
    // Only real pixel bytes go into the digest. The padding up to the stride is left out, as its
    // content is not part of the image and could make equal images differ.
    const size_t row_bytes = image.width * image.PixelSize();
    for (size_t y = 0; y < image.height; ++y) {
        const uint8_t* row = image.data + y * image.stride;
        for (size_t x = 0; x < row_bytes; ++x) digest = (digest ^ row[x]) * 1099511628211ULL;
    }
    return digest;
}

}  // namespace

std::string MeteorRecord(const std::vector<MeteorPtr>& meteors, double base) {
    std::ostringstream text;
    // 17 significant digits tell any two different doubles apart, so even a difference in the last
    // bit shows in the text.
    text.precision(17);
    // Meteors share frames: each frame's pixels are summed once.
    std::unordered_map<const twFrame*, std::string> digests;
    for (const auto& m : meteors) {
        // Times are written relative to base, so runs that start at different clock times can be
        // compared.
        text << "meteor at " << m->eventTime - base << " for " << m->duration << " (" << m->beginX
             << "," << m->beginY << ")->(" << m->endX << "," << m->endY << ") box " << m->box.left
             << " " << m->box.top << " " << m->box.right << " " << m->box.bottom << " speed "
             << m->pixelSpeed << " " << m->speed << " length " << m->length << " monotonic "
             << m->monotonic << " compact " << m->bboxCompact << "\n";
        for (const auto& s : m->track) {
            text << "  sample " << s.time - base << " label " << s.label << " rect " << s.rect.left
                 << " " << s.rect.top << " " << s.rect.right << " " << s.rect.bottom << " centre "
                 << s.centre.x << " " << s.centre.y << " brightness " << s.bmax << " " << s.bavg
                 << " " << s.bsum << " " << s.bcnt << "\n";
        }
        text << "  frames";
        for (const auto& frame : m->frames) text << " " << frame->time - base;
        text << "\n  pixels";
        for (const auto& frame : m->frames) {
            // try_emplace leaves an entry that is already there alone, so the digest is worked out
            // on a frame's first appearance only. The address is a sound key because the meteors
            // keep their frames alive during the call.
            auto [known, added] = digests.try_emplace(frame.get());
            if (added) {
                // A stream of its own keeps std::hex, which stays in force once set, away from the
                // decimal numbers in text.
                std::ostringstream digest;
                digest << std::hex << PixelDigest(frame->gray);
                if (frame->color) digest << "/" << PixelDigest(*frame->color);
                known->second = digest.str();
            }
            text << " " << known->second;
        }
        text << "\n";
    }
    return text.str();
}

std::vector<MeteorPtr> Feed(Detector& detector, const Stream& stream, int frame) {
    auto image = BlankFrame(stream.width, stream.height, stream.background);
    if (stream.draw) stream.draw(frame, image->gray);
    return detector.NextFrame(image, stream.TimeOf(frame), nullptr, nullptr);
}

std::vector<MeteorPtr> RunStream(Detector& detector, const Stream& stream) {
    std::vector<MeteorPtr> meteors;
    for (int k = 0; k < stream.frames; ++k)
        for (auto& meteor : Feed(detector, stream, k)) meteors.push_back(std::move(meteor));
    // Meteors still open after the last frame come out only here, so they follow those that
    // NextFrame returned.
    for (auto& meteor : detector.FinishInternal(nullptr)) meteors.push_back(std::move(meteor));
    return meteors;
}

}  // namespace tw::synth
