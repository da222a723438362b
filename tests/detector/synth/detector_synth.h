// Synthetic frame streams for the detector tests: grey frames with bars and
// blobs drawn on a flat background, fed to a detector with their times.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "detector/detector.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

namespace tw::synth {

using Simd::Motion::Detector;
using Simd::Motion::Meteor;
using Simd::Motion::twFrame;
using View = Simd::View<Simd::MiAllocator>;
using Rect = Simd::Rectangle<long>;
using Point = Simd::Point<long>;
using MeteorPtr = std::shared_ptr<Meteor>;

// A grey frame of the given size filled with `background`.
std::shared_ptr<twFrame> BlankFrame(size_t width, size_t height, uint8_t background);

// Sets the pixels of `rect` (clipped to the image) to `value`.
void FillRect(View& view, const Rect& rect, uint8_t value);

// Rectangle centre rounded half away from zero, as the detector computes it.
Point CentreOf(const Rect& rect);

// A square of side 2 * half centred on (x, y).
Rect Around(long x, long y, long half = 5);

// A moving region over `rect` at `time`, its difference image all on.
Detector::MovingRegionPtr MakeRegion(const Rect& rect, double time, int32_t bmax = 200);

// Appends to the detector's objects one with a region (a square around each
// centre) every `interval` seconds from `start`, in the given state.
Detector::ObjectPtr AddTrack(Detector& detector, const std::vector<Point>& centres, double start,
                             double interval = 0.04, int32_t state = Detector::Object::Moving);

// A bright bar that moves along an axis: shown in frames `first`..`last`, its
// centre starts at (x0, y0) and moves by (dx, dy) per frame. It lies along its
// direction of motion: `length` along it, `thickness` across.
struct MovingDash {
    int first = 5;
    int last = 14;
    long x0 = 400;
    long y0 = 360;
    long dx = 12;
    long dy = 0;
    long length = 20;
    long thickness = 3;
    uint8_t value = 230;

    bool VisibleIn(int frame) const { return frame >= first && frame <= last; }
    Rect BoundsIn(int frame) const;
    void Draw(int frame, View& view) const;
};

// A stream of frames: frame k has the time start + k * interval and shows
// whatever `draw` paints over the background.
struct Stream {
    size_t width = 1280;
    size_t height = 720;
    uint8_t background = 10;
    double start = 1.7e9;
    double interval = 0.04;
    int frames = 60;
    std::function<void(int frame, View& view)> draw;

    double TimeOf(int frame) const { return start + frame * interval; }
};

// Settings that take the difference down each of its roads: accumulation
// before and after binarising or none, adaptive block thresholds, hit counts
// that decay every frame, the region of interest ignored.
struct OptionsCase {
    const char* name;
    std::function<void(Simd::Motion::Options&)> set;
};
std::vector<OptionsCase> DifferenceOptionCases();

// Everything the detector decided about each meteor (times counted from
// `base`), its track sample by sample, the times of the frames it keeps and
// a digest of their pixels: two records are equal when two runs found the
// same. Frames whose pixels wait on disk must be read back first.
std::string MeteorRecord(const std::vector<MeteorPtr>& meteors, double base = 0);

// Feeds every frame of the stream, then finishes: all meteors in the order the
// detector returned them.
std::vector<MeteorPtr> RunStream(Detector& detector, const Stream& stream);

// Feeds one frame of the stream; the meteors of that step.
std::vector<MeteorPtr> Feed(Detector& detector, const Stream& stream, int frame);

using tw::test::LogCapture;
using tw::test::TempFolder;

}  // namespace tw::synth
