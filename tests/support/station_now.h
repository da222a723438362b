// Stations on the equator where it is midday or midnight by the sun at the
// moment of the call, for tests of a live camera's daylight test, which reads
// the real clock. About six hours lie between either moment and the nearest
// civil dawn or dusk, so a test has hours to run before the answer changes.
#pragma once

#include <cmath>
#include <ctime>

#include "config/station_cfg.h"

namespace tw::test {

// The equator station whose local solar time is `solar_hour` at `now`; its
// UTC offset is its longitude's.
inline StationCfg EquatorStationAt(double solar_hour, std::time_t now) {
    const double utc_hour = std::fmod(static_cast<double>(now), 86400.0) / 3600.0;
    double longitude = std::fmod((solar_hour - utc_hour) * 15.0, 360.0);
    if (longitude > 180.0) longitude -= 360.0;
    if (longitude < -180.0) longitude += 360.0;
    StationCfg station;
    station.name = solar_hour == 12.0 ? "Noonside" : "Nightside";
    station.latitude = 0.0f;
    station.longitude = static_cast<float>(longitude);
    station.utcoffset = static_cast<float>(std::round(longitude / 15.0));
    return station;
}

inline StationCfg StationAtMiddayNow() {
    return EquatorStationAt(12.0, std::time(nullptr));
}

inline StationCfg StationAtMidnightNow() {
    return EquatorStationAt(0.0, std::time(nullptr));
}

}  // namespace tw::test
