// The names of one saved event's files. Each is the event's stem (its
// picture's path without ".png") followed by one of these suffixes; the
// clip's name is the video exporter's and is kept in the row. The event
// output writes them and deleting an event removes them, both from this one
// list, so that nothing a save wrote is left behind by a deletion. The
// start-up repair of an interrupted save touches only the files named here
// (event_notes.h), so that a note can never reach a file of the user's.
#pragma once

#include <array>

inline constexpr const char* kEventImageSuffix = ".png";     // stacked picture
inline constexpr const char* kEventRoiSuffix = ".roi.png";   // classifier crop
inline constexpr const char* kEventNetSuffix = ".net.png";   // classifier input
inline constexpr const char* kEventSidecarSuffix = ".json";  // sidecar

// Every suffix of the files a save writes beside the clip.
inline constexpr std::array<const char*, 4> kEventFileSuffixes = {
    kEventImageSuffix, kEventRoiSuffix, kEventNetSuffix, kEventSidecarSuffix};

// The clip as the shipped exporter names it (a plug-in that cannot include
// this header, so it spells it out once itself); a row keeps the name an
// exporter chose.
inline constexpr const char* kEventClipSuffix = ".mp4";

// The suffixes of the video containers an exporter writes a clip in (the
// shipped one's first). The start-up repair of an interrupted save treats a
// clip named by its rows as the event's own only under one of these.
inline constexpr std::array<const char*, 5> kEventClipSuffixes = {kEventClipSuffix, ".mkv", ".avi",
                                                                  ".mov", ".webm"};

// The astrometry report the recalibration writes beside a calibrated
// event's files, after its rows.
inline constexpr const char* kEventAstrometryImageSuffix = ".astrometry.png";
inline constexpr const char* kEventAstrometryReportSuffix = ".astrometry.json";

// Every suffix of a file that an event may have under its stem: the save's
// files, the clip as the shipped exporter names it and the astrometry
// report. Writers make each under a temporary name first, the final name
// followed by ".tmp." and one or two numbers.
inline constexpr std::array<const char*, 7> kEventOwnSuffixes = {
    kEventImageSuffix,           kEventRoiSuffix,  kEventNetSuffix,
    kEventSidecarSuffix,         kEventClipSuffix, kEventAstrometryImageSuffix,
    kEventAstrometryReportSuffix};
