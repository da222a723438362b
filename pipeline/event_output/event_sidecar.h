// The JSON file beside every saved event's pictures: ids, camera, times,
// motion values, the event's files, the folder layout and the classifier's
// verdict, for the user and outside tools (nothing in the program reads it
// back). Keys in ascending byte order at every level, indented by 4, one
// trailing newline. Event-consumer thread only.
#pragma once

#include <string>

#include "detector/meteor.h"
#include "event_output_location.h"
#include "event_records.h"

// Writes "<stem>.json" whole (a temporary file renamed into place). A
// failure (a text that is not valid UTF-8, a file that cannot be written)
// is logged as "Write json failed: <reason>" and gives false; an earlier
// file of that name is then left as it was.
bool WriteEventSidecar(const std::string& stem, const Simd::Motion::Meteor& meteor,
                       const ClassifyResult& result, const OutputPath& out, float det_conf);
