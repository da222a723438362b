/*
 * Builds the inputs of the event-output tests and reads back what was saved. A synthetic meteor
 * gets its box, track, times and speeds from the same shape that paints its frames, so tests can
 * work out expected values by hand. A workplace resets the process-wide state, then points its
 * context at its own members, so two workplaces cannot be used independently at the same time. The
 * readers give back empty results for missing files or folders, which lets a test compare content
 * without checking for existence first.
 */
#include "event_test_support.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "app/database_error.h"
#include "app/shell_globals.h"
#include "pipeline/event_output/event_output_location.h"

namespace pipeline_test {

// The rule is spelled out in the POSIX form, one hour ahead of UTC and two in summer, so the
// result does not depend on the machine's own zone. tzset makes the C library take up the new
// value.
void PinTimeZone() {
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
}

namespace {

constexpr uint8_t kSky = 20;
constexpr uint8_t kStreak = 230;
// Half sizes around the centre pixel: 2 * 4 + 1 = 9 wide and 2 * 1 + 1 = 3 high.
constexpr int kStreakHalfLength = 4;
constexpr int kStreakHalfWidth = 1;

// Sets every channel of the streak's pixels to the same grey. Pixels outside the image are
// skipped: with cx = 2 the columns -2 to 6 are asked for and 0 to 6 are painted.
void Paint(View& image, int cx, int cy, size_t channels) {
    for (int y = cy - kStreakHalfWidth; y <= cy + kStreakHalfWidth; ++y)
        for (int x = cx - kStreakHalfLength; x <= cx + kStreakHalfLength; ++x)
            if (x >= 0 && y >= 0 && x < static_cast<int>(image.width) &&
                y < static_cast<int>(image.height))
                for (size_t c = 0; c < channels; ++c)
                    image.Row(static_cast<size_t>(y))[static_cast<size_t>(x) * channels + c] =
                        kStreak;
}

}  // namespace

// Needs at least one frame, and steps of zero or more: the box takes its left and top from the
// first frame and its right and bottom from the last.
MeteorPtr MakeMeteor(const MeteorShape& shape) {
    auto meteor = std::make_shared<Simd::Motion::Meteor>();
    meteor->camid = shape.camera_id;
    meteor->eventTime = shape.event_time;
    meteor->fps = 25.0f;
    // Frames are 1/25 s apart, so n frames span n - 1 intervals: six frames last 0.2 s.
    meteor->duration = (shape.frames - 1) / 25.0;
    // Right and bottom lie one past the last painted pixel, hence the + 1.
    meteor->box =
        Simd::Rectangle<long>(shape.x0 - kStreakHalfLength, shape.y0 - kStreakHalfWidth,
                              shape.x0 + (shape.frames - 1) * shape.dx + kStreakHalfLength + 1,
                              shape.y0 + (shape.frames - 1) * shape.dy + kStreakHalfWidth + 1);
    meteor->beginX = shape.x0;
    meteor->beginY = shape.y0;
    meteor->endX = shape.x0 + (shape.frames - 1) * shape.dx;
    meteor->endY = shape.y0 + (shape.frames - 1) * shape.dy;
    meteor->length = std::hypot(meteor->endX - meteor->beginX, meteor->endY - meteor->beginY);
    // A single frame has no duration, and the guard keeps the division by zero out. The default
    // shape gives hypot(60, 20) / 0.2, about 316 pixels per second.
    meteor->pixelSpeed = meteor->duration > 0 ? meteor->length / meteor->duration : 0;
    meteor->speed = meteor->pixelSpeed;
    for (int i = 0; i < shape.frames; ++i) {
        const int cx = shape.x0 + i * shape.dx;
        const int cy = shape.y0 + i * shape.dy;
        auto frame =
            std::make_shared<Simd::Motion::twFrame>(shape.width, shape.height, View::Gray8);
        SimdFill(frame->gray.data, frame->gray.stride, frame->gray.width, frame->gray.height, 1,
                 kSky);
        Paint(frame->gray, cx, cy, 1);
        if (shape.colour) {
            frame->color =
                std::make_shared<View>(frame->gray.width, frame->gray.height, View::Bgr24);
            // Converted after the streak is painted; done earlier, the colour image would show
            // only sky.
            SimdGrayToBgr(frame->gray.data, frame->gray.width, frame->gray.height,
                          frame->gray.stride, frame->color->data, frame->color->stride);
        }
        frame->time = shape.event_time + i / 25.0;
        meteor->frames.push_back(frame);

        Simd::Motion::TPoint sample;
        sample.centre = Simd::Point<long>(cx, cy);
        sample.time = frame->time;
        sample.rect = Simd::Rectangle<long>(cx - kStreakHalfLength, cy - kStreakHalfWidth,
                                            cx + kStreakHalfLength + 1, cy + kStreakHalfWidth + 1);
        meteor->track.push_back(sample);
    }
    return meteor;
}

MeteorPtr MakeFramelessMeteor(int camera_id, double event_time) {
    auto meteor = std::make_shared<Simd::Motion::Meteor>();
    meteor->camid = camera_id;
    meteor->eventTime = event_time;
    meteor->box = Simd::Rectangle<long>(10, 10, 20, 20);
    return meteor;
}

// The zone is pinned before anything else, so that no local time is made in the machine's zone.
EventWorkplace::EventWorkplace(bool with_database) {
    PinTimeZone();
    config.data = folder.File("data");
    if (with_database) database = std::make_unique<DataBase>(folder.File("tw.db"));
    {
        // The tables are shared by the whole process and are changed only under their mutex.
        std::lock_guard lock(storage_mtx);
        live_storage.clear();
        filedet_storage.clear();
    }
    last_id = 0;
    // Null when the workplace was asked for without a database.
    ctx.db = database.get();
    ctx.cfg = &config;
    ctx.db_mtx = &db_mtx;
    ctx.live_mtx = &live_mtx;
    ctx.cfg_mtx = &cfg_mtx;
    ctx.latest_meteors = &latest;
    // As the shell's consumer thread does: a failed call reaches db_last_error.
    ctx.report_database_error = SetDbError;
    ctx.event_notes_dir = folder.File("saving");
}

tw::EventNotePlaces EventWorkplace::NotePlaces() const {
    // Worked out at each call, so a test that changes the configuration gets the folders that
    // match it.
    return {ctx.event_notes_dir, EventSaveFolders(config)};
}

std::vector<Simd::Motion::Meteor> MeteorRows(DataBase& database) {
    return database.storage.get_all<Simd::Motion::Meteor>();
}

// A folder that cannot be opened sets the error code instead of throwing, and the list stays
// empty. The order is that of text, so event-10.json comes before event-9.json.
std::vector<std::string> NotesIn(const std::string& folder) {
    std::vector<std::string> notes;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && name.starts_with("event-") && name.ends_with(".json"))
            notes.push_back(name);
    }
    std::sort(notes.begin(), notes.end());
    return notes;
}

std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::string KeysInFileOrder(const std::string& path) {
    // The ordered type keeps the keys as they stand in the file. Bad JSON gives a discarded value
    // rather than an exception, which is not an object and so yields an empty string.
    const auto object = nlohmann::ordered_json::parse(ReadFile(path), nullptr, false);
    std::string keys;
    if (!object.is_object()) return keys;
    for (const auto& item : object.items()) keys += (keys.empty() ? "" : ",") + item.key();
    return keys;
}

// Copies row by row because the stride may exceed the row's pixels; padding bytes are undefined
// and would spoil a comparison.
std::vector<uint8_t> Rows(const View& image) {
    std::vector<uint8_t> bytes;
    for (size_t y = 0; y < image.height; ++y)
        bytes.insert(bytes.end(), image.Row(y), image.Row(y) + image.width * image.PixelSize());
    return bytes;
}

View LoadPng(const std::string& path) {
    const std::string bytes = ReadFile(path);
    View image;
    if (!bytes.empty()) image.Load(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return image;
}

}  // namespace pipeline_test
