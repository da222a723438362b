// The station record, a header of its own: camera objects copy it and camera
// configuration files carry it without the rest of the configuration, which
// (config.h) includes it from here. A plain record.
#pragma once

#include <cstdint>
#include <string>

// What a station on Earth can have. Longitudes count east or west from
// Greenwich, either way round the globe; the UTC offsets of the world's time
// zones lie within 14 hours.
inline constexpr float kMaxStationLatitudeDeg = 90.0f;
inline constexpr float kMaxStationLongitudeDeg = 360.0f;
inline constexpr float kMaxStationUtcOffsetHours = 14.0f;

// The observing station: a row of the table "station", a copy in every
// camera and the "station" object of camera configuration files.
struct StationCfg {
    std::int32_t id = -1;  // -1: not stored yet
    std::string name = "MySite";
    float longitude = 110.0f;  // degrees, east positive
    float latitude = 23.0f;    // degrees, north positive
    float altitude = 20.0f;    // metres
    float utcoffset = 8.0f;    // hours
};
