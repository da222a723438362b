// What shower association made of a meteor: the value of the meteor record's
// showerState, stored as is in the meteor table. The shower statistics and
// the radiant plot sort meteors into the same three groups, where a state of
// 1 without a shower code counts as unknown.
#pragma once

#include <cstdint>

namespace tw {

enum ShowerState : std::int32_t {
    ShowerStateUnknown = -1,  // not computed (no usable calibration); the "Unknown" group
    ShowerStateSporadic = 0,  // fits no shower of the table; code "SPO"
    ShowerStateShower = 1,    // fits the shower named by showerIauNo and showerCode
};

}  // namespace tw
