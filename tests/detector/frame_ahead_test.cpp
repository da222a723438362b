// The detector driven with its difference a few frames ahead on a helper
// thread against the same detector driven alone: the same meteors, tracks
// and kept frames, in the same order, over noisy skies with several
// meteors, under every road of the difference.
#include "detector/frame_ahead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "tests/detector/synth/detector_synth.h"

namespace {

using namespace tw::synth;
using Simd::Motion::FrameAheadDetector;
using Simd::Motion::Model;
using Simd::Motion::Options;
constexpr size_t kWidth = 320;
constexpr size_t kHeight = 240;
constexpr double kInterval = 0.04;
// Frames in flight at most: from the least to more than the scan uses.
constexpr size_t kDepths[] = {2, 3, 5};

// A noisy sky that crosses the threshold here and there, a patch that
// flickers every other frame (it runs the hit counts up), and five dashes
// of different place, direction and speed, one leaving the picture.
std::shared_ptr<twFrame> NoisySky(int frame, size_t width = kWidth, size_t height = kHeight) {
    auto image = BlankFrame(width, height, 0);
    View& view = image->gray;
    // A plain congruential generator: the frames are made again for every run.
    uint32_t noise = static_cast<uint32_t>(frame) * 977u + 17u;
    for (size_t y = 0; y < view.height; ++y) {
        // The bottom rows are noisier than the rest: many small regions.
        const uint32_t range = y + 24 >= view.height ? 41 : 15;
        for (size_t x = 0; x < view.width; ++x) {
            noise = noise * 1664525u + 1013904223u;
            view.Row(y)[x] = static_cast<uint8_t>((noise >> 16) % range);
        }
    }
    if (frame % 2) FillRect(view, Rect(250, 180, 270, 200), 200);
    const MovingDash dashes[] = {
        {.first = 3, .last = 12, .x0 = 30, .y0 = 40, .dx = 10, .dy = 0},
        {.first = 18, .last = 27, .x0 = 290, .y0 = 120, .dx = -10, .dy = 0},
        {.first = 33, .last = 42, .x0 = 40, .y0 = 150, .dx = 10, .dy = -1},
        {.first = 48, .last = 57, .x0 = 200, .y0 = 20, .dx = 2, .dy = 10},
        {.first = 62, .last = 75, .x0 = 250, .y0 = 170, .dx = 13, .dy = 0},
    };
    for (const MovingDash& dash : dashes) dash.Draw(frame, view);
    return image;
}

void Append(std::vector<MeteorPtr>&& from, std::vector<MeteorPtr>& to) {
    for (auto& meteor : from) to.push_back(std::move(meteor));
}

// A detector as the back-end sets one up: a mask that leaves out a corner.
void Prepare(Detector& detector, const Options& options) {
    View mask(kWidth, kHeight, View::Gray8);
    FillRect(mask, Rect(0, 0, kWidth, kHeight), 255);
    FillRect(mask, Rect(0, 0, 30, 20), 0);
    detector.roiModel = Model(Simd::Point<double>(0.005, 0.005), mask);
    detector.SetOptions(options);
}

// The meteors of `frames` frames of the noisy sky, then the finish; a frame
// of another size in the middle when `resize_at` is not negative.
template <class Step, class Finish>
std::vector<MeteorPtr> RunSky(Step step, Finish finish, int frames, int resize_at = -1) {
    std::vector<MeteorPtr> meteors;
    for (int k = 0; k < frames; ++k) {
        auto frame = k == resize_at ? NoisySky(k, kWidth / 2, kHeight / 2) : NoisySky(k);
        Append(step(frame, 1.7e9 + k * kInterval), meteors);
    }
    Append(finish(), meteors);
    return meteors;
}

// RunSky with the detector alone.
std::vector<MeteorPtr> RunSkyAlone(Detector& detector, int frames, int resize_at = -1) {
    return RunSky(
        [&](auto& frame, double time) { return detector.NextFrame(frame, time, nullptr, nullptr); },
        [&] { return detector.FinishInternal(nullptr); }, frames, resize_at);
}

// RunSky with the detector's difference ahead, `depth` frames in flight.
std::vector<MeteorPtr> RunSkyAhead(Detector& detector, size_t depth, int frames,
                                   int resize_at = -1) {
    FrameAheadDetector ahead(detector, depth);
    return RunSky([&](auto& frame, double time) { return ahead.NextFrame(frame, time); },
                  [&] {
                      auto meteors = ahead.Drain();
                      Append(detector.FinishInternal(nullptr), meteors);
                      return meteors;
                  },
                  frames, resize_at);
}

TEST(FrameAhead, GivesTheSerialDetectorsMeteorsTracksAndKeptFrames) {
    std::vector<OptionsCase> cases = DifferenceOptionCases();
    cases.push_back({"strict connectivity (tracking reads the difference)",
                     [](Options& o) { o.StrictConnectivity = true; }});
    cases.push_back({"pending stage off", [](Options& o) {
                         o.DurationLimit = std::numeric_limits<double>::infinity();
                     }});
    constexpr int kFrames = 90;
    for (const OptionsCase& c : cases) {
        Options options;
        // Meteors leave the pending stage a second after their chain ends,
        // long before its caps fill with the frames of this busy sky.
        options.DurationLimit = 1.0;
        c.set(options);
        Detector serial;
        Prepare(serial, options);
        const auto expected = RunSkyAlone(serial, kFrames);
        // Every case sees meteors, some of them made with noise.
        EXPECT_GE(expected.size(), 2u) << c.name;
        for (const size_t depth : kDepths) {
            Detector detector;
            Prepare(detector, options);
            const auto found = RunSkyAhead(detector, depth, kFrames);
            EXPECT_EQ(MeteorRecord(found), MeteorRecord(expected)) << c.name << ", depth " << depth;
            EXPECT_EQ(detector.regionCapHits, serial.regionCapHits)
                << c.name << ", depth " << depth;
        }
    }
}

// A caller that moves its own state on with each frame's time (the scan's
// window of finished meteors) takes every frame, in order, with what the
// detector alone returned for it; a frame of another size included.
TEST(FrameAhead, HandsEveryFrameOverWithItsTimeAndTheSerialDetectorsMeteors) {
    constexpr int kFrames = 150;
    constexpr int kResizeAt = 130;
    using Frames = std::vector<std::pair<double, std::string>>;
    Options options;
    options.DurationLimit = 1.0;
    Frames expected;
    Detector serial;
    Prepare(serial, options);
    for (int k = 0; k < kFrames; ++k) {
        auto frame = k == kResizeAt ? NoisySky(k, kWidth / 2, kHeight / 2) : NoisySky(k);
        const double time = 1.7e9 + k * kInterval;
        expected.emplace_back(time, MeteorRecord(serial.NextFrame(frame, time, nullptr, nullptr)));
    }
    // Meteors come out at a few of the frames.
    ASSERT_GE(std::count_if(expected.begin(), expected.end(),
                            [](const auto& frame) { return !frame.second.empty(); }),
              2);
    for (const size_t depth : kDepths) {
        Frames found;
        Detector detector;
        Prepare(detector, options);
        FrameAheadDetector ahead(detector, depth, [&](double time, std::vector<MeteorPtr> meteors) {
            found.emplace_back(time, MeteorRecord(meteors));
        });
        for (int k = 0; k < kFrames; ++k) {
            auto frame = k == kResizeAt ? NoisySky(k, kWidth / 2, kHeight / 2) : NoisySky(k);
            EXPECT_TRUE(ahead.NextFrame(frame, 1.7e9 + k * kInterval).empty());
            EXPECT_LE(k + 1 - found.size(), depth) << "depth " << depth;
        }
        EXPECT_TRUE(ahead.Drain().empty());
        EXPECT_EQ(found, expected) << "depth " << depth;
    }
}

TEST(FrameAhead, AFrameOfAnotherSizeRecalibratesWithNothingInFlight) {
    constexpr int kFrames = 40;
    constexpr int kResizeAt = 15;
    Detector serial;
    Prepare(serial, Options());
    const auto expected = RunSkyAlone(serial, kFrames, kResizeAt);
    for (const size_t depth : kDepths) {
        Detector detector;
        Prepare(detector, Options());
        const auto found = RunSkyAhead(detector, depth, kFrames, kResizeAt);
        EXPECT_EQ(MeteorRecord(found), MeteorRecord(expected)) << "depth " << depth;
        EXPECT_EQ(detector.scene.model.frameSize.x, static_cast<long>(kWidth)) << "depth " << depth;
    }
}

// A cancelled scan drops the frames in flight and clears the detector; what
// follows must go on exactly as after a Clear of the detector driven alone.
TEST(FrameAhead, AfterDiscardAndClearGoesOnAsTheSerialDetectorAfterClear) {
    constexpr int kFrames = 80;
    constexpr int kClearAt = 25;
    Detector serial;
    Prepare(serial, Options());
    std::vector<MeteorPtr> expected;
    for (int k = 0; k < kFrames; ++k) {
        if (k == kClearAt) {
            expected.clear();
            serial.Clear();
        }
        auto frame = NoisySky(k);
        Append(serial.NextFrame(frame, 1.7e9 + k * kInterval, nullptr, nullptr), expected);
    }
    Append(serial.FinishInternal(nullptr), expected);
    ASSERT_FALSE(expected.empty());

    for (const size_t depth : kDepths) {
        Detector detector;
        Prepare(detector, Options());
        FrameAheadDetector ahead(detector, depth);
        std::vector<MeteorPtr> found;
        for (int k = 0; k < kFrames; ++k) {
            if (k == kClearAt) {
                ahead.Discard();
                EXPECT_EQ(ahead.InFlight(), 0u) << "depth " << depth;
                found.clear();
                detector.Clear();
            }
            Append(ahead.NextFrame(NoisySky(k), 1.7e9 + k * kInterval), found);
        }
        Append(ahead.Drain(), found);
        Append(detector.FinishInternal(nullptr), found);
        EXPECT_EQ(MeteorRecord(found), MeteorRecord(expected)) << "depth " << depth;
    }
}

TEST(FrameAhead, HoldsNoMoreFramesThanItsDepth) {
    Detector detector;
    Prepare(detector, Options());
    FrameAheadDetector ahead(detector, 3);
    for (int k = 0; k < 30; ++k) {
        ahead.NextFrame(NoisySky(k), 1.7e9 + k * kInterval);
        EXPECT_LE(ahead.InFlight(), 3u);
    }
    ahead.Drain();
    EXPECT_EQ(ahead.InFlight(), 0u);
}

}  // namespace
