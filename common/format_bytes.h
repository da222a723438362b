// Byte counts as the memory log lines write them.
#pragma once

#include <cstdint>
#include <string>

// Below 1024 the number and "B" (512B); otherwise divided by 1024 until below
// 1024 or up to TiB, with one decimal and the unit: 1.5KiB, 3.0MiB.
std::string FormatBytes(uint64_t bytes);
