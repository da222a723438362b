// How long a test lets a stop take to end a running plate solve. The solver
// sees a stop within milliseconds (bench/autosolve reports the latency); the
// bound only has to tell a stop that reached the work from one that did not,
// which would leave the search running for many seconds, with room for a
// loaded two-core machine running the suite in parallel. Header only.
#pragma once

#include <chrono>

namespace tw::test {

inline constexpr std::chrono::milliseconds kSolveStopBound{3000};

}  // namespace tw::test
