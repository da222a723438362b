// Memory caps of the pending stage: pending meteors keep their frames alive,
// full grey images and perhaps colour copies, so what may wait is bounded
// whatever the settings.
#pragma once

#include <algorithm>
#include <cstdint>

#include "meteor.h"

namespace tw::motion {

struct PendingCaps {
    uint64_t chains;     // chains with a pending group
    uint64_t meteors;    // pending meteors in all groups
    uint64_t frameRefs;  // distinct frames the pending meteors keep
};

inline PendingCaps PendingCapsOf(const Simd::Motion::Options& options) {
    const int64_t objects = options.objectsLimit;
    const int64_t frames = options.FrameBufferCount;
    return {static_cast<uint64_t>(std::clamp<int64_t>(objects, 1, 32)),
            static_cast<uint64_t>(objects < 9 ? 16 : std::min<int64_t>(2 * objects, 64)),
            static_cast<uint64_t>(frames < 17 ? 64 : std::min<int64_t>(4 * frames, 240))};
}

}  // namespace tw::motion
