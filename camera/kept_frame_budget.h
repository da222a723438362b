// An offline scan hands back all its meteors at once, each with the frames it
// keeps for saving, so the frame images a scan keeps in memory are bounded:
// the budget counts each distinct image once, and the frames of a meteor that
// would pass it wait on disk instead (camera/kept_frame_spill.h).
#pragma once

#include <cstdint>
#include <unordered_set>

#include "detector/meteor.h"

// The default in-memory budget of one offline scan: 256 MiB of distinct
// frame images, about 130 grey 1920 x 1080 frames.
inline constexpr std::uint64_t kOfflineKeptFrameBytes = std::uint64_t{256} << 20;

class KeptFrameBudget {
  public:
    explicit KeptFrameBudget(std::uint64_t max_bytes) : max_bytes_(max_bytes) {}

    // Counts the meteor's images not counted before; false, counting
    // nothing, when they would pass the budget.
    bool Admit(const Simd::Motion::Meteor& meteor);
    // True when the frame's images are counted already (by an admitted
    // meteor that holds the same frame or the same camera frame).
    bool Holds(const Simd::Motion::twFrame& frame) const;

    std::uint64_t bytes() const { return bytes_; }
    std::uint64_t max_bytes() const { return max_bytes_; }

  private:
    std::uint64_t max_bytes_;
    std::uint64_t bytes_ = 0;
    std::unordered_set<const void*> counted_;
};
