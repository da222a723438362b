// The values the numbers of a camera configuration file may take: one table
// for the three places that handle them. The camera settings editor keeps a
// record inside it, the save refuses a value outside it, and the load takes
// every value inside it as it is. Beyond each edge of its range a value
// either still means what that edge means (a buffer time below 0 keeps the
// fewest frames, as 0 does; a frame rate below 0 is not set, as 0 is), and
// the load takes the edge, or means nothing a camera or station can have (a
// frame rate above 1000, a latitude beyond 90 degrees), and the load refuses
// it; so each edge has its own rule. Values are compared as doubles; a value
// is named as in the file's messages ("camera.fps").
//
// Threading: constants and pure functions.
#pragma once

#include <limits>
#include <string_view>

#include "config/cam_cfg.h"
#include "config/station_cfg.h"

// What the load does with a value beyond one edge of its range.
enum class BeyondRange {
    kRefuse,   // no camera or station can mean it: the file is refused
    kNearest,  // it means what that edge means: the edge is taken
};

struct CameraValueRange {
    std::string_view name;
    double lowest;
    double highest;
    BeyondRange below;  // for a value below `lowest`
    BeyondRange above;  // for a value above `highest`
};

// Frame rates up to this; 0 (or less) means the rate is not set and the
// camera paces its detection at 30 frames a second.
inline constexpr double kMaxCameraFps = 1000.0;
// A buffer time at or below one frame keeps the fewest frames; beyond an hour
// the frame buffer is long at its most.
inline constexpr double kMaxBufferTimeS = 3600.0;

inline constexpr CameraValueRange kCameraValueRanges[] = {
    {"camera.fps", 0.0, kMaxCameraFps, BeyondRange::kNearest, BeyondRange::kRefuse},
    // The editor shows 0 or less as 1.
    {"camera.objects_limit", 1.0, std::numeric_limits<std::int32_t>::max(), BeyondRange::kNearest,
     BeyondRange::kNearest},
    {"camera.buffer_time", 0.0, kMaxBufferTimeS, BeyondRange::kNearest, BeyondRange::kNearest},
    {"station.latitude", -kMaxStationLatitudeDeg, kMaxStationLatitudeDeg, BeyondRange::kRefuse,
     BeyondRange::kRefuse},
    {"station.longitude", -kMaxStationLongitudeDeg, kMaxStationLongitudeDeg, BeyondRange::kRefuse,
     BeyondRange::kRefuse},
    {"station.utc_offset", -kMaxStationUtcOffsetHours, kMaxStationUtcOffsetHours,
     BeyondRange::kRefuse, BeyondRange::kRefuse},
};

// The range of a value by its name; null when it has none of its own (its
// type's range is then all).
const CameraValueRange* FindCameraValueRange(std::string_view name);

// Whether `value` lies within `range`, edges included.
inline bool WithinCameraValueRange(const CameraValueRange& range, double value) {
    return value >= range.lowest && value <= range.highest;
}

// What the load does with `value`, beyond `range`: the rule of the edge it
// lies beyond. Not for a value within the range, nor one that is not a
// number.
inline BeyondRange BeyondRangeRule(const CameraValueRange& range, double value) {
    return value < range.lowest ? range.below : range.above;
}

// Every camera member that has a range brought to its nearest edge when
// outside it (not a number: its lowest), as the editor keeps its inputs.
void KeepCameraValuesInRange(CamCfg& camera);
