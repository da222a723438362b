// Per-frame bookkeeping of a camera: the skip filter and the delivered-rate
// meter of its capture thread, and the pace of its detection thread. Each is
// used by one thread only. Times are seconds of the caller's clock.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

// Passes the first frame and then one in every skip + 1. The arithmetic is
// 64-bit, so the largest skip (4294967295) passes one frame in 2^32 instead of
// dividing by zero.
class SkipFilter {
  public:
    bool Pass(std::uint32_t skip) {
        if (skip == 0) return true;
        const std::uint64_t seen = count_++;
        return seen % (static_cast<std::uint64_t>(skip) + 1) == 0;
    }

  private:
    std::uint64_t count_ = 0;
};

// Measures the delivered frame rate over windows of 30 frames: the first
// frame opens a window, the thirtieth closes it with 29 intervals over the
// elapsed time, the next frame opens a new one.
class FrameRateMeter {
  public:
    static constexpr int kWindowFrames = 30;

    // Counts a frame that arrived at `now` (seconds); the rate when it closes
    // a window whose elapsed time is positive, else nothing.
    std::optional<float> AddFrame(double now) {
        if (count_ == 0) {
            start_ = now;
            count_ = 1;
            return std::nullopt;
        }
        if (++count_ < kWindowFrames) return std::nullopt;
        count_ = 0;
        const double elapsed = now - start_;
        if (!(elapsed > 0.0)) return std::nullopt;
        return static_cast<float>(kWindowFrames - 1) / static_cast<float>(elapsed);
    }

  private:
    int count_ = 0;
    double start_ = 0.0;
};

// The detection thread's pace: no faster than one frame per interval in the
// long run, on a fixed-rate schedule of slots. A frame taken while its slot
// is still ahead waits for it; frames that waited through a stall start at
// once until the schedule is caught up (at most `catch_up_s` behind the
// present), instead of one interval apart, which would keep the queue full
// for good and drop a frame at every later hiccup. The first frame starts
// the schedule, so a queue full at the start is still taken one interval
// apart.
//
// A frame's slot is also its time for the detector. A camera delivers its
// frames one interval apart, but they reach the thread with the jitter of
// the network, of decoding and of a busy machine, and then come out of the
// queue in bursts as the schedule catches up: timed as they are taken, a
// meteor's steps would seem to speed up and slow down, and the detector
// refuses a track of unsteady speed. Its slot keeps each frame one interval
// after the one before, as the frames of a file are, unless the thread fell
// more than `catch_up_s` behind.
class DetectionSchedule {
  public:
    struct Slot {
        double start_s;  // the frame's place on the schedule, at most taken_s
        double next_s;   // when the next frame's slot starts
    };

    // The slot of the frame taken at `taken_s`.
    Slot Next(double taken_s, double interval_s, double catch_up_s) {
        const double start = started_ ? std::max(next_s_, taken_s - catch_up_s) : taken_s;
        started_ = true;
        next_s_ = start + interval_s;
        return {std::min(start, taken_s), next_s_};
    }

  private:
    bool started_ = false;
    double next_s_ = 0.0;
};
