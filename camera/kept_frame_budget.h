// The frame images a file scan keeps with its meteors in memory, bounded:
// the budget counts each distinct image once (a frame, or the camera frame
// it comes from, and its colour image), for as long as something still holds
// it. Once the event consumer has saved a meteor and let go of its frames,
// they count no more, so the budget follows what waits for saving. The
// frames of a meteor that would pass it wait on disk instead
// (camera/kept_frame_spill.h). Used by the scanning thread alone; sizes are
// bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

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
    // Counts the meteor's images in memory (frames on disk have none) not
    // counted before, whatever the budget says.
    void Force(const Simd::Motion::Meteor& meteor);
    // True when the frame's images are counted already (by an admitted
    // meteor that holds the same frame or the same camera frame).
    bool Holds(const Simd::Motion::twFrame& frame) const;

    // The images still held, as of the last Admit or Force.
    std::uint64_t bytes() const { return bytes_; }
    std::uint64_t max_bytes() const { return max_bytes_; }

  private:
    struct Counted {
        std::weak_ptr<const void> holder;  // gone: the image is freed
        std::uint64_t bytes = 0;
    };

    // The meteor's images not counted yet; false when they would pass the
    // budget and `force` is off.
    bool Count(const Simd::Motion::Meteor& meteor, bool force);
    // Lets go of the images nothing holds any more.
    void Sweep();

    std::uint64_t max_bytes_;
    std::uint64_t bytes_ = 0;
    std::unordered_map<const void*, Counted> counted_;
};
