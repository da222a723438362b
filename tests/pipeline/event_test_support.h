// What the event-output tests share: the time zone pinned (Central European,
// so 1723489387 is 2024-08-12 21:03:07 local), synthetic meteors with a
// bright streak in their kept frames, and an event workplace (a data folder,
// a database, the mutexes, the published list and a context over them).
// The storage tables and last_id are process-wide: each workplace clears
// them when it starts.
#pragma once

#include <Simd/Simd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "detector/meteor.h"
#include "pipeline/event_output/event_notes.h"
#include "pipeline/event_output/event_records.h"
#include "storage/database.h"
#include "tests/support/temp_folder.h"

namespace pipeline_test {

using View = Simd::View<Simd::MiAllocator>;
using MeteorPtr = std::shared_ptr<Simd::Motion::Meteor>;

// 2024-08-12 21:03:07.25 in the pinned zone.
inline constexpr double kEventTime = 1723489387.25;

// Sets TZ for the whole test program; call before any local time is made.
void PinTimeZone();

struct MeteorShape {
    int camera_id = 3;
    double event_time = kEventTime;
    int width = 320;
    int height = 240;
    int frames = 6;
    bool colour = false;
    // The streak moves from (x0, y0) by (dx, dy) per frame.
    int x0 = 100;
    int y0 = 80;
    int dx = 12;
    int dy = 4;
};

// A meteor whose frames show a dark sky (grey 20) with a 9 x 3 streak of
// grey 230 moving across it; box, track, times and motion values match the
// streak. Colour frames carry the same picture in a BGR image beside the
// grey one.
MeteorPtr MakeMeteor(const MeteorShape& shape);

// A meteor with no frames at all.
MeteorPtr MakeFramelessMeteor(int camera_id, double event_time);

// A data folder, a database file in it, the mutexes and the published list,
// and a context that points at them (with the configuration `config`) and
// reports database failures through the shell's SetDbError.
class EventWorkplace {
  public:
    explicit EventWorkplace(bool with_database = true);

    std::string Data() const { return config.data; }
    // Where a start over this workplace looks for notes: the context's notes
    // folder and the folders its configuration saves events in.
    tw::EventNotePlaces NotePlaces() const;

    tw::test::TempFolder folder;
    Config config;
    std::unique_ptr<DataBase> database;
    std::mutex db_mtx;
    std::mutex live_mtx;
    std::mutex cfg_mtx;
    std::vector<MeteorPtr> latest;
    DetectContext ctx;
};

// Rows of the table "meteor", by id.
std::vector<Simd::Motion::Meteor> MeteorRows(DataBase& database);

// The notes of events being saved in `folder` ("event-<id>.json"), sorted;
// the folder's reserve and the notes set aside are not among them.
std::vector<std::string> NotesIn(const std::string& folder);

// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// The keys of the JSON object in `path`, in file order, joined by ",".
std::string KeysInFileOrder(const std::string& path);

// The pixel bytes of every row, without the padding after them.
std::vector<uint8_t> Rows(const View& image);

// Decodes a PNG file (format as stored); empty view on failure.
View LoadPng(const std::string& path);

}  // namespace pipeline_test
