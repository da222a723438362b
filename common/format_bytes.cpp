/*
 * Scales a byte count to binary units for printing.
 */
#include "format_bytes.h"

#include <fmt/format.h>

std::string FormatBytes(uint64_t bytes) {
    if (bytes < 1024) return fmt::format("{}B", bytes);
    static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes) / 1024.0;
    size_t unit = 0;
    // Stops at the last unit, so 5 PiB prints as 5120.0TiB.
    while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
        value /= 1024.0;
        ++unit;
    }
    return fmt::format("{:.1f}{}", value, kUnits[unit]);
}
