// The JSON file beside every saved event's pictures: ids, camera, times,
// motion values, the event's files, the folder layout and the classifier's
// verdict, for the user and outside tools. The program itself reads it back
// only to renumber it (below) and at a start, where a sidecar under its final
// name says that the event's files are whole (it is the save's last file) and
// gives the clip and box the rows need when a stop came before the note with
// the rows (event_notes.h). Keys in ascending byte order at every level,
// indented by 4, one trailing newline. Event-consumer thread, and start-up
// before that thread exists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "detector/meteor.h"
#include "event_output_location.h"
#include "event_records.h"

// Writes "<stem>.json" whole (a temporary file renamed into place). A
// failure (a text that is not valid UTF-8, a file that cannot be written)
// is logged as "Write json failed: <reason>" and gives false; an earlier
// file of that name is then left as it was, and `error_number` (when given)
// holds the system's error number of a failed write (0 for the others).
bool WriteEventSidecar(const std::string& stem, const Simd::Motion::Meteor& meteor,
                       const ClassifyResult& result, const OutputPath& out, float det_conf,
                       int* error_number = nullptr);

// Rewrites "<stem>.json" for an event whose files took another id and now
// share `stem`: "event_id" becomes the meteor's id and "files" the paths of
// the new stem with the meteor's video; every other value stays as written.
// A failure (no sidecar, one that is not an object, a file that cannot be
// written) is logged as "Write json failed: <reason>" and gives false.
bool RenumberEventSidecar(const std::string& stem, const Simd::Motion::Meteor& meteor);

// What a start reads back from a sidecar.
struct EventSidecarFacts {
    std::int32_t event_id = -1;
    std::string image;           // "files" "image": the stacked picture
    std::string video;           // "files" "video": the clip, empty when none was written
    Simd::Rectangle<long> rect;  // the meteor's box
    double det_conf = 0;
};

// Reads "<stem>.json"; nullopt when it is missing, is not a sidecar or
// lacks one of these values.
std::optional<EventSidecarFacts> ReadEventSidecar(const std::string& stem);
