// The processor time the whole test process has used so far, over all its
// threads. A check that work stopped reads how much more was used after the
// stop: unlike the time on the clock, that does not grow when a busy
// machine makes the process wait for a core. Header only.
#pragma once

#include <time.h>

#include <chrono>

namespace tw::test {

inline std::chrono::nanoseconds ProcessCpuTime() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace tw::test
