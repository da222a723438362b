// Saving one 1920 x 1080 event with 40 kept frames (stack picture with the
// watermark, crop and network input pictures, clip through the shipped LIBAV
// exporter, sidecar, meteor and meteorExtra rows in a real database), on one
// core: the whole SaveMeteorEvent and the share of each step, for grey and
// for colour frames, with the exporter's default codec (H.264) and with
// MPEG-4 Part 2. Target: the whole save below 1 s, so that a burst of meteors
// never backs the queue up. The encoder's own messages go to standard error.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "app/shell_globals.h"
#include "bench/support/one_core.h"
#include "pipeline/classifier.h"
#include "pipeline/event_output/event_clip.h"
#include "pipeline/event_output/event_consumer.h"
#include "pipeline/event_output/event_images.h"
#include "pipeline/event_output/event_sidecar.h"
#include "pipeline/event_output/save_meteor_event.h"
#include "pipeline/text_overlay.h"
#include "pipeline/video_exporter.h"
#include "tests/pipeline/event_test_support.h"

namespace {

using pipeline_test::View;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFrames = 40;
// Odd, so the median is a value that was really measured.
constexpr int kRuns = 3;

// Uses the steady clock, so an adjustment of the system time during a step cannot distort the
// result.
double MillisecondsOf(const std::function<void()>& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes a copy, so sorting leaves the caller's run order alone. The list must not be empty; an
// even count would give the upper of the two middle values.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A night sky with sensor noise and fixed stars, a meteor crossing it.
std::shared_ptr<Simd::Motion::Meteor> MakeEvent(bool colour, std::mt19937& random) {
    auto meteor = std::make_shared<Simd::Motion::Meteor>();
    meteor->camid = 3;
    meteor->eventTime = pipeline_test::kEventTime;
    meteor->fps = 25;
    // From the first frame to the last there are 39 intervals, so 1.56 s, which matches the frame
    // times set below.
    meteor->duration = (kFrames - 1) / 25.0;
    std::normal_distribution<float> noise(0.0f, 2.0f);
    for (int i = 0; i < kFrames; ++i) {
        auto frame = std::make_shared<Simd::Motion::twFrame>(kWidth, kHeight, View::Gray8);
        // The background rises from 12 at the top to nearly 20 at the bottom. Clamping comes
        // before the cast because converting an out-of-range float to uint8_t is undefined.
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                frame->gray.Row(y)[x] = static_cast<uint8_t>(
                    std::clamp(12.0f + 8.0f * y / kHeight + noise(random), 0.0f, 255.0f));
        // Seeded anew in each frame, so the stars keep their places and brightness while the
        // noise, drawn from `random`, changes from frame to frame.
        std::mt19937 stars(99);
        for (int s = 0; s < 300; ++s)
            frame->gray.Row(2 + stars() % (kHeight - 4))[2 + stars() % (kWidth - 4)] =
                static_cast<uint8_t>(60 + stars() % 180);
        // The centre moves from (500, 300) to (1280, 534) over the 40 frames, well inside the
        // picture. The streak is 20 pixels wide, equal to the horizontal step, so successive
        // streaks meet without a gap or overlap.
        const int cx = 500 + 20 * i;
        const int cy = 300 + 6 * i;
        for (int y = cy - 1; y <= cy + 1; ++y)
            for (int x = cx - 10; x < cx + 10; ++x) frame->gray.Row(y)[x] = 230;
        // Made last, so the colour picture carries the finished grey one, stars and meteor
        // included.
        if (colour) {
            frame->color = std::make_shared<View>(kWidth, kHeight, View::Bgr24);
            SimdGrayToBgr(frame->gray.data, kWidth, kHeight, frame->gray.stride, frame->color->data,
                          frame->color->stride);
        }
        frame->time = meteor->eventTime + i / 25.0;
        meteor->frames.push_back(frame);
        Simd::Motion::TPoint sample;
        sample.centre = Simd::Point<long>(cx, cy);
        meteor->track.push_back(sample);
    }
    // Encloses the streaks of all frames: x from 490 to 1290 and y from 298 to 536. It must follow
    // any change to the path above.
    meteor->box =
        Simd::Rectangle<long>(490, 298, 500 + 20 * (kFrames - 1) + 10, 300 + 6 * (kFrames - 1) + 2);
    return meteor;
}

// One entry in milliseconds per run in each list. `whole` times the complete save; the others time
// its steps repeated separately.
struct Steps {
    std::vector<double> whole, thumbnail, row, picture, clip, classifier_pictures, sidecar, extra;
};

// The percentages are shares of the sum of the step medians, not of the whole save, so they add up
// to 100 even where the two totals differ. With steps summing to 400 ms, a 300 ms clip shows as 75
// %.
void Report(const char* kind, const char* codec, const Steps& steps) {
    const double whole = Median(steps.whole);
    std::printf(
        "\n%s frames, exporter options %s: SaveMeteorEvent %.1f ms (median of %d; "
        "target below 1000 ms)\n",
        kind, codec, whole, kRuns);
    const std::pair<const char*, const std::vector<double>*> parts[] = {
        {"thumbnail (crop, scale, PNG)", &steps.thumbnail},
        {"meteor row insert", &steps.row},
        {"stack picture (watermark, PNG level 7)", &steps.picture},
        {"clip (40 frames, LIBAV exporter)", &steps.clip},
        {"crop and network input PNGs", &steps.classifier_pictures},
        {"sidecar", &steps.sidecar},
        {"meteorExtra row", &steps.extra},
    };
    double sum = 0;
    for (const auto& [name, values] : parts) sum += Median(*values);
    for (const auto& [name, values] : parts)
        std::printf("  %-40s %8.1f ms  %5.1f %%\n", name, Median(*values),
                    100.0 * Median(*values) / sum);
}

}  // namespace

int main() {
    // A failed pin only warns; the figures are then no longer sure to be for one core.
    if (!bench_support::PinToOneCore()) std::printf("warning: could not pin to one core\n");
    spdlog::set_level(spdlog::level::err);
    PluginManager plugins;
    plugins.LoadFile(TW_PLUGIN_BIN_DIR "/vexp_libav.so");
    const auto* entry = plugins.video_exporters.Get("LIBAV");
    if (entry == nullptr) {
        std::fprintf(stderr, "vexp_libav.so did not load\n");
        return 1;
    }

    std::mt19937 random(7);
    // Two option strings times two frame kinds give four reports, each with its own Steps.
    for (const char* codec : {"{}", R"({"codec":"mpeg4"})"})
        for (const bool colour : {false, true}) {
            Steps steps;
            for (int run = 0; run < kRuns; ++run) {
                // A new workplace for every run, so no run saves into the database of an earlier
                // one.
                pipeline_test::EventWorkplace place;
                place.config.detConf = 0.55f;
                place.config.station.name = "Site";
                {
                    // Camera 3 is the `camid` of the made event, and its name is the one stamped
                    // in the separate watermark step.
                    std::lock_guard lock(storage_mtx);
                    live_storage[3] = {"", "Roof East", ""};
                }
                // The context holds only a pointer to this exporter, so it has to stay alive
                // through the save and the clip step.
                VideoExporter exporter;
                exporter.SetBackend(*entry);
                if (!exporter.Configure(codec)) return 1;
                place.ctx.video_exporter = &exporter;

                // Building the event, stacking it and preparing the classifier's pictures happen
                // before the clock starts and count in no figure.
                auto meteor = MakeEvent(colour, random);
                View stack = StackMeteorFrames(*meteor);
                ClassifyResult result;
                Classifier().Prepare(stack, meteor->box, result.roi, result.net);
                const OutputPath out = ResolveOutputPath(3, meteor->eventTime, place.config);
                // Copied before the save, which is handed `stack` itself; the separate steps need
                // a picture without a watermark whatever the save does to that one.
                const View clean = stack.Clone();
                steps.whole.push_back(MillisecondsOf(
                    [&] { SaveMeteorEvent(*meteor, place.ctx, stack, result, out); }));

                // The steps again, one by one, on the same event.
                const std::string stem = EventStem(out, meteor->eventTime, 1000 + run);
                // The encoded thumbnail is thrown away, so this covers making and compressing it
                // but no storing. The 0.55 repeats the `detConf` set above.
                steps.thumbnail.push_back(MillisecondsOf(
                    [&] { EncodeImage(MakeEventThumbnail(clean, meteor->box, result, 0.55f)); }));
                steps.row.push_back(
                    MillisecondsOf([&] { place.database->storage.insert(*meteor); }));
                // Stamping draws into the picture, so it gets its own copy, made outside the
                // timing; the clip step still needs `clean` unmarked.
                View picture = clean.Clone();
                steps.picture.push_back(MillisecondsOf([&] {
                    StampWatermark(picture,
                                   BuildWatermarkText("Site", "Roof East", meteor->eventTime));
                    SavePngImage(stem + ".png", picture);
                }));
                steps.clip.push_back(
                    MillisecondsOf([&] { WriteEventClip(*meteor, place.ctx, clean, stem, out); }));
                // Both pictures count as one step, matching the single line in the report.
                steps.classifier_pictures.push_back(MillisecondsOf([&] {
                    SavePngImage(stem + ".roi.png", result.roi);
                    SavePngImage(stem + ".net.png", result.net);
                }));
                steps.sidecar.push_back(
                    MillisecondsOf([&] { WriteEventSidecar(stem, *meteor, result, out, 0.55f); }));
                MeteorExtra extra;
                extra.meteor_id = meteor->id;
                steps.extra.push_back(
                    MillisecondsOf([&] { place.database->UpsertMeteorExtra(extra); }));
            }
            Report(colour ? "colour" : "grey", codec, steps);
        }
    return 0;
}
