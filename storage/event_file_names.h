// The names of one saved event's files. Each is the event's stem (its
// picture's path without ".png") followed by one of these suffixes; the
// clip's name is the video exporter's and is kept in the row. The event
// output writes them and deleting an event removes them, both from this one
// list, so that nothing a save wrote is left behind by a deletion.
#pragma once

#include <array>

inline constexpr const char* kEventImageSuffix = ".png";     // stacked picture
inline constexpr const char* kEventRoiSuffix = ".roi.png";   // classifier crop
inline constexpr const char* kEventNetSuffix = ".net.png";   // classifier input
inline constexpr const char* kEventSidecarSuffix = ".json";  // sidecar

// Every suffix of the files a save writes beside the clip.
inline constexpr std::array<const char*, 4> kEventFileSuffixes = {
    kEventImageSuffix, kEventRoiSuffix, kEventNetSuffix, kEventSidecarSuffix};
