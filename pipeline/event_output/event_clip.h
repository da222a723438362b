// The short video of one saved event: the frames the meteor kept, in their
// order, each with the watermark line of its own capture time, encoded by
// the video-exporter plug-in under the event's stem. Frames go to the
// exporter straight from the detector frames unless a watermark or a
// grey-to-colour conversion needs a copy; copies use two working images kept
// for the whole clip. Event-consumer thread only (the exporter has no lock).
#pragma once

#include <Simd/Simd.h>

#include <string>

#include "event_output_location.h"
#include "event_records.h"

// Writes the clip and stores the path the exporter reports in meteor.video.
// Needs a configured exporter in the context, kept frames and a stack with
// pixels (whose size is the clip's; frames of another size are left out);
// without them nothing happens. The clip is colour when any frame has a
// colour image of the stack's size (grey frames are then converted); every
// frame carries the meteor's event time. True when a clip was written (a
// non-empty path). An exporter failure is logged and aborts the clip, with
// the exporter's words in `error` (when given; empty for a clip not tried);
// an exception (a watermark time without a local date, memory) also aborts
// it and leaves the function.
bool WriteEventClip(Simd::Motion::Meteor& meteor, const DetectContext& ctx,
                    const Simd::View<Simd::MiAllocator>& stack, const std::string& stem,
                    const OutputPath& out, std::string* error = nullptr);
