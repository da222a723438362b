// Prints two CLOCK_MONOTONIC times in nanoseconds: when its first static initialiser ran, and
// when main was entered. Built twice, with and without the built-in star table. The clock is
// read through the C++ library so that both probes load it, as every program of ours does.
#include <chrono>
#include <cstdio>

#ifdef STARTUP_PROBE_WITH_TABLE
#include "bsc5_catalog_data.h"
#endif

namespace {

long long MonotonicNs() {
    const auto since_boot = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(since_boot).count();
}

// Its priority puts it before every initialiser of default priority, the table's among them.
struct EarlyStamp {
    long long ns = MonotonicNs();
};
__attribute__((init_priority(101))) EarlyStamp early_stamp;

}  // namespace

int main() {
    const long long main_ns = MonotonicNs();
#ifdef STARTUP_PROBE_WITH_TABLE
    // Using the table links it in; a wrong first star would mean it is not ready before main.
    if (kBsc5CatalogData[0].id != 2491) return 1;
#endif
    std::printf("%lld %lld\n", early_stamp.ns, main_ns);
    return 0;
}
