// Per-frame bookkeeping of a camera's capture thread: the skip filter and the
// delivered-rate meter. Each is used by one thread only.
#pragma once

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
