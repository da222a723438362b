// Offline detection over a video file through the fake camera table: frame
// times, options, cancellation, failures, merging and the frames kept beyond
// the memory budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "camera/grey_picture_lender.h"
#include "camera/kept_frame_budget.h"
#include "camera/kept_frame_spill.h"
#include "camera/meteor_post_process.h"
#include "camera_fixture.h"
#include "tests/support/open_files.h"

namespace {

using namespace tw::camera_test;
using View = Cam::View;

// Delivers `count` small grey frames through the scan's frame callback.
std::function<void(CamFrameCallback, void*)> Frames(int count) {
    // One buffer serves all frames and dies when the lambda returns, so whoever gets the callback
    // must not keep the pointer. The picture is the same flat grey each time; the meteors in these
    // tests come from the scripted back-end and not from the pixels.
    return [count](CamFrameCallback callback, void* user) {
        const std::vector<uint8_t> pixels(16 * 8, 30);
        for (int i = 0; i < count; ++i)
            callback(user, pixels.data(), 16, 16, 8, FRAME_PIXEL_FORMAT_GRAY8);
    };
}

// Sets the caller's cancel flag from inside a scan and waits until the
// bridge has passed it on to the plug-in's flag (within about 20 ms).
void CancelAndWaitForThePlugin(std::atomic<bool>& cancel) {
    cancel = true;
    // The deadline lets a bridge that never passes the flag on fail the test instead of hanging
    // it. The scan must have been given a cancel flag, as otherwise the fake has no flag to read
    // here.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The plug-in's flag is a plain integer that the bridge thread writes, so it is read with an
    // atomic load.
    while (__atomic_load_n(FakeCamera::Current().seen_cancel, __ATOMIC_RELAXED) == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

CamCfg FileCamera() {
    CamCfg camera = CameraUnderTest::NamedCamera();
    // Unlike the rates the files report or fall back to (20 and 25), so a frame time or meteor
    // rate taken from the camera's setting would show.
    camera.fps = 30;
    return camera;
}

TEST(OfflineScan, TimesFramesFromTheFileStartOrTheCallersStart) {
    struct Case {
        const char* name;
        std::int64_t file_start;
        double file_fps;
        long caller_start;
        bool caller_given;
        double first, second;
    };
    // The second frame comes one frame interval after the first: 1 / 20 = 0.05 s, or 1 / 25 = 0.04
    // s when the file gives no rate. The fallback is 25 and not the 30 set on the camera.
    const Case cases[] = {
        {"the file's start wins", 1700000000, 20.0, 1600000000, true, 1700000000.0, 1700000000.05},
        {"the caller's start without one", 0, 20.0, 1600000000, true, 1600000000.0, 1600000000.05},
        {"neither: from the epoch", 0, 20.0, 0, false, 0.0, 0.05},
        {"a caller's start below 1 counts as none", 0, 20.0, 0, true, 0.0, 0.05},
        {"no file rate: 25 per second", 0, 0.0, 100, true, 100.0, 100.04},
    };
    for (const Case& c : cases) {
        CameraUnderTest under(FileCamera());
        FakeCamera& fake = FakeCamera::Current();
        fake.scan_start = c.file_start;
        fake.scan_fps = c.file_fps;
        fake.scan_frames = Frames(3);
        under.backend->by_frame[1] = {MakeMeteor(c.second, 0.5, 0, 0, 40, 0)};
        const long start = c.caller_start;
        const auto meteors =
            under.cam->Detect(false, {}, nullptr, c.caller_given ? &start : nullptr);
        const std::vector<double> times = under.backend->FrameTimes();
        ASSERT_EQ(times.size(), 3u) << c.name;
        EXPECT_DOUBLE_EQ(times[0], c.first) << c.name;
        EXPECT_DOUBLE_EQ(times[1], c.second) << c.name;
        ASSERT_EQ(meteors.size(), 1u) << c.name;
        EXPECT_EQ(meteors[0]->camid, 3) << c.name;
        // The meteor carries the rate the frame times were made with, so its duration and its
        // frames agree.
        EXPECT_FLOAT_EQ(meteors[0]->fps, c.file_fps > 0 ? static_cast<float>(c.file_fps) : 25.0f)
            << c.name;
    }
}

// A plug-in may hand a picture without colour over as a grey frame: the
// back-end must get exactly the pixels that the BGR24 frame of three equal
// channels would have given it, whatever the camera makes of its frames. A
// back-end that takes frames as they come sees the grey layout itself.
TEST(OfflineScan, AGreyFrameGivesTheBackendWhatItsEqualChannelColourFrameGives) {
    struct Case {
        const char* name;
        bool colour_camera;
        float downscale;
        int preferred_format;
        bool same_layout;
    };
    const Case cases[] = {
        {"grey camera, grey detector", false, 0.0f, DET_PREFERRED_FORMAT_GRAY8, true},
        {"grey camera, BGR24 detector", false, 0.0f, DET_PREFERRED_FORMAT_BGR24, true},
        {"grey camera, detector takes frames as they come", false, 0.0f,
         DET_PREFERRED_FORMAT_NATIVE, false},
        {"grey camera, shrunk by 2", false, 2.0f, DET_PREFERRED_FORMAT_GRAY8, true},
        {"colour camera, grey detector", true, 0.0f, DET_PREFERRED_FORMAT_GRAY8, true},
        {"colour camera, BGR24 detector", true, 0.0f, DET_PREFERRED_FORMAT_BGR24, true},
    };
    constexpr int kWidth = 40;
    constexpr int kHeight = 12;
    std::vector<uint8_t> grey(kWidth * kHeight);
    std::vector<uint8_t> bgr(3 * grey.size());
    // The values wrap at 256, so pixel 37 holds 259 - 256 = 3. Each one is written to all three
    // colour channels, which makes the two buffers the same picture in two layouts.
    for (std::size_t i = 0; i < grey.size(); ++i) {
        grey[i] = static_cast<uint8_t>(i * 7);
        std::fill_n(bgr.begin() + static_cast<std::ptrdiff_t>(3 * i), 3, grey[i]);
    }
    for (const Case& c : cases) {
        CamCfg camera = FileCamera();
        camera.color = c.colour_camera;
        camera.downscale = c.downscale;
        CameraUnderTest under(camera);
        under.backend->preferred_format = c.preferred_format;
        // Bundles are kept past the scan, so that both can be converted and compared after Detect
        // has returned.
        under.backend->keep_bundles = true;
        // Both layouts go through one scan, so camera and detector settings are the same for each.
        // The colour frame goes first and becomes bundle 0; its rows are 120 bytes long, those of
        // the grey frame 40.
        FakeCamera::Current().scan_frames = [&](CamFrameCallback callback, void* user) {
            callback(user, bgr.data(), 3 * kWidth, kWidth, kHeight, FRAME_PIXEL_FORMAT_BGR24);
            callback(user, grey.data(), kWidth, kWidth, kHeight, FRAME_PIXEL_FORMAT_GRAY8);
        };
        under.cam->Detect(false, {}, nullptr, nullptr);
        const auto bundles = under.backend->Bundles();
        ASSERT_EQ(bundles.size(), 2u) << c.name;
        FrameBundle& from_colour = *bundles[0];
        FrameBundle& from_grey = *bundles[1];
        // With the native format the back-end must see two different layouts, so that a grey frame
        // turned into colour on the way would be noticed.
        EXPECT_EQ(from_grey.format == from_colour.format, c.same_layout) << c.name;
        EXPECT_EQ(Pixels(from_grey.Gray8()), Pixels(from_colour.Gray8())) << c.name;
        // Colour pixels are compared only where the camera or the detector works in colour.
        if (c.colour_camera || c.preferred_format == DET_PREFERRED_FORMAT_BGR24) {
            EXPECT_EQ(Pixels(from_grey.BGR24()), Pixels(from_colour.BGR24())) << c.name;
        }
    }
}

TEST(OfflineScan, ConfiguresTheBackendForAFileFirst) {
    CamCfg camera = FileCamera();
    camera.bufferTime = 0.1f;
    CameraUnderTest under(camera);
    under.cam->Detect(false, {}, nullptr, nullptr);
    const auto options = under.backend->Options();
    ASSERT_EQ(options.size(), 9u);
    // At 30 frames per second a bufferTime of 0.1 s would be 3 frames, yet 10 are expected, so for
    // a file the count is not simply time times rate. The order is checked as well: this option
    // comes first and result_mode last.
    EXPECT_EQ(options.front(), (std::pair<std::string, std::string>("FrameBufferCount", "10")));
    EXPECT_EQ(options[5], (std::pair<std::string, std::string>("fps_hint", "30")));
    EXPECT_EQ(options.back(), (std::pair<std::string, std::string>("result_mode", "finish")));
}

// A meteor as it reads after merging, to compare two merges.
std::string Describe(const Simd::Motion::Meteor& m) {
    // Times are rounded to a millisecond, so tiny floating-point differences do not matter. Box
    // and sample count are included because a merge could get the end points right and still lose
    // part of the track. Longer text would be cut off, not written past the buffer.
    char text[160];
    std::snprintf(text, sizeof text, "%.3f+%.3f s (%d,%d)->(%d,%d) box %ld,%ld,%ld,%ld samples %zu",
                  m.eventTime, m.duration, m.beginX, m.beginY, m.endX, m.endY, m.box.left,
                  m.box.top, m.box.right, m.box.bottom, m.track.size());
    return text;
}

// The lines keep the order of the meteors, so comparing two lists checks the order as well as the
// contents.
std::vector<std::string> Describe(const std::vector<MeteorPtr>& meteors) {
    std::vector<std::string> lines;
    for (const MeteorPtr& meteor : meteors) lines.push_back(Describe(*meteor));
    return lines;
}

// The scan merges its meteors as the whole file's meteors merge: sorted by
// event time, passes over every pair until one merges nothing, never across
// the second flag, however many wait and in whatever order the detector
// returns them; it gives each group out once no meteor still to come can
// join it (the scripted back-end tells exactly how early those begin).
TEST(OfflineScan, GivesTheEventsOfTheWholeFileMerge) {
    struct Piece {
        int frame;  // the frame whose step returns it (frame n at n / 10 s); -1: Finish
        MeteorPtr meteor;
    };
    // Sets the second flag, bboxCompact. Pieces that differ in it must not merge, even where one
    // starts 4 pixels from the end of the other.
    const auto compact = [](MeteorPtr meteor) {
        meteor->bboxCompact = true;
        return meteor;
    };
    struct Case {
        const char* name;
        std::vector<Piece> pieces;
        std::size_t events;
    };
    // Two cases traced. In the first, the piece at 1.5 s starts at x 44, 4 pixels past the end of
    // the one at 1.0 s, so six pieces give five events. In the chain, the piece at 1.55 s starts
    // at x 260, 160 pixels past the first one's end at 100, and does not join; the one at 1.6 s
    // starts at 104 and does. The joined track ends at 200, only 60 pixels short of 260, so the
    // next pass takes in the piece left over.
    const Case cases[] = {
        {"more than four pieces within a second, the last continuing the first",
         {{13, MakeMeteor(1.0, 0.2, 0, 0, 40, 0)},
          {14, MakeMeteor(1.1, 0.2, 300, 300, 340, 300)},
          {15, MakeMeteor(1.2, 0.2, 600, 0, 640, 0)},
          {16, MakeMeteor(1.3, 0.2, 900, 300, 940, 300)},
          {17, MakeMeteor(1.4, 0.2, 1200, 0, 1240, 0)},
          {18, MakeMeteor(1.5, 0.2, 44, 0, 84, 0)}},
         5},
        {"touching pieces of different second flags",
         {{24, MakeMeteor(2.0, 0.3, 0, 100, 40, 100)},
          {28, compact(MakeMeteor(2.4, 0.3, 44, 100, 84, 100))}},
         2},
        {"a chain of three pieces that takes a second pass: the third joins only the first "
         "two merged",
         {{21, MakeMeteor(1.0, 1.0, 0, 0, 100, 0)},
          {22, MakeMeteor(1.55, 0.3, 260, 0, 300, 0)},
          {23, MakeMeteor(1.6, 0.4, 104, 0, 200, 0)}},
         1},
        {"pieces returned out of time order",
         {{47, MakeMeteor(4.4, 0.3, 544, 500, 584, 500)},
          {50, MakeMeteor(4.0, 0.3, 500, 500, 540, 500)}},
         1},
        {"a piece returned seconds after the end of the one it continues",
         {{8, MakeMeteor(0.5, 0.2, 0, 200, 40, 200)}, {40, MakeMeteor(1.2, 0.3, 44, 200, 84, 200)}},
         1},
        {"a piece that only the end of the file returns",
         {{55, MakeMeteor(5.0, 0.3, 700, 0, 740, 0)}, {-1, MakeMeteor(5.4, 0.3, 744, 0, 784, 0)}},
         1},
        {"pieces far apart in time or place stay apart",
         {{10, MakeMeteor(0.5, 0.3, 0, 0, 40, 0)},
          {30, MakeMeteor(1.9, 0.3, 44, 0, 84, 0)},
          {31, MakeMeteor(2.0, 0.3, 400, 400, 440, 400)}},
         3},
    };
    for (const Case& c : cases) {
        CameraUnderTest under(FileCamera());
        FakeCamera& fake = FakeCamera::Current();
        fake.scan_fps = 10.0;
        // At 10 frames per second 60 frames last 6 s, enough to reach frame 55, the latest one
        // that returns a piece.
        fake.scan_frames = Frames(60);
        // The detector's output in the order it comes, and a copy of it for
        // the whole file's merge.
        std::vector<Piece> in_order = c.pieces;
        // Pieces from Finish carry frame -1 but come last, so they sort as frame 1000, past the 60
        // frames of the scan. The sort is stable, so pieces of one frame would keep the order of
        // the table.
        std::stable_sort(in_order.begin(), in_order.end(), [](const Piece& a, const Piece& b) {
            return (a.frame < 0 ? 1000 : a.frame) < (b.frame < 0 ? 1000 : b.frame);
        });
        std::vector<MeteorPtr> whole_file;
        for (const Piece& piece : in_order) {
            // Merging changes the meteors themselves, so the reference merge and the scan each get
            // their own copy. With shared objects one merge would work on the results of the
            // other.
            whole_file.push_back(std::make_shared<Simd::Motion::Meteor>(*piece.meteor));
            auto copy = std::make_shared<Simd::Motion::Meteor>(*piece.meteor);
            if (piece.frame < 0)
                under.backend->at_finish.push_back(copy);
            else
                under.backend->by_frame[piece.frame].push_back(copy);
        }
        MeteorPostProcess::MergeSplitTracks(whole_file);

        const auto meteors = under.cam->Detect(true, {}, nullptr, nullptr);
        EXPECT_EQ(Describe(meteors), Describe(whole_file)) << c.name;
        EXPECT_EQ(meteors.size(), c.events) << c.name;
        // What went into the queue must match what Detect returned, in the same order.
        EXPECT_EQ(Describe(under.Drain()), Describe(meteors)) << c.name;
    }
}

// Each group of meteors goes into the queue as soon as no meteor still to
// come can join it, while the scan goes on.
TEST(OfflineScan, MergedMeteorsGoToTheQueueWhileTheScanGoesOn) {
    CameraUnderTest under(FileCamera());
    FakeCamera& fake = FakeCamera::Current();
    fake.scan_fps = 10.0;  // frame n at n / 10 s
    fake.scan_frames = Frames(40);
    // a: 0-0.4 s; b continues it from 0.9 s, 4 px past its end; c stands
    // alone; d comes only when the back-end is finished.
    const MeteorPtr a = MakeMeteor(0.0, 0.4, 0, 0, 100, 0);
    const MeteorPtr b = MakeMeteor(0.9, 0.3, 104, 0, 200, 0);
    const MeteorPtr c = MakeMeteor(2.5, 0.2, 500, 500, 540, 500);
    const MeteorPtr d = MakeMeteor(4.5, 0.3, 600, 100, 640, 100);
    // The key is the index of the frame whose step returns the meteor. It says nothing of when the
    // meteor began: d begins at 4.5 s, past the last frame at 3.9 s, and comes only from Finish.
    under.backend->by_frame[5] = {a};
    under.backend->by_frame[8] = {b};
    under.backend->by_frame[30] = {c};
    under.backend->at_finish = {d};
    std::vector<std::pair<MeteorPtr, int>> released;  // with the frames seen by then
    under.cam->scan_found = [&](const MeteorPtr& meteor) {
        // The number of frames seen is noted at the moment of release, which shows whether a
        // meteor came out during the scan or only at its end.
        released.emplace_back(meteor, under.backend->FramesSeen());
        EXPECT_EQ(under.queue.size_approx(), released.size()) << "queued first";
    };

    LogCapture log;
    const auto meteors = under.cam->Detect(true, {}, nullptr, nullptr);
    ASSERT_EQ(released.size(), 3u);
    // 24 frames seen means that frame 23, at 2.3 s, was the latest, 1.1 s after the joined track
    // ends at 1.2 s. For c the same sum gives 2.7 + 1.1 = 3.8 s, which is frame 38 and so 39
    // frames seen.
    EXPECT_EQ(released[0], std::make_pair(a, 24))
        << "a and b end at 1.2 s: nothing that begins at 2.3 s or later can join them";
    EXPECT_EQ(released[1], std::make_pair(c, 39)) << "c ends at 2.7 s";
    EXPECT_EQ(released[2], std::make_pair(d, 40)) << "the end of the file";
    // b is merged into the object of a, which keeps its identity, takes over b's end point and
    // gains b's samples. That is why a itself, and not a new meteor, is expected in the result.
    EXPECT_EQ(a->endX, 200);
    EXPECT_EQ(a->track.size(), 4u);
    EXPECT_EQ(meteors, (std::vector<MeteorPtr>{a, c, d}));
    EXPECT_EQ(under.Drain(), meteors);
    EXPECT_EQ(log.Count("debug CamPlugin file candidates source=clip.mp4 raw=4 after_merge=3"), 1);
}

// A back-end that cannot tell how early its meteors still to come may begin
// (a detector plug-in) has its meteors merged and given out at the end.
TEST(OfflineScan, WithoutABoundTheMeteorsWaitForTheEndOfTheFile) {
    struct Unbounded : ScriptedBackend {
        double EarliestEventTimeToCome(double time) override {
            // Naming the base class calls its own version directly and so passes over the bound
            // that ScriptedBackend gives.
            return IDetectorBackend::EarliestEventTimeToCome(time);
        }
    };
    CameraUnderTest under(FileCamera());
    auto backend = std::make_unique<Unbounded>();
    // The camera takes over the pointer two lines down. The object itself does not move, so this
    // reference can still be used to script it and to read its counts.
    Unbounded& scripted = *backend;
    under.cam->det_backend = std::move(backend);
    FakeCamera::Current().scan_frames = Frames(30);
    scripted.by_frame[1] = {MakeMeteor(0.0, 0.04, 0, 0, 40, 0)};
    // Ten seconds after the other meteor, so the two are never joined. With a bound the first
    // could have gone out early; without one both wait until all 30 frames are seen.
    scripted.by_frame[2] = {MakeMeteor(10.0, 0.04, 0, 0, 40, 0)};
    std::vector<int> seen_at;
    under.cam->scan_found = [&](const MeteorPtr&) { seen_at.push_back(scripted.FramesSeen()); };
    EXPECT_EQ(under.cam->Detect(true, {}, nullptr, nullptr).size(), 2u);
    EXPECT_EQ(seen_at, (std::vector<int>{30, 30}));
}

TEST(OfflineScan, DropsImplausibleShapesAndEnqueuesOnRequest) {
    // With a ratio of 0 the check on the shape is off and both meteors stay.
    for (const float ratio : {0.15f, 0.0f}) {
        CamCfg camera = FileCamera();
        camera.maxDeviationRatio = ratio;
        CameraUnderTest under(camera);
        MeteorPtr winding = MakeMeteor(5.0, 0.5, 0, 0, 20, 0);
        winding->track.clear();
        // The track runs to 30, back to 10 and ends at 20: a path of 60 pixels for a net move of
        // 20. The straight meteor beside it must pass in both rounds.
        for (long x : {0, 10, 20, 30, 20, 10, 20, 20}) {
            Simd::Motion::TPoint point;
            point.centre = Simd::Point<long>(x, 0);
            winding->track.push_back(point);
        }
        under.backend->at_finish = {winding, MakeMeteor(1.0, 0.5, 300, 300, 340, 300)};
        const auto meteors = under.cam->Detect(true, {}, nullptr, nullptr);
        EXPECT_EQ(meteors.size(), ratio > 0 ? 1u : 2u);
        // A meteor dropped for its shape must not reach the queue either.
        EXPECT_EQ(under.Drain().size(), meteors.size());
    }
}

TEST(OfflineScan, ReportsProgress) {
    CameraUnderTest under(FileCamera());
    FakeCamera::Current().scan_frames = Frames(2);
    std::vector<float> fractions;
    under.cam->Detect(
        false, [&fractions](float f) { fractions.push_back(f); }, nullptr, nullptr);
    // The whole list is compared, so a repeated or extra fraction would fail as much as a missing
    // end value.
    EXPECT_EQ(fractions, (std::vector<float>{0.0f, 1.0f}));
}

TEST(OfflineScan, ACancelAlreadySetScansNothing) {
    CameraUnderTest under(FileCamera());
    FakeCamera& fake = FakeCamera::Current();
    fake.scan_frames = Frames(3);
    const std::atomic<bool> cancel{true};
    const int threads_before = ThreadCount();
    const auto meteors = under.cam->Detect(true, {}, &cancel, nullptr);
    EXPECT_TRUE(meteors.empty());
    EXPECT_EQ(under.backend->FramesSeen(), 0);
    EXPECT_EQ(under.backend->clear_calls(), 1);
    // The plug-in's scan was called and got a flag, though no frame reached the back-end.
    ASSERT_NE(fake.seen_cancel, nullptr);
    // With the flag set from the start there is nothing left to pass on, so no thread is started
    // for it.
    EXPECT_EQ(fake.threads_at_scan, threads_before);  // no bridge thread

    // Without a caller's flag the plug-in gets none.
    under.cam->Detect(false, {}, nullptr, nullptr);
    EXPECT_EQ(fake.seen_cancel, nullptr);
}

TEST(OfflineScan, ACancelKeepsAndQueuesWhatWasFound) {
    CameraUnderTest under(FileCamera());
    std::atomic<bool> cancel{false};
    const int threads_before = ThreadCount();
    // Three frames, the cancel, then three more as from a plug-in slow to stop. The wait between
    // them makes sure that the cancel has arrived before the fourth frame.
    FakeCamera::Current().scan_frames = [&](CamFrameCallback callback, void* user) {
        const std::vector<uint8_t> pixels(16 * 8, 30);
        for (int i = 0; i < 3; ++i)
            callback(user, pixels.data(), 16, 16, 8, FRAME_PIXEL_FORMAT_GRAY8);
        CancelAndWaitForThePlugin(cancel);
        for (int i = 0; i < 3; ++i)
            callback(user, pixels.data(), 16, 16, 8, FRAME_PIXEL_FORMAT_GRAY8);
    };
    // Found and held when the cancel comes (the end of the file might still
    // have joined them), and never finished: two pieces of one track, out of
    // order, and one alone.
    under.backend->by_frame[1] = {MakeMeteor(5.0, 0.5, 41, 0, 80, 0)};
    under.backend->by_frame[2] = {MakeMeteor(4.0, 0.5, 0, 0, 40, 0),
                                  MakeMeteor(4.2, 0.5, 500, 500, 540, 500)};
    // Only Finish returns this one, and a cancelled scan does not finish the back-end. If it did,
    // a meteor at 1.0 s would head the list.
    under.backend->at_finish = {MakeMeteor(1.0, 0.5, 0, 0, 40, 0)};
    LogCapture log;
    const auto meteors = under.cam->Detect(true, {}, &cancel, nullptr);
    EXPECT_EQ(FakeCamera::Current().threads_at_scan, threads_before + 1);  // the bridge
    EXPECT_EQ(under.backend->FramesSeen(), 3);                             // later frames ignored
    ASSERT_EQ(meteors.size(), 2u) << "merged like any other";
    // The pieces at 4.0 s and 5.0 s join, as the second starts at x 41, one pixel past the end of
    // the first. They came in the wrong order, so the held meteors are sorted and merged on a
    // cancel too.
    EXPECT_DOUBLE_EQ(meteors[0]->eventTime, 4.0);
    EXPECT_EQ(meteors[0]->endX, 80);
    EXPECT_DOUBLE_EQ(meteors[1]->eventTime, 4.2);
    EXPECT_EQ(under.backend->clear_calls(), 1);
    EXPECT_EQ(under.queue.size_approx(), 2u) << "saved like any other";
    EXPECT_EQ(log.Count("debug CamPlugin: file scan cancelled for 'clip.mp4' (type=FAKE)"), 1);
    // The bridge thread has ended by the time Detect returns, so it cannot read the caller's flag
    // afterwards.
    EXPECT_EQ(ThreadCount(), threads_before);
}

TEST(OfflineScan, AFailureHalfwayKeepsTheFirstHalf) {
    CameraUnderTest under(FileCamera());
    FakeCamera& fake = FakeCamera::Current();
    fake.scan_frames = Frames(4);
    // The fake delivers its four frames and then reports this status.
    fake.scan_status = 4;
    under.backend->by_frame[3] = {MakeMeteor(1.0, 0.5, 0, 0, 40, 0)};
    // Comes from Finish and continues the track found at frame 3, from x 40 to 41. One meteor
    // ending at 80 therefore proves that a failed scan, unlike a cancelled one, still finishes the
    // back-end.
    under.backend->at_finish = {MakeMeteor(2.0, 0.5, 41, 0, 80, 0)};
    LogCapture log;
    const auto meteors = under.cam->Detect(true, {}, nullptr, nullptr);
    ASSERT_EQ(meteors.size(), 1u);  // finished and merged
    EXPECT_EQ(meteors[0]->endX, 80);
    EXPECT_EQ(under.queue.size_approx(), 1u);
    EXPECT_EQ(log.Count("error CamPlugin: file scan failed for 'clip.mp4' (type=FAKE, status=4, "
                        "error=fake failure)"),
              1);
}

TEST(OfflineScan, WithoutAFileScannerNothingHappens) {
    LogCapture log;
    CameraUnderTest under(FileCamera());
    // Changed after the camera was built: the test relies on Detect looking at the table when it
    // runs.
    under.entry.api.scan_file = nullptr;
    EXPECT_TRUE(under.cam->Detect(true, {}, nullptr, nullptr).empty());
    EXPECT_EQ(log.Count("error CamPlugin: plugin 'FAKE' does not support file scanning"), 1);
    // The check for a scanner comes before the back-end is set up, so no option has reached it.
    EXPECT_TRUE(under.backend->Options().empty());
}

TEST(OfflineScan, KeepsFramesBeyondItsBudgetOnDisk) {
    TempFolder folder;
    CameraUnderTest under(FileCamera());
    FakeCamera::Current().scan_frames = Frames(1);
    const auto frame = [](int value) {
        auto made = std::make_shared<Simd::Motion::twFrame>(64, 16, View::Gray8);
        SimdFill(made->gray.data, static_cast<size_t>(made->gray.stride), 64, 16, 1,
                 static_cast<uint8_t>(value));
        return made;
    };
    const uint64_t frame_bytes = ImageBytes(frame(0)->gray);
    // Room for three frames. The meteors 0 to 2 bring one new frame each and fill it exactly, and
    // the fourth one's frame no longer fits. If the frame shared by 0 and 1 counted twice, meteor
    // 2 would already go to disk.
    under.cam->offline_frame_budget = 3 * frame_bytes;
    under.cam->offline_spill_folder = folder.Path();
    std::vector<MeteorPtr> found;
    for (int i = 0; i < 4; ++i) {
        // Starts 10 s apart and 100 pixels further on each time, so nothing merges and all four
        // meteors keep their own frames.
        MeteorPtr meteor = MakeMeteor(10.0 * i, 0.5, 100 * i, 0, 100 * i + 40, 0);
        meteor->frames = {frame(10 + i)};
        found.push_back(meteor);
    }
    found[1]->frames.push_back(found[0]->frames[0]);  // shared: counted once
    // Holds on to the frame as the detector made it, since the meteor will hold a parked one in
    // its place.
    const auto last_frame = found[3]->frames[0];
    under.backend->at_finish = found;
    const auto meteors = under.cam->Detect(true, {}, nullptr, nullptr);
    ASSERT_EQ(meteors.size(), 4u);
    EXPECT_EQ(meteors[0]->frames.size(), 1u);
    EXPECT_EQ(meteors[1]->frames.size(), 2u);
    EXPECT_EQ(meteors[2]->frames.size(), 1u);
    ASSERT_EQ(meteors[3]->frames.size(), 1u);  // past the budget, on disk
    for (int i = 0; i < 3; ++i) EXPECT_EQ(meteors[i]->frames[0]->spilled, nullptr) << i;
    ASSERT_NE(meteors[3]->frames[0]->spilled, nullptr);
    EXPECT_EQ(under.Drain().size(), 4u) << "queued with the handle to its frames";

    ASSERT_TRUE(RestoreSpilledFrames(*meteors[3]));
    // Row 15, column 63 is the last pixel of the 64 by 16 image, so a read that stopped short
    // would show. Meteor 3 was filled with 10 + 3 = 13.
    EXPECT_EQ(meteors[3]->frames[0]->gray.Row(15)[63], 13);
    EXPECT_EQ(meteors[3]->frames[0]->time, last_frame->time);
}

TEST(OfflineScan, ACancelledScanKeepsTheFramesOnDiskForTheConsumer) {
    TempFolder folder;
    CameraUnderTest under(FileCamera());
    under.cam->offline_frame_budget = 0;
    under.cam->offline_spill_folder = folder.Path();
    std::atomic<bool> cancel{false};
    FakeCamera::Current().scan_frames = [&](CamFrameCallback callback, void* user) {
        const std::vector<uint8_t> pixels(16 * 8, 30);
        callback(user, pixels.data(), 16, 16, 8, FRAME_PIXEL_FORMAT_GRAY8);
        // The meteor comes from frame 0, so it has been found before the cancel arrives, and its
        // frame must still be parked and handed on.
        CancelAndWaitForThePlugin(cancel);
    };
    MeteorPtr found = MakeMeteor(5.0, 0.5, 41, 0, 80, 0);
    auto frame = std::make_shared<Simd::Motion::twFrame>(64, 16, View::Gray8);
    SimdFill(frame->gray.data, static_cast<size_t>(frame->gray.stride), 64, 16, 1, 77);
    found->frames = {frame};
    // The meteor is now the only holder of the frame, so the test does not keep the original
    // pixels in memory.
    frame.reset();
    under.backend->by_frame[0] = {found};
    auto meteors = under.cam->Detect(true, {}, &cancel, nullptr);
    ASSERT_EQ(meteors.size(), 1u);
    ASSERT_EQ(meteors[0]->frames.size(), 1u);
    EXPECT_NE(meteors[0]->frames[0]->spilled, nullptr);
    EXPECT_TRUE(std::filesystem::is_empty(folder.Path())) << "the file has no name";
    ASSERT_TRUE(RestoreSpilledFrames(*meteors[0]));
    EXPECT_EQ(meteors[0]->frames[0]->gray.Row(15)[63], 77);

    // The queue, the result, the local pointer and the script can each hold the meteor. All of
    // them let go before the folder is checked for open files.
    under.Drain();
    meteors.clear();
    found.reset();
    under.backend->by_frame.clear();
    EXPECT_TRUE(tw::test::OpenFilesIn(folder.Path()).empty());
}

TEST(GreyPictureLender, EachLentImageIsClaimedOnceOrGivenBack) {
    GreyPictureLender lender;
    const CamPictureLender& record = lender.record();
    std::int32_t stride = 0;
    std::uint8_t* first = record.lend(record.user, 330, 20, &stride);
    ASSERT_NE(first, nullptr);
    // Rows may be longer than the picture is wide, so the writer has to step by the stride it was
    // given and not by 330.
    EXPECT_GE(stride, 330);
    std::uint8_t* second = record.lend(record.user, 330, 20, &stride);
    ASSERT_NE(second, nullptr);
    // A size without pixels gets no memory and is not counted, so two images are outstanding below
    // and not three.
    EXPECT_EQ(record.lend(record.user, 0, 20, &stride), nullptr) << "no picture that size";
    EXPECT_EQ(lender.Outstanding(), 2u);

    const FrameView claimed = lender.Claim(first);
    EXPECT_EQ(claimed.data, first);
    EXPECT_EQ(claimed.width, 330u);
    EXPECT_EQ(claimed.height, 20u);
    EXPECT_EQ(claimed.format, FrameView::Gray8);
    EXPECT_EQ(lender.Claim(first).data, nullptr) << "claimed once";
    const std::uint8_t elsewhere[4] = {};
    // An unknown address gives an empty view. A caller can thus offer any picture it receives and
    // learn from the answer whether it was lent.
    EXPECT_EQ(lender.Claim(elsewhere).data, nullptr) << "memory this lender did not lend";

    // The other way for a loan to end: the image comes back unused and can no longer be claimed.
    // With one claimed and one given back, none is outstanding.
    record.give_back(record.user, second);
    EXPECT_EQ(lender.Claim(second).data, nullptr) << "given back";
    EXPECT_EQ(lender.Outstanding(), 0u);
}

TEST(KeptFrameBudget, CountsEachImageOnce) {
    KeptFrameBudget budget(10000);
    auto grey = std::make_shared<Simd::Motion::twFrame>(64, 16, View::Gray8);
    grey->color = std::make_shared<View>(64, 16, View::Bgr24);
    // Without padding this is 64 * 16 = 1024 bytes of grey and 3072 of colour, 4096 in all.
    // Counted twice it would still fit into 10000, so the checks of bytes() find a double count,
    // not the result of Admit.
    const uint64_t both = ImageBytes(grey->gray) + ImageBytes(*grey->color);
    Simd::Motion::Meteor first;
    // The same frame twice and a null entry: the frame counts once and the null costs nothing.
    first.frames = {grey, grey, nullptr};
    EXPECT_TRUE(budget.Admit(first));
    EXPECT_EQ(budget.bytes(), both);
    EXPECT_TRUE(budget.Admit(first));
    EXPECT_EQ(budget.bytes(), both);

    // One byte short. Admit takes a meteor whole or not at all, so the grey image, which would fit
    // alone, is not counted either.
    KeptFrameBudget tight(both - 1);
    EXPECT_FALSE(tight.Admit(first));
    EXPECT_EQ(tight.bytes(), 0u);
    // Force counts the images even past the limit, so bytes() can be larger than the budget.
    tight.Force(first);
    EXPECT_EQ(tight.bytes(), both);
}

// Images that no meteor holds any more (their events are saved) make room.
TEST(KeptFrameBudget, ImagesLetGoCountNoMore) {
    auto frame = std::make_shared<Simd::Motion::twFrame>(64, 16, View::Gray8);
    const uint64_t bytes = ImageBytes(frame->gray);
    KeptFrameBudget budget(bytes);
    Simd::Motion::Meteor saved;
    saved.frames = {frame};
    ASSERT_TRUE(budget.Admit(saved));
    Simd::Motion::Meteor next;
    next.frames = {std::make_shared<Simd::Motion::twFrame>(64, 16, View::Gray8)};
    EXPECT_FALSE(budget.Admit(next));
    // The meteor lets go, but the local pointer still holds the frame, so its memory is still in
    // use and stays counted. Only the reset below frees it.
    saved.frames.clear();
    EXPECT_TRUE(budget.Holds(*frame));
    frame.reset();
    // Admit itself notices that the old frame is gone; no call tells the budget. The total is then
    // one frame, the new one, and not two.
    EXPECT_TRUE(budget.Admit(next));
    EXPECT_EQ(budget.bytes(), bytes);
}

}  // namespace
