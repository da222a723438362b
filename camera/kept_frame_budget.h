// An offline scan hands back all its meteors at once, each with the frames it
// keeps for saving, so the frames a scan may keep are bounded: once their
// distinct images would pass the budget, later meteors are returned without
// frames (their records stay complete).
#pragma once

#include <cstdint>
#include <unordered_set>

#include "detector/meteor.h"

// The default budget of one offline scan: 1 GiB of distinct frame images.
inline constexpr std::uint64_t kOfflineKeptFrameBytes = std::uint64_t{1} << 30;

class KeptFrameBudget {
  public:
    explicit KeptFrameBudget(std::uint64_t max_bytes) : max_bytes_(max_bytes) {}

    // Counts the meteor's images not counted before; false, counting
    // nothing, when they would pass the budget.
    bool Admit(const Simd::Motion::Meteor& meteor);

    std::uint64_t bytes() const { return bytes_; }

  private:
    std::uint64_t max_bytes_;
    std::uint64_t bytes_ = 0;
    std::unordered_set<const void*> counted_;
};
