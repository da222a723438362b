// The camera object: mask, back-end choice, frame queue, pending-meteor
// window, meteor queue back-log, colour policy, memory report and the
// detection thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

#include "camera/frame_pacing.h"
#include "camera/wall_clock.h"
#include "camera_fixture.h"
#include "common/format_bytes.h"
#include "pipeline/plugin_detector_backend.h"
#include "tests/support/image_bombs.h"
#include "tests/support/wait_until.h"

namespace {

using namespace tw::camera_test;
using tw::test::WaitUntil;
using View = Cam::View;

// A grey PNG whose pixels are given row by row.
std::string WriteMask(const TempFolder& folder, int width, int height,
                      const std::function<uint8_t(int, int)>& value) {
    // The value function is called with x before y. The picture is plain 8-bit grey, so what it
    // returns is what the mask file holds.
    View mask(static_cast<size_t>(width), static_cast<size_t>(height), View::Gray8);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x)
            mask.At<uint8_t>(static_cast<size_t>(x), static_cast<size_t>(y)) = value(x, y);
    }
    // The file name is fixed, so a second call with the same folder would overwrite the first
    // mask.
    const std::string path = folder.File("mask.png");
    EXPECT_TRUE(mask.Save(path, SimdImageFilePng, 1));
    return path;
}

TEST(CameraMask, IsShrunkToTheWorkingSizeAndBinarised) {
    TempFolder folder;
    CamCfg camera = CameraUnderTest::NamedCamera();
    // A ramp from 0 to 255 that repeats across the width, so the mask holds every grey level and
    // not just the two a binarised mask may keep.
    camera.mask =
        WriteMask(folder, 1920, 1080, [](int x, int) { return static_cast<uint8_t>(x % 256); });
    camera.downscale = 2.0f;
    CameraUnderTest shrunk(camera);
    EXPECT_EQ(shrunk.cam->mask_view.width, 960u);
    EXPECT_EQ(shrunk.cam->mask_view.height, 540u);
    // Shrinking can blend neighbours into levels in between, above all where the ramp jumps from
    // 255 to 0. Finding nothing but 0 and 255 shows that such levels do not survive. ASSERT stops
    // at the first bad column instead of reporting hundreds.
    for (size_t x = 0; x < 960; ++x) {
        const uint8_t value = shrunk.cam->mask_view.At<uint8_t>(x, 100);
        ASSERT_TRUE(value == 0 || value == 255) << x;
    }

    // At full size the columns can be read off directly: 127 becomes 0 and 128 becomes 255, so the
    // threshold lies between them.
    camera.downscale = 1.0f;
    CameraUnderTest full(camera);
    EXPECT_EQ(full.cam->mask_view.width, 1920u);
    EXPECT_EQ(full.cam->mask_view.At<uint8_t>(127, 0), 0);
    EXPECT_EQ(full.cam->mask_view.At<uint8_t>(128, 0), 255);

    // For this detector type the mask is not binarised: 127 and 128 keep their grey levels.
    camera.detector_type = "QRV_NATIVE";
    CameraUnderTest grey(camera);
    EXPECT_EQ(grey.cam->mask_view.At<uint8_t>(127, 0), 127);
    EXPECT_EQ(grey.cam->mask_view.At<uint8_t>(128, 0), 128);
}

// A configured mask that cannot be used leaves detection unmasked over what
// the user masked out: an error that names the file, kept for the camera's
// page; no mask at all is no problem.
TEST(CameraMask, AMaskThatCannotBeUsedIsAnErrorNamingTheFile) {
    TempFolder folder;
    const std::string whole =
        WriteMask(folder, 64, 48, [](int x, int) { return x < 32 ? 0 : 255; });
    const std::string text = folder.File("text.png");
    // The temporary stream is closed at the end of the statement, so the text is on disk before a
    // camera reads it.
    std::ofstream(text) << "not an image";
    const std::string half = folder.File("half.png");
    {
        std::ifstream in(whole, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        // Half of the bytes keep a correct PNG beginning but not the rest of the data. The file
        // therefore looks like an image until it is decoded, unlike the text file.
        std::ofstream(half, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    }
    const std::string empty = folder.File("empty.png");
    // Opening the stream is enough to create the file; nothing is written, so it has a length of
    // zero.
    std::ofstream(empty).flush();
    // 30000 x 34464 is about 1034 megapixels, more than ten times the limit, declared by a small
    // file.
    const std::string bomb = tw::test::WritePicture(folder.File("bomb.jpg"),
                                                    tw::test::ForgedProgressiveJpeg(30000, 34464));
    struct Case {
        std::string name;
        std::string path;
        std::string problem;  // empty: none
    };
    // `problem` is the part that follows the path; the full text is path plus problem, both in
    // `mask_problem` and in the log line.
    const Case cases[] = {
        {"no mask", "", ""},
        {"missing file", folder.File("missing.png"), " does not exist"},
        {"empty file", empty, " cannot be read or is empty"},
        {"not an image", text, " cannot be decoded as an image"},
        {"PNG cut in half", half, " cannot be decoded as an image"},
        // Decoding it would take gigabytes; it is refused before.
        {"JPEG declaring 30000 x 34464", bomb,
         " is too large: 30000 x 34464 pixels, at most 100 megapixels"},
    };
    // Copied into a vector so that the oversized pictures from the support code can join the fixed
    // cases and go through the same loop.
    std::vector<Case> all(std::begin(cases), std::end(cases));
    for (const auto& picture : tw::test::OversizedPictures()) {
        const std::string path =
            tw::test::WritePicture(folder.File(std::string(picture.name) + ".img"), picture.bytes);
        all.push_back({picture.name, path,
                       " is too large: " + std::to_string(picture.width) + " x " +
                           std::to_string(picture.height) + " pixels, at most 100 megapixels"});
    }
    for (const auto& c : all) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        CamCfg camera = CameraUnderTest::NamedCamera();
        camera.mask = c.path;
        // The peak is kept for the whole process and never falls, so it is read just before the
        // camera is built and the growth is compared. The limit is 256 x 1024 KiB, or 256 MiB;
        // decoding the large pictures in full would exceed it.
        const long before = tw::test::PeakResidentKib();
        CameraUnderTest under(camera);
        EXPECT_LT(tw::test::PeakResidentKib() - before, 256 * 1024);
        // Good or bad, no row here yields a mask. The difference between "none configured" and
        // "unusable" lies in `mask_problem` and the log.
        EXPECT_EQ(under.cam->mask_view.data, nullptr);
        if (c.problem.empty()) {
            EXPECT_EQ(under.cam->mask_problem, "");
            EXPECT_EQ(log.Count("error"), 0u) << log.Text();
            continue;
        }
        // The camera is built in spite of the problem and goes on unmasked, so this text is what
        // tells the user.
        EXPECT_EQ(under.cam->mask_problem, c.path + c.problem);
        EXPECT_EQ(log.Count("error Camera 'Roof' detects without its mask: " + c.path + c.problem),
                  1u)
            << log.Text();
    }
}

// A mask of another size than the camera's pictures is resized to them by
// the detector, as before; the log says so once.
TEST(CameraMask, AMaskOfAnotherSizeIsUsedWithOneInfoLine) {
    TempFolder folder;
    CamCfg camera = CameraUnderTest::NamedCamera();
    camera.mask = WriteMask(folder, 64, 48, [](int x, int) { return x < 32 ? 0 : 255; });
    // Each row gives the configured picture size and the number of log lines expected. 128 x 96
    // differs from the 64 x 48 mask and gives one line; the same size gives none; 0 x 0 means that
    // the size is not known yet, so there is nothing to compare.
    for (const auto& [width, height, lines] :
         {std::tuple{128, 96, 1u}, std::tuple{64, 48, 0u}, std::tuple{0, 0, 0u}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        LogCapture log;
        camera.width = width;
        camera.height = height;
        CameraUnderTest under(camera);
        // The mask keeps the size of its file: the camera does not resize it here, it only
        // announces that this will happen.
        EXPECT_EQ(under.cam->mask_view.width, 64u);
        EXPECT_EQ(under.cam->mask_problem, "");
        EXPECT_EQ(log.Count("info Camera 'Roof' mask " + camera.mask +
                            " is 64x48, its pictures 128x96: the mask is resized to them"),
                  lines)
            << log.Text();
        // Counts each line that mentions a mask, so a second message with other wording would be
        // noticed too.
        EXPECT_EQ(log.Count("mask"), lines) << log.Text();
    }
}

TEST(CameraBackend, FallsBackToTheBuiltinDetector) {
    LogCapture log;
    CamCfg camera = CameraUnderTest::NamedCamera();
    camera.detector_type = "NOT_LOADED";
    MeteorQueue queue;
    CameraRegistry::Entry& entry = FakeCamera::Install();
    // No registry at all is a case of its own, with its own warning. A registry that lacks the
    // type gives the other message below.
    CamPlugin without_registry(camera, &queue, StationCfg(), entry, nullptr);
    EXPECT_EQ(log.Count("warning Detector plugin 'NOT_LOADED' requested for camera 'Roof' but "
                        "detector registry is "
                        "unavailable, falling back to builtin"),
              1);
    DetectorRegistry empty;
    CamPlugin unknown(camera, &queue, StationCfg(), entry, &empty);
    EXPECT_EQ(log.Count("warning Detector plugin 'NOT_LOADED' not found, falling back to builtin"),
              1);
    // Two signs that the built-in detector took over: it prefers grey, and it is not the adapter
    // that wraps plug-in detectors.
    EXPECT_EQ(unknown.det_backend->PreferredFormat(), 0);
    EXPECT_EQ(dynamic_cast<PluginDetectorBackend*>(unknown.det_backend.get()), nullptr);
}

TEST(FrameQueue, DropsTheNewestFrameWhenEightWait) {
    LogCapture log;
    CameraUnderTest under;
    Cam& cam = *under.cam;
    const auto bundle = GreyBundle(8, 8, 1);
    // The frames have the same size and format, so eight of them must add up to exactly eight
    // times this figure.
    const uint64_t bytes = BundleBytes(*bundle);
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(cam.EnqueueFrameBundle(GreyBundle(8, 8, static_cast<uint8_t>(i))));
    // The ninth frame is refused and the eight that wait stay. The null bundle is refused as well
    // but is not counted as a drop, so the counter below reads 1.
    EXPECT_FALSE(cam.EnqueueFrameBundle(bundle));
    EXPECT_FALSE(cam.EnqueueFrameBundle(nullptr));
    EXPECT_EQ(cam.frame_q_count.load(), 8u);
    EXPECT_EQ(cam.frame_q_bytes.load(), 8 * bytes);
    EXPECT_EQ(cam.frame_q_drops.load(), 1u);
    EXPECT_EQ(log.Count("warning Frame queue full on cam id=3 name='Roof', dropped incoming frame "
                        "(cap=8, queued~=8, dropped_total=1)"),
              1);

    // A detection that cannot keep up drops frames for as long as it lasts:
    // the first ten drops are logged, then every hundredth, each with the
    // running total.
    for (int i = 0; i < 199; ++i) cam.EnqueueFrameBundle(bundle);
    EXPECT_EQ(cam.frame_q_drops.load(), 200u);
    // Ten lines for drops 1 to 10 and one each for 100 and 200 make 12.
    EXPECT_EQ(log.Count("Frame queue full"), 12);
    // The closing bracket in the pattern matters: without it "dropped_total=1" would also match 10
    // and 100.
    for (const int total : {1, 2, 9, 10, 100, 200})
        EXPECT_EQ(log.Count("queued~=8, dropped_total=" + std::to_string(total) + ")"), 1) << total;
    for (const int total : {11, 50, 99, 101, 150, 199})
        EXPECT_EQ(log.Count("dropped_total=" + std::to_string(total) + ")"), 0) << total;

    std::shared_ptr<FrameBundle> first;
    ASSERT_TRUE(cam.frame_queue.try_dequeue(first));
    EXPECT_EQ(first->Gray8().At<uint8_t>(0, 0), 0);  // the queued frames stayed
    // Taking a frame from the queue does not update the counters; whoever dequeues must report it
    // here, or the camera would believe the queue to be fuller than it is.
    cam.NoteFrameDequeued(first);
    EXPECT_EQ(cam.frame_q_count.load(), 7u);
    EXPECT_EQ(cam.frame_q_bytes.load(), 7 * bytes);
    // The subtraction re-measures and never goes below zero.
    cam.frame_q_bytes = 5;
    // The counter holds 5, less than one frame. A plain unsigned subtraction would wrap to a huge
    // number, and the memory report would show it; the result stops at 0 instead.
    cam.NoteFrameDequeued(first);
    EXPECT_EQ(cam.frame_q_bytes.load(), 0u);

    EXPECT_TRUE(cam.EnqueueFrameBundle(GreyBundle(8, 8, 9)));
    EXPECT_EQ(log.Count("Frame queue"), 12) << "a frame that goes in says nothing";
}

TEST(PendingWindow, MergesASplitTrackAndReleasesItASecondAfterItsEnd) {
    CameraUnderTest under;
    // The back-end plays its script by call number: the first detected frame yields the entry at
    // 0, the second the entry at 1. MakeMeteor takes start time, duration, then the first and last
    // point.
    under.backend->by_frame[0] = {MakeMeteor(9.5, 0.5, 100, 100, 140, 100)};
    under.backend->by_frame[1] = {MakeMeteor(10.25, 0.5, 144, 101, 170, 101)};
    Cam& cam = *under.cam;
    cam.Det(GreyBundle(4, 4, 0), 10.0);
    ASSERT_EQ(cam.pending_count.load(), 1u);
    // The track starts at 9.5 and lasts 0.5 s, so it ends at 10.0 and is held until 11.0, one
    // second for a continuation to appear.
    EXPECT_DOUBLE_EQ(cam.pending_meteors[0].release_time, 11.0);
    cam.Det(GreyBundle(4, 4, 0), 10.5);
    ASSERT_EQ(cam.pending_count.load(), 1u);
    // The second part starts 0.25 s and a few pixels after the first one ends. It is merged into
    // the held meteor, and the release moves with the new end: 10.75 + 1 = 11.75.
    EXPECT_DOUBLE_EQ(cam.pending_meteors[0].release_time, 11.75);
    // 11.74 is still too early; at exactly 11.75 the meteor leaves, so the release time itself
    // counts as due.
    cam.Det(GreyBundle(4, 4, 0), 11.74);
    EXPECT_TRUE(under.Drain().empty());
    cam.Det(GreyBundle(4, 4, 0), 11.75);
    const auto released = under.Drain();
    ASSERT_EQ(released.size(), 1u);
    // Camera number and frame rate are not set by the detector; the camera stamps them on its way
    // through.
    EXPECT_EQ(released[0]->camid, 3);
    EXPECT_EQ(released[0]->fps, 30.0f);
    EXPECT_EQ(released[0]->endX, 170);
    // From 9.5 to 10.75: the duration spans the gap between the two parts as well and is not the
    // sum of 0.5 and 0.5.
    EXPECT_DOUBLE_EQ(released[0]->duration, 1.25);
    EXPECT_EQ(cam.pending_count.load(), 0u);
}

// Both parts arrive in one result list, so the second must be checked against the first that has
// just been put into the window, not only against meteors held from earlier frames.
TEST(PendingWindow, MeteorsOfOneFrameMergeWithEachOther) {
    CameraUnderTest under;
    under.backend->by_frame[0] = {MakeMeteor(9.5, 0.5, 100, 100, 140, 100),
                                  MakeMeteor(10.25, 0.25, 142, 100, 170, 100)};
    under.cam->Det(GreyBundle(4, 4, 0), 10.5);
    ASSERT_EQ(under.cam->pending_count.load(), 1u);
    EXPECT_EQ(under.cam->pending_meteors[0].pending_meteor->endX, 170);
}

TEST(PendingWindow, AFifthMeteorReleasesTheEarliestFirst) {
    CameraUnderTest under;
    // Far apart, so none merges; release times 20, 15, 15 and 18.
    under.backend->by_frame[0] = {
        MakeMeteor(18.0, 1.0, 0, 0, 10, 0), MakeMeteor(13.5, 0.5, 500, 0, 510, 0),
        MakeMeteor(13.0, 1.0, 0, 500, 10, 500), MakeMeteor(16.0, 1.0, 500, 500, 510, 500)};
    // Ends at 20.0 and would be due at 21, later than the four held ones. It finds the window
    // full.
    under.backend->by_frame[1] = {MakeMeteor(19.0, 1.0, 1000, 1000, 1010, 1000)};
    Cam& cam = *under.cam;
    cam.Det(GreyBundle(4, 4, 0), 12.0);
    ASSERT_EQ(cam.pending_count.load(), 4u);
    // The clock stands still at 12.0 and nothing is due, so what comes out below is pushed out by
    // the lack of room alone.
    cam.Det(GreyBundle(4, 4, 0), 12.0);
    const auto released = under.Drain();
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0]->beginX, 500);  // the first of the two due at 15
    EXPECT_EQ(released[0]->beginY, 0);
    ASSERT_EQ(cam.pending_count.load(), 4u);
    // The newcomer takes the place at the back after one has left, so the window is at its limit
    // of four again.
    EXPECT_EQ(cam.pending_meteors.back().pending_meteor->beginX, 1000);

    // A flush ignores the release times: the remaining four leave at once although their times lie
    // ahead.
    cam.FlushPendingMeteor();
    EXPECT_EQ(under.Drain().size(), 4u);
    EXPECT_EQ(cam.pending_count.load(), 0u);
}

// A track that winds: rejected by the shape test.
MeteorPtr WindingMeteor(double time) {
    MeteorPtr meteor = MakeMeteor(time, 0.5, 0, 0, 20, 0);
    meteor->track.clear();
    // The steps add up to a path of 60 pixels, while start and end lie only 20 apart, so the path
    // is three times the direct distance. A straight track has a ratio of 1.
    for (long x : {0, 10, 20, 30, 20, 10, 20, 20}) {
        Simd::Motion::TPoint point;
        point.centre = Simd::Point<long>(x, 0);
        meteor->track.push_back(point);
    }
    return meteor;
}

TEST(EnqueueMeteor, DropsImplausibleShapesUnlessTheTestIsOff) {
    CameraUnderTest checked;
    // A rejected meteor and a null pointer both return false, and neither reaches the queue: the
    // count below finds the straight track alone.
    EXPECT_FALSE(checked.cam->EnqueueMeteor(WindingMeteor(1.0)));
    EXPECT_FALSE(checked.cam->EnqueueMeteor(nullptr));
    EXPECT_TRUE(checked.cam->EnqueueMeteor(MakeMeteor(1.0, 0.5, 0, 0, 40, 0)));
    EXPECT_EQ(checked.Drain().size(), 1u);

    CamCfg camera = CameraUnderTest::NamedCamera();
    // A limit of 0 switches the shape test off; it does not mean that no deviation is allowed, for
    // the same winding track now passes.
    camera.maxDeviationRatio = 0.0f;
    CameraUnderTest unchecked(camera);
    EXPECT_TRUE(unchecked.cam->EnqueueMeteor(WindingMeteor(1.0)));

    MeteorQueue* none = nullptr;
    CamPlugin without_queue(camera, none, StationCfg(), unchecked.entry, nullptr);
    // Without a queue the meteor has nowhere to go. The method says so by returning false instead
    // of using the null pointer.
    EXPECT_FALSE(without_queue.EnqueueMeteor(MakeMeteor(1.0, 0.5, 0, 0, 40, 0)));
}

TEST(EnqueueMeteor, DropsTheOldestWaitingMeteorAtSixteen) {
    LogCapture log;
    CameraUnderTest under;
    std::vector<MeteorPtr> waiting;
    // The queue is filled directly, past the camera's own method, so no drop is counted yet.
    // `waiting` keeps a second reference to each meteor, which lets the test look at the one that
    // gets dropped.
    for (int i = 0; i < 16; ++i) {
        MeteorPtr meteor = MakeMeteor(i, 0.5, 0, 0, 40, 0);
        meteor->frames = {std::make_shared<Simd::Motion::twFrame>(4, 4, View::Gray8)};
        meteor->thumbnail = {1, 2, 3};
        waiting.push_back(meteor);
        under.queue.enqueue(meteor);
    }
    // The seventeenth meteor is let in and the oldest pays for it, the opposite of the frame
    // queue, where the newcomer is refused. The size is 16 again afterwards.
    ASSERT_TRUE(under.cam->EnqueueMeteor(MakeMeteor(100.0, 0.5, 0, 0, 40, 0)));
    EXPECT_EQ(under.queue.size_approx(), 16u);
    EXPECT_EQ(under.cam->meteor_q_drops.load(), 1u);
    // The dropped meteor gave back what it held.
    EXPECT_TRUE(waiting[0]->frames.empty());
    EXPECT_TRUE(waiting[0]->track.empty());
    EXPECT_TRUE(waiting[0]->thumbnail.empty());
    // The second oldest is untouched: one drop made enough room.
    EXPECT_FALSE(waiting[1]->frames.empty());
    // The line says 15 because it is written between the removal of the old meteor and the arrival
    // of the new one.
    EXPECT_EQ(log.Count("warning Meteor queue backlog exceeded 16 on cam id=3 name='Roof', dropped "
                        "oldest pending "
                        "meteor (total_dropped=1, meteor_q_size~=15)"),
              1);

    // These bring drops 2 to 11. Only the first ten are logged one by one, so the count of lines
    // stops at 10.
    for (int i = 0; i < 10; ++i) under.cam->EnqueueMeteor(MakeMeteor(200.0 + i, 0.5, 0, 0, 40, 0));
    EXPECT_EQ(under.cam->meteor_q_drops.load(), 11u);
    EXPECT_EQ(log.Count("Meteor queue backlog exceeded"), 10);  // the 11th is not logged
    for (int i = 0; i < 39; ++i) under.cam->EnqueueMeteor(MakeMeteor(300.0 + i, 0.5, 0, 0, 40, 0));
    // 11 + 39 = 50 drops. The comma in the pattern below keeps the number from matching a longer
    // one that begins with 50.
    EXPECT_EQ(log.Count("Meteor queue backlog exceeded"), 11);  // the 50th is
    EXPECT_EQ(log.Count("total_dropped=50,"), 1);
}

// A detector frame that still refers to its camera bundle.
std::shared_ptr<Simd::Motion::twFrame> FrameOf(const std::shared_ptr<FrameBundle>& bundle,
                                               bool with_colour) {
    auto frame = std::make_shared<Simd::Motion::twFrame>();
    const View& grey = bundle->Gray8();
    // A view over the bundle's own pixels, not a copy. It stays valid only while the bundle lives,
    // which is why the frame holds the bundle as well.
    frame->gray = View(grey.width, grey.height, grey.stride, grey.format, grey.data);
    frame->bundle = bundle;
    frame->time = 42.0;
    if (with_colour) {
        frame->color = std::make_shared<View>(bundle->BGR24().Clone());
        // Marks the first pixel of the frame's private colour copy, so that it can be told from
        // the colour image in the bundle.
        std::memset(frame->color->data, 77, 3);
    }
    return frame;
}

TEST(ColorPolicy, DetachesFramesFromTheCameraBundles) {
    for (const bool colour : {false, true}) {
        CamCfg camera = CameraUnderTest::NamedCamera();
        camera.color = colour;
        CameraUnderTest under(camera);
        const auto bundle = PatternBundle(16, 8);
        MeteorPtr meteor = MakeMeteor(1.0, 0.5, 0, 0, 40, 0);
        auto loose = std::make_shared<Simd::Motion::twFrame>(16, 8, View::Gray8);
        loose->color = std::make_shared<View>(16, 8, View::Bgr24);
        // The four kinds of entry: a frame without colour, one with its own colour, a null entry,
        // and one that owns its pixels and refers to no bundle.
        meteor->frames = {FrameOf(bundle, false), FrameOf(bundle, true), nullptr, loose};

        under.cam->ApplyColorPolicy(meteor);
        ASSERT_EQ(meteor->frames.size(), 4u);
        for (int i : {0, 1}) {
            const auto& frame = meteor->frames[static_cast<size_t>(i)];
            // After the policy the frame must own its grey pixels: new memory with the same
            // content. Keeping the view while dropping the bundle would leave it pointing at freed
            // memory.
            EXPECT_EQ(frame->bundle, nullptr) << i;
            EXPECT_NE(frame->gray.data, bundle->Gray8().data) << i;
            EXPECT_EQ(std::memcmp(frame->gray.Row(5), bundle->Gray8().Row(5), 16), 0) << i;
            EXPECT_DOUBLE_EQ(frame->time, 42.0);
            // Colour follows the camera's setting in both directions: it is added where missing
            // when wanted and removed where present when not.
            EXPECT_EQ(frame->color != nullptr, colour) << i;
        }
        if (colour) {
            // From the bundle when the frame had no colour, else its own copy.
            EXPECT_EQ(std::memcmp(meteor->frames[0]->color->Row(3), bundle->BGR24().Row(3), 48), 0);
            EXPECT_EQ(meteor->frames[1]->color->data[0], 77);
        }
        // The null entry stays in its place, so the positions of the other frames do not shift.
        EXPECT_EQ(meteor->frames[2], nullptr);
        // A frame without a bundle is not replaced by a copy. It is the same object, whose colour
        // is removed if the camera does not keep colour.
        EXPECT_EQ(meteor->frames[3], loose);
        EXPECT_EQ(loose->color != nullptr, colour);
        // Only the test's own reference is left. A single forgotten one would keep the camera's
        // whole frame in memory for as long as the meteor exists.
        EXPECT_EQ(bundle.use_count(), 1);
    }
}

TEST(MemoryReport, DescribesAnIdleCamera) {
    CameraUnderTest under;
    const std::vector<std::string> lines = under.cam->BuildMemoryDetailLines();
    // Three lines come from the camera and the rest from the back-end, which here adds one of its
    // own.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0],
              "cam mem cfg mask=0B frame_buffer=30 tracking_traj_max=90 pending_cap=4 color=0");
    EXPECT_EQ(lines[1],
              "cam mem preview=0 preview_total=0B raw=0B gray_owned=0B bgr_owned=0B gray_cache=0B "
              "bgr_cache=0B "
              "frame_q_count=0/8 frame_q_bytes~=0B frame_q_drops=0 meteor_q_drops=0");
    EXPECT_EQ(lines[2],
              "cam mem pending meteors=0/4 frame_refs=0 frame_entries=0 frame_bytes=0B "
              "traj_points=0 thumbnail=0B");
    EXPECT_EQ(lines[3], "scripted backend");
}

TEST(MemoryReport, CountsSharedImagesOnce) {
    CamCfg camera = CameraUnderTest::NamedCamera();
    camera.color = true;
    CameraUnderTest under(camera);
    // One frame shared by both meteors (grey and colour), one of the first's
    // own.
    auto shared = std::make_shared<Simd::Motion::twFrame>(64, 16, View::Gray8);
    shared->color = std::make_shared<View>(64, 16, View::Bgr24);
    auto own = std::make_shared<Simd::Motion::twFrame>(64, 16, View::Gray8);
    const uint64_t grey_bytes = ImageBytes(shared->gray);
    const uint64_t colour_bytes = ImageBytes(*shared->color);
    MeteorPtr first = MakeMeteor(1.0, 0.5, 0, 0, 40, 0);
    // The shared frame is listed twice here and once more in the second meteor, which gives 4
    // references. Dropping repeats within each meteor leaves 2 + 1 = 3 entries.
    first->frames = {shared, shared, own};
    first->thumbnail.resize(1536);
    MeteorPtr second = MakeMeteor(1.0, 0.5, 900, 900, 940, 900);
    second->frames = {shared};
    // Written straight into the list without touching `pending_count`, so the 2/4 in the report
    // must come from the list itself.
    under.cam->pending_meteors = {{first, 5.0}, {second, 5.0}};
    under.cam->SetPreview(GreyBundle(32, 32, 0));

    const std::vector<std::string> lines = under.cam->BuildMemoryDetailLines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0].substr(lines[0].size() - 7), "color=1");
    // rfind with position 0 tests the beginning of the line. The byte counts after it are left
    // open, as they depend on how the images are padded in memory.
    EXPECT_EQ(lines[1].rfind("cam mem preview=1 preview_total=", 0), 0u) << lines[1];
    // Each image is counted once however often it is listed: two grey images and one colour image.
    // The 1536 bytes of the thumbnail are shown as 1.5KiB.
    EXPECT_EQ(lines[2], "cam mem pending meteors=2/4 frame_refs=4 frame_entries=3 frame_bytes=" +
                            FormatBytes(2 * grey_bytes + colour_bytes) +
                            " traj_points=4 thumbnail=1.5KiB");
}

TEST(Preview, IsHandedOutOnce) {
    CameraUnderTest under;
    EXPECT_EQ(under.cam->GetFrame(), nullptr);
    const auto preview = GreyBundle(4, 4, 9);
    under.cam->SetPreview(preview);
    EXPECT_EQ(under.cam->GetFrame(), preview);
    // The first call gives the picture away, so the second finds none until a new frame has been
    // set. This also lets go of the camera's hold on the memory.
    EXPECT_EQ(under.cam->GetFrame(), nullptr);
}

// Runs the camera's detection thread without a plug-in.
void RunDetection(Cam& cam) {
    // The flag has to be set before the thread starts, because the thread runs only as long as it
    // is true.
    cam.running = true;
    cam.StartDetecting();
}

void StopDetection(Cam& cam) {
    // Clear first, then join: the other way round the join would wait for a thread that nobody has
    // told to end.
    cam.running = false;
    cam.detect_thread->join();
}

TEST(DetectionThread, DiscardsFramesWhilePausedButReleasesHeldMeteors) {
    CamCfg camera = CameraUnderTest::NamedCamera();
    camera.daytimeDetect = true;
    CameraUnderTest under(camera);
    Cam& cam = *under.cam;
    const double now = WallClockSeconds();
    under.backend->by_frame[0] = {MakeMeteor(now - 0.7, 0.0, 0, 0, 40, 0)};  // leaves at now + 0.3
    // Called by hand before the thread exists, so the window holds a meteor without two threads
    // working on it.
    cam.Det(GreyBundle(4, 4, 0), now);
    ASSERT_EQ(cam.pending_count.load(), 1u);

    cam.detecting = false;
    RunDetection(cam);
    for (int i = 0; i < 5; ++i) cam.EnqueueFrameBundle(GreyBundle(4, 4, 0));
    // Release depends on the clock and not on a detected frame: the held meteor comes out although
    // detection is paused.
    EXPECT_TRUE(WaitUntil([&] { return under.queue.size_approx() == 1; }));
    // The paused thread still empties the queue. Left alone, the queue would fill, log drops and
    // later feed the detector old pictures.
    EXPECT_TRUE(WaitUntil([&] { return cam.frame_q_count.load() == 0; }));
    EXPECT_EQ(under.backend->FramesSeen(), 1);  // only the one detected by hand

    // Detection resumes by the flag alone; the thread is the same one and is not restarted.
    cam.detecting = true;
    cam.EnqueueFrameBundle(GreyBundle(4, 4, 0));
    EXPECT_TRUE(WaitUntil([&] { return under.backend->FramesSeen() == 2; }));
    StopDetection(cam);
}

TEST(DetectionThread, KeepsRunningWhenTheBackendThrows) {
    LogCapture log;
    CamCfg camera = CameraUnderTest::NamedCamera();
    camera.daytimeDetect = true;
    CameraUnderTest under(camera);
    Cam& cam = *under.cam;
    under.backend->on_frame = [](int index) {
        if (index == 0) throw std::runtime_error("detector state broken");
    };
    // It ended 4.5 seconds ago, so its release time has already passed and it need not wait in the
    // window.
    under.backend->by_frame[1] = {MakeMeteor(WallClockSeconds() - 5.0, 0.5, 0, 0, 40, 0)};
    RunDetection(cam);
    cam.EnqueueFrameBundle(GreyBundle(4, 4, 0));
    cam.EnqueueFrameBundle(GreyBundle(4, 4, 0));
    // The meteor comes from the second frame, so its arrival proves that the thread survived the
    // exception of the first.
    EXPECT_TRUE(WaitUntil([&] { return under.queue.size_approx() == 1; }));
    StopDetection(cam);
    EXPECT_EQ(log.Count("error Detection failed on cam id=3 name='Roof': detector state broken"),
              1);
    // The failure is logged when it occurs and the recovery with the number of failures in
    // between, here a single one.
    EXPECT_EQ(log.Count("info Detection on cam id=3 name='Roof' works again after 1 failure(s)"),
              1);
}

TEST(DetectionThread, FlushesHeldMeteorsWhenItEnds) {
    CamCfg camera = CameraUnderTest::NamedCamera();
    camera.daytimeDetect = true;
    CameraUnderTest under(camera);
    Cam& cam = *under.cam;
    // It starts a minute ahead and would be due after 61.5 seconds, so within this test only the
    // flush at the end of the thread can release it.
    under.backend->by_frame[0] = {MakeMeteor(WallClockSeconds() + 60.0, 0.5, 0, 0, 40, 0)};
    RunDetection(cam);
    cam.EnqueueFrameBundle(GreyBundle(4, 4, 0));
    // Waiting for the held meteor before stopping matters: otherwise the thread might end before
    // it has looked at the frame.
    EXPECT_TRUE(WaitUntil([&] { return cam.pending_count.load() == 1; }));
    EXPECT_EQ(under.queue.size_approx(), 0u);
    StopDetection(cam);
    EXPECT_EQ(under.Drain().size(), 1u);
}

// What the back-end still holds at the end of its stream passes through the
// window like any finished meteor: stamped, merged into the held meteor it
// continues, then released with everything held.
TEST(DetectionFlush, HandsTheBackEndsHeldMeteorsThroughTheWindow) {
    CameraUnderTest under;
    Cam& cam = *under.cam;
    under.backend->by_frame[0] = {MakeMeteor(9.5, 0.5, 100, 100, 140, 100)};
    under.backend->at_finish = {MakeMeteor(10.25, 0.5, 144, 101, 170, 101),
                                MakeMeteor(10.5, 0.5, 600, 600, 640, 600)};
    // The first part is held until 11.0, so it is still in the window when the flush brings its
    // continuation.
    cam.Det(GreyBundle(4, 4, 0), 10.0);
    cam.FlushPendingMeteor();
    const auto released = under.Drain();
    ASSERT_EQ(released.size(), 2u);
    EXPECT_EQ(released[0]->beginX, 100);
    EXPECT_EQ(released[0]->endX, 170) << "the continuation merged";
    EXPECT_EQ(released[1]->beginX, 600);
    for (const MeteorPtr& meteor : released) {
        EXPECT_EQ(meteor->camid, 3);
        EXPECT_EQ(meteor->fps, 30.0f);
    }
    EXPECT_EQ(cam.pending_count.load(), 0u);
    // Finish comes before clear: what the detector still holds is fetched first, and only then is
    // its state reset.
    EXPECT_EQ(under.backend->Calls(), "frame finish clear");

    // Nothing reached the back-end since: it is left alone.
    cam.FlushPendingMeteor();
    EXPECT_EQ(under.backend->Calls(), "frame finish clear");
}

TEST(DetectionFlush, ReleasesTheWindowWhenTheBackEndFails) {
    // Replaces just the end of the stream by a failure; detection itself follows the script as
    // usual.
    struct Failing : ScriptedBackend {
        Meteors Finish() override { throw std::runtime_error("detector state broken"); }
    };
    CameraUnderTest under;
    auto failing = std::make_unique<Failing>();
    failing->by_frame[0] = {MakeMeteor(9.5, 0.5, 100, 100, 140, 100)};
    under.cam->det_backend = std::move(failing);
    under.cam->Det(GreyBundle(4, 4, 0), 10.0);
    // The error is passed on to the caller, but only after the window has been emptied. Otherwise
    // the meteor that was already complete would be lost with it.
    EXPECT_THROW(under.cam->FlushPendingMeteor(), std::runtime_error);
    EXPECT_EQ(under.Drain().size(), 1u);
    EXPECT_EQ(under.cam->pending_count.load(), 0u);
}

// When the back-end is called, on the monotonic clock, frame by frame.
std::function<void(int)> RecordCalls(std::vector<double>& calls, std::mutex& mutex) {
    // The closure keeps references, so the vector and the mutex must outlive the back-end's use of
    // it. It runs on the detection thread, hence the lock.
    return [&calls, &mutex](int) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(MonotonicSeconds());
    };
}

TEST(DetectionThread, PacesItselfToTheFrameRate) {
    CamCfg camera = CameraUnderTest::NamedCamera();
    camera.daytimeDetect = true;
    CameraUnderTest under(camera);
    Cam& cam = *under.cam;
    cam.frame_interval = 0.05;
    std::mutex mutex;
    std::vector<double> calls;
    under.backend->on_frame = RecordCalls(calls, mutex);
    // Queued before the thread starts, so the gaps measured below are due to the schedule and not
    // to the arrival of the frames.
    for (int i = 0; i < 4; ++i) cam.EnqueueFrameBundle(GreyBundle(4, 4, 0));
    RunDetection(cam);
    EXPECT_TRUE(WaitUntil([&] { return under.backend->FramesSeen() == 4; }));
    StopDetection(cam);
    // Frames that waited in the queue from the start are taken no faster
    // than one interval apart (a late wake-up may bring two closer, the
    // schedule never lets the four through sooner).
    ASSERT_EQ(calls.size(), 4u);
    // Three gaps lie between four calls, 0.15 s in all, less 5 ms of tolerance.
    EXPECT_GE(calls[3] - calls[0], 3 * 0.05 - 0.005);
}

// What a camera's detection thread did with frames that waited through a
// stall: frames are due `interval_s` apart, the first frame's detection sleeps
// `stall`, while `waiting` more frames come; the monotonic times of each
// back-end call, the times the back-end was given and the frames dropped at
// the queue.
struct StallRun {
    std::vector<double> calls;
    std::vector<double> frame_times;
    // Stays 0 as long as the waiting frames fit into the queue of eight; a run with more would
    // measure other frames than it sent.
    std::uint64_t dropped = 0;
};

StallRun RunThroughAStall(double interval_s, std::chrono::milliseconds stall, int waiting) {
    CamCfg camera = CameraUnderTest::NamedCamera();
    camera.daytimeDetect = true;
    CameraUnderTest under(camera);
    Cam& cam = *under.cam;
    cam.frame_interval = interval_s;
    std::mutex mutex;
    StallRun run;
    std::atomic<bool> stalled{false};
    under.backend->on_frame = [&](int index) {
        // Recorded before the sleep, so the first entry marks the beginning of the stall and not
        // its end.
        RecordCalls(run.calls, mutex)(index);
        if (index != 0) return;
        stalled.store(true);
        std::this_thread::sleep_for(stall);
    };
    RunDetection(cam);
    cam.EnqueueFrameBundle(GreyBundle(4, 4, 0));
    // Further frames are sent only once the stall has begun. Sent earlier, some might be detected
    // before it and would not have waited.
    EXPECT_TRUE(WaitUntil([&] { return stalled.load(); }));
    for (int i = 0; i < waiting; ++i) cam.EnqueueFrameBundle(GreyBundle(4, 4, 0));
    EXPECT_TRUE(WaitUntil([&] { return under.backend->FramesSeen() == waiting + 1; }));
    StopDetection(cam);
    // Read after the thread has been joined, so it can no longer add to them.
    run.frame_times = under.backend->FrameTimes();
    run.dropped = cam.frame_q_drops.load();
    return run;
}

TEST(DetectionThread, WorksOffTheFramesThatWaitedThroughAStall) {
    // With an interval of 0.1 s the five frames are due 0.1 to 0.5 s after the first. The stall
    // lasts 0.7 s, so each is overdue when it ends.
    const StallRun run = RunThroughAStall(0.1, std::chrono::milliseconds(700), 5);
    ASSERT_EQ(run.calls.size(), 6u);
    // The schedule was 600 ms behind: the five start at once, where one
    // interval after another they would take 400 ms.
    EXPECT_LT(run.calls[5] - run.calls[1], 0.25);
    EXPECT_EQ(run.dropped, 0u);
}

// Frames that a stall held up come out of the queue in a burst, but the
// detector gets each at its place on the schedule, one interval after the
// one before, as a file's frames come: a meteor keeps its speed.
TEST(DetectionThread, FramesTakenInABurstKeepTheirPlaceOnTheSchedule) {
    // Three intervals of 0.2 s fill the stall of 0.6 s, so the frames are late but still within
    // what the schedule catches up.
    const StallRun run = RunThroughAStall(0.2, std::chrono::milliseconds(600), 3);
    ASSERT_EQ(run.calls.size(), 4u);
    EXPECT_LT(run.calls[2] - run.calls[1], 0.1) << "taken one after the other";
    ASSERT_EQ(run.frame_times.size(), 4u);
    // The wall and the monotonic clock are read a moment apart, and on a busy
    // machine that moment may grow.
    for (std::size_t i = 1; i < run.frame_times.size(); ++i)
        EXPECT_NEAR(run.frame_times[i] - run.frame_times[i - 1], 0.2, 0.02) << i;
}

TEST(DetectionSchedule, KeepsTheRateButCatchesUpAfterAStall) {
    struct Step {
        const char* name;
        // `taken` is when the frame leaves the queue, `start` the time it is given, and `next` the
        // earliest moment for the one after it.
        double taken, start, next;
    };
    // The interval is 0.04 and the catch-up limit 0.32, eight intervals. An early frame keeps its
    // own time 10.01, while the next slot still moves by one interval from 10.04 to 10.08. The
    // frame taken at 10.40 is 0.28 behind its slot at 10.12, within the limit, so it gets 10.12.
    // At 12.00 the slot at 10.20 is 1.8 behind, so counting starts again at 12.00 - 0.32 = 11.68.
    const Step steps[] = {
        {"the first frame starts it", 10.0, 10.0, 10.04},
        {"early: it waits for its slot, which is its time", 10.01, 10.01, 10.08},
        {"on time", 10.08, 10.08, 10.12},
        {"late: at its place, and the next one is due at once", 10.40, 10.12, 10.16},
        {"caught up one interval", 10.41, 10.16, 10.20},
        {"more than 0.32 s behind: the schedule starts again 0.32 s back", 12.00, 11.68, 11.72},
    };
    // One schedule goes through the rows in order. Each result depends on the slot left by the row
    // before, so rows cannot be moved or removed alone.
    DetectionSchedule schedule;
    for (const Step& step : steps) {
        const DetectionSchedule::Slot slot = schedule.Next(step.taken, 0.04, 0.32);
        EXPECT_DOUBLE_EQ(slot.start_s, step.start) << step.name;
        EXPECT_DOUBLE_EQ(slot.next_s, step.next) << step.name;
    }
}

// A wall clock that is set back half a minute at every reading, as a time
// service might step it while a frame is being detected.
std::atomic<int> clock_readings{0};
double SteppedBackClock() {
    // The atomic counter gives each reading its own step, whichever thread asks: 1.7e9, then 30 s
    // less, then 60 s less.
    return 1.7e9 - 30.0 * clock_readings.fetch_add(1);
}

TEST(DetectionThread, KeepsItsPaceWhenTheWallClockIsSetBack) {
    CamCfg camera = CameraUnderTest::NamedCamera();
    camera.daytimeDetect = true;
    CameraUnderTest under(camera);
    Cam& cam = *under.cam;
    cam.frame_interval = 0.01;
    // Set before the thread starts and restored after it has been joined, so the source never
    // changes while the thread is reading it.
    SetWallClockSourceForTesting(SteppedBackClock);
    for (int i = 0; i < 3; ++i) cam.EnqueueFrameBundle(GreyBundle(4, 4, 0));
    RunDetection(cam);
    // Timed by the wall clock, the pause after a frame would last the step.
    EXPECT_TRUE(WaitUntil([&] { return under.backend->FramesSeen() == 3; }));
    StopDetection(cam);
    // The source is shared by the whole process. Without the reset, tests that run later would
    // read the falling clock.
    SetWallClockSourceForTesting(nullptr);
    const std::vector<double> times = under.backend->FrameTimes();
    ASSERT_EQ(times.size(), 3u);
    EXPECT_LT(times[1], times[0]);  // the frames carry the wall clock as it reads
}

}  // namespace
