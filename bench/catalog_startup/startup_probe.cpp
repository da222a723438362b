// Prints the CLOCK_MONOTONIC time in nanoseconds at which main was entered. Built three times:
// plain, with the built-in star table, and writing as much fresh memory before main as the
// table occupies, which shows what the table's pages alone cost on the machine at hand. The
// clock is read through the C++ library so that every probe loads it, as our programs do.
#include <chrono>
#include <cstdio>

#if defined(STARTUP_PROBE_WITH_TABLE) || defined(STARTUP_PROBE_TOUCH_MEMORY)
#include "catalog/bsc5_catalog_data.h"
#endif

namespace {

long long MonotonicNs() {
    const auto since_boot = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(since_boot).count();
}

#ifdef STARTUP_PROBE_TOUCH_MEMORY
volatile unsigned char fresh_memory[sizeof(CatalogStar) * kBsc5CatalogSize];

struct FreshMemoryWriter {
    FreshMemoryWriter() {
        for (std::size_t offset = 0; offset < sizeof fresh_memory; offset += 4096) {
            fresh_memory[offset] = 1;
        }
    }
} fresh_memory_writer;
#endif

}  // namespace

int main() {
    const long long main_ns = MonotonicNs();
#ifdef STARTUP_PROBE_WITH_TABLE
    // Using the table links it in; a wrong first star would mean it is not ready before main.
    if (kBsc5CatalogData[0].id != 2491) return 1;
#endif
    std::printf("%lld\n", main_ns);
    return 0;
}
