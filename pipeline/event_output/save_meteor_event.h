// Saving one kept event: the meteor's final id, its row in "meteor" (with a
// PNG thumbnail) and in "meteorExtra", the stacked picture with the optional
// watermark line, the classifier's crop and input pictures, the clip and the
// sidecar. Every file shares one stem: the event folder plus
// "<local YYYYmmdd_HHMMSS>_<safe camera name>_<id>". Event-consumer thread
// only; each database call is made under the context's db_mtx, never while
// a file is written.
#pragma once

#include <Simd/Simd.h>

#include <string>

#include "detector/meteor.h"
#include "event_output_location.h"
#include "event_records.h"

// Saves the event and gives the meteor its final id (the database's when it
// assigned one, else the next tentative id from last_id), picture, video and
// thumbnail; draws the watermark onto `stack` when the configuration asks
// for it. Database failures are reported through the context's
// report_database_error (logged when it has none), the files are still
// written and `ok` is false; the other failures of a step are logged and the
// save goes on. A time without a local date, a failed
// clip watermark and mutex errors leave as exceptions; files already
// written then stay.
SaveMeteorEventResult SaveMeteorEvent(Simd::Motion::Meteor& meteor, const DetectContext& ctx,
                                      Simd::View<Simd::MiAllocator>& stack,
                                      const ClassifyResult& result, const OutputPath& out);

// The stem of an event's files: `event_dir` joined with the local time of
// `event_time` as "%Y%m%d_%H%M%S", the safe camera name and the id, joined
// by "_". Throws std::runtime_error for a time without a local date.
std::string EventStem(const OutputPath& out, double event_time, std::int32_t id);
