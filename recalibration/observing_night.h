// Whether it is astronomically dark at the station, and which observing night
// a moment belongs to. Pure: no state, no lock, no log; safe on any thread.
// Times are Unix seconds (UTC); the station's angles are degrees (longitude
// east positive) and its offset hours from UTC. A night is named by the
// station-local date of the latest astronomical dusk (sun at -18 degrees) at
// or before the moment, so a night keeps its evening's date past midnight.
#pragma once

#include <string>

#include "config/station_cfg.h"

struct ObservingNight {
    bool night = false;     // sun at or below -18 degrees
    std::string night_key;  // "YYYY-MM-DD"; empty by day and for a year past 9999
};

// Never throws: a non-finite, non-positive or out-of-range time, or a station
// with an out-of-range latitude (|lat| > 90), longitude (|lon| > 180),
// non-finite altitude or an offset of 24 hours or more, gives the default
// result. Costs one sun elevation and, at night, 373 dusk computations.
ObservingNight ClassifyObservingNight(double unix_seconds, const StationCfg& station);
