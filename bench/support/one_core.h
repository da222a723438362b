// Benchmarks that report a figure "on one core" pin themselves first: every
// thread started afterwards (an encoder's or a solver's too) inherits the
// mask, so the work cannot spread over the machine's other cores.
#pragma once

#include <sched.h>

namespace bench_support {

// Restricts this thread, and so every thread it starts from now on, to the
// first core the process may use; false when the mask cannot be read or set.
inline bool PinToOneCore() {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        return sched_setaffinity(0, sizeof one, &one) == 0;
    }
    return false;
}

}  // namespace bench_support
