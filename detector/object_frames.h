// The frames an object keeps for its event, oldest first.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "meteor.h"

namespace tw::motion {

// Drops the oldest frames while more than `limit` are held. A negative limit
// keeps none (rather than never dropping or dropping from an empty list).
inline void DropOldestFrames(std::vector<std::shared_ptr<Simd::Motion::twFrame>>& frames,
                             int32_t limit) {
    const auto keep = static_cast<size_t>(std::max(limit, 0));
    if (frames.size() > keep)
        frames.erase(frames.begin(),
                     frames.begin() + static_cast<std::ptrdiff_t>(frames.size() - keep));
}

}  // namespace tw::motion
