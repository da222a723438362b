// Calendar time in the process's time zone for the Unix times that name and
// stamp saved events (folder dates, file stems, watermark lines). Uses the
// reentrant conversion, so it is safe from any thread.
#pragma once

#include <ctime>

namespace tw {

// The local calendar time of `seconds` (Unix seconds) truncated toward zero
// to whole seconds. Throws std::runtime_error("time_t value out of range")
// for a time (or NaN) that the conversion cannot represent.
std::tm LocalTime(double seconds);

}  // namespace tw
