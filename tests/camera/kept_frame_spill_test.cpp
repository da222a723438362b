// Frames an offline scan keeps beyond its memory budget: parked on disk,
// read back bit for bit, shared frames parked once, the file gone with the
// frames, the fallback without a usable folder, and the start-up sweep.
#include "camera/kept_frame_spill.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "camera_test_support.h"
#include "tests/support/open_files.h"

namespace {

namespace fs = std::filesystem;
using namespace tw::camera_test;
using Simd::Motion::twFrame;
using View = Simd::View<Simd::MiAllocator>;
using FramePtr = std::shared_ptr<twFrame>;

// Fills every row's pixels (not the padding) with a pattern of `seed`.
void Paint(View& view, int seed) {
    for (std::size_t y = 0; y < view.height; ++y) {
        // Neighbouring pixels differ by 7 and rows by 13, so shifted rows show. With seed 3 the
        // first row starts 3, 10, 17 and the second starts at 16.
        for (std::size_t x = 0; x < view.width * view.PixelSize(); ++x)
            view.Row(y)[x] =
                static_cast<uint8_t>((x * 7 + y * 13 + static_cast<std::size_t>(seed)) % 251);
    }
}

// The colour image gets the next seed and the time depends on the seed too (seed 3 gives 1003.0),
// so pixels or times taken from the wrong image or frame do not match.
FramePtr PaintedFrame(std::size_t width, std::size_t height, bool colour, int seed) {
    auto frame = std::make_shared<twFrame>(width, height, View::Gray8);
    Paint(frame->gray, seed);
    if (colour) {
        frame->color = std::make_shared<View>(width, height, View::Bgr24);
        Paint(*frame->color, seed + 1);
    }
    frame->time = 1000.0 + seed;
    return frame;
}

// The meteor shares the frames and does not copy them, so one frame given to two meteors is one
// object. The tests below compare the pointers to see whether a frame was replaced.
MeteorPtr MeteorWith(std::vector<FramePtr> frames) {
    MeteorPtr meteor = MakeMeteor(10.0, 0.5, 0, 0, 40, 0);
    meteor->frames = std::move(frames);
    return meteor;
}

TEST(KeptFrameSpill, FramesBeyondTheBudgetComeBackBitForBit) {
    struct Case {
        const char* name;
        std::size_t width;
        std::size_t height;
        bool colour;
    };
    const Case cases[] = {
        {"grey rows without padding", 64, 16, false},
        {"grey rows with padding", 61, 9, false},
        {"grey and colour", 40, 12, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        // The usage figure covers the whole process, so it is compared with its value before the
        // case and not with zero.
        const std::uint64_t disk_before = tw::CurrentKeptFrameSpillUsage().disk_bytes;
        const FramePtr original = PaintedFrame(c.width, c.height, c.colour, 3);
        // The null entry checks that Keep accepts a missing frame and leaves it in its place.
        MeteorPtr meteor = MeteorWith({original, nullptr});
        {
            // A budget of 0 bytes sends every frame to disk. The spill is gone at the end of this
            // block, so the parked frames must hold all that is needed to read them back.
            KeptFrameSpill spill(0, folder.Path(), "clip.mp4");
            spill.Keep(*meteor);
            spill.Finish();
        }
        ASSERT_EQ(meteor->frames.size(), 2u);
        EXPECT_EQ(meteor->frames[1], nullptr);
        const FramePtr parked = meteor->frames[0];
        // Keep puts a new frame object into the meteor and leaves the original whole, as others
        // may still hold it. The test does, and compares its pixels further down.
        ASSERT_NE(parked, original);
        ASSERT_NE(parked->spilled, nullptr);
        EXPECT_EQ(parked->gray.data, nullptr);
        EXPECT_EQ(parked->gray.width, c.width) << "the size stays readable";
        EXPECT_EQ(parked->gray.height, c.height);
        EXPECT_EQ(parked->color, nullptr);
        EXPECT_DOUBLE_EQ(parked->time, original->time);
        EXPECT_GT(tw::CurrentKeptFrameSpillUsage().disk_bytes, disk_before);

        // The pixels come back into the same frame object, so `parked`, taken before the call,
        // sees them too.
        EXPECT_TRUE(RestoreSpilledFrames(*meteor));
        EXPECT_EQ(parked->spilled, nullptr);
        EXPECT_EQ(Pixels(parked->gray), Pixels(original->gray));
        ASSERT_EQ(parked->color != nullptr, c.colour);
        if (c.colour) {
            EXPECT_EQ(Pixels(*parked->color), Pixels(*original->color));
        }
        // With its last frame read back the file takes no more space and is closed, although the
        // meteor and its frames live on.
        EXPECT_EQ(tw::CurrentKeptFrameSpillUsage().disk_bytes, disk_before);
        EXPECT_TRUE(tw::test::OpenFilesIn(folder.Path()).empty());
    }
}

TEST(KeptFrameSpill, FramesWithinTheBudgetOrSharedWithOneInMemoryStayInMemory) {
    TempFolder folder;
    const FramePtr shared = PaintedFrame(64, 16, false, 1);
    const FramePtr second = PaintedFrame(64, 16, false, 2);
    const FramePtr third = PaintedFrame(64, 16, false, 3);
    const std::uint64_t frame_bytes = ImageBytes(shared->gray);
    // Room for two frames. `first` uses it all with `shared` and `second`; in `later` the shared
    // frame costs nothing more, but `third` would be the third frame and goes over.
    KeptFrameSpill spill(2 * frame_bytes, folder.Path(), "clip.mp4");
    MeteorPtr first = MeteorWith({shared, second});
    // Over the budget: its own frame goes to disk, the shared one stays.
    MeteorPtr later = MeteorWith({shared, third});
    // Over the budget too, and sharing `third` with `later`: the same
    // parked frame stands for it.
    MeteorPtr last = MeteorWith({third});
    spill.Keep(*first);
    spill.Keep(*later);
    spill.Keep(*last);
    spill.Finish();
    EXPECT_EQ(first->frames, (std::vector<FramePtr>{shared, second}));
    EXPECT_EQ(later->frames[0], shared);
    ASSERT_NE(later->frames[1]->spilled, nullptr);
    EXPECT_EQ(last->frames[0], later->frames[1]);

    // Restoring `later` also fills the frame of `last`, since both hold the same parked object.
    // The second restore then has nothing to do and still reports success.
    ASSERT_TRUE(RestoreSpilledFrames(*later));
    EXPECT_EQ(Pixels(last->frames[0]->gray), Pixels(third->gray));
    EXPECT_TRUE(RestoreSpilledFrames(*last)) << "nothing left on disk to read";
}

TEST(KeptFrameSpill, AFrameParkedOnceStaysParkedForLaterMeteors) {
    TempFolder folder;
    const FramePtr one = PaintedFrame(64, 16, false, 1);
    const FramePtr two = PaintedFrame(64, 16, false, 2);
    // Room for one frame. `both` needs two, so it goes to disk whole and uses none of the budget,
    // instead of keeping one frame in memory and parking the other.
    KeptFrameSpill spill(ImageBytes(one->gray), folder.Path(), "clip.mp4");
    MeteorPtr both = MeteorWith({one, two});  // over the budget: both parked
    // Would fit the budget as a fresh frame, but is parked already: the
    // budget stays free and the meteor gets the parked frame.
    MeteorPtr again = MeteorWith({two});
    // One frame fits a budget of one frame, so this one stays in memory only if neither `both` nor
    // `again` was charged.
    MeteorPtr fresh = MeteorWith({PaintedFrame(64, 16, false, 3)});
    spill.Keep(*both);
    spill.Keep(*again);
    spill.Keep(*fresh);
    spill.Finish();
    EXPECT_EQ(again->frames[0], both->frames[1]);
    EXPECT_EQ(fresh->frames[0]->spilled, nullptr) << "the budget was still free";
}

TEST(KeptFrameSpill, TheFileHasNoNameAndGoesWithTheLastFrame) {
    TempFolder folder;
    std::vector<MeteorPtr> meteors;
    for (int i = 0; i < 3; ++i) meteors.push_back(MeteorWith({PaintedFrame(64, 16, false, i)}));
    {
        KeptFrameSpill spill(0, folder.Path(), "clip.mp4");
        for (const MeteorPtr& meteor : meteors) spill.Keep(*meteor);
        spill.Finish();
    }
    EXPECT_TRUE(fs::is_empty(folder.Path())) << "no name in the folder at any time";
    // The three frames of three meteors share a single open file.
    EXPECT_EQ(tw::test::OpenFilesIn(folder.Path()).size(), 1u);
    // The three ways to be done with a parked frame, one per meteor: dropping the frame, reading
    // it back, and dropping the whole meteor. The file must stay open until the last of them.
    meteors[0]->frames.clear();
    ASSERT_TRUE(RestoreSpilledFrames(*meteors[1]));
    EXPECT_FALSE(meteors[1]->frames.empty());
    EXPECT_EQ(tw::test::OpenFilesIn(folder.Path()).size(), 1u) << "one frame still waits";
    meteors[2].reset();
    EXPECT_TRUE(tw::test::OpenFilesIn(folder.Path()).empty());
}

TEST(KeptFrameSpill, WithoutAUsableFolderFramesBeyondTheBudgetStayInMemoryWithOneError) {
    TempFolder folder;
    const std::string not_a_folder = folder.File("file");
    std::ofstream(not_a_folder) << "in the way";
    const FramePtr kept = PaintedFrame(64, 16, false, 1);
    // The path names an ordinary file, so no spill file can be made in it. The budget holds just
    // `kept`, which leaves one frame each of the second and third meteor without a place on disk.
    KeptFrameSpill spill(ImageBytes(kept->gray), not_a_folder, "clip.mp4");
    MeteorPtr first = MeteorWith({kept});
    MeteorPtr second = MeteorWith({kept, PaintedFrame(64, 16, false, 2)});
    MeteorPtr third = MeteorWith({PaintedFrame(64, 16, false, 3)});
    LogCapture log;
    spill.Keep(*first);
    spill.Keep(*second);
    spill.Keep(*third);
    spill.Finish();
    EXPECT_EQ(first->frames, (std::vector<FramePtr>{kept}));
    ASSERT_EQ(second->frames.size(), 2u);
    ASSERT_EQ(third->frames.size(), 1u);
    for (const FramePtr& frame : {second->frames[1], third->frames[0]}) {
        EXPECT_EQ(frame->spilled, nullptr);
        EXPECT_NE(frame->gray.data, nullptr);
    }
    // Two meteors failed to go to disk, but the scan reports it once and not for each meteor.
    EXPECT_EQ(log.Count("error CamPlugin: cannot keep meteor frames of 'clip.mp4' on disk"), 1u);
}

// A file system with no room above the reserve gets nothing written: the
// frames stay in memory, and a scan whose meteors go to the consumer waits
// until the consumer has taken the meteors it handed over.
TEST(KeptFrameSpill, BelowTheReserveNothingIsWrittenAndTheScanWaitsForTheConsumer) {
    TempFolder folder;
    const FramePtr kept = PaintedFrame(64, 16, false, 1);
    // Half the range of a 64-bit number, 2^63 - 1 bytes. No disk has that much free, so the
    // reserve is never met, whatever machine runs the test.
    const std::uint64_t everything = ~std::uint64_t{0} / 2;
    struct Case {
        const char* name;
        bool queued;  // a meteor handed over waits in the consumer's queue
        bool taken;   // the consumer takes it
        bool stop;    // the scan is cancelled meanwhile
    };
    const Case cases[] = {
        {"nobody to wait for", false, false, false},
        {"the consumer takes the waiting meteor", true, true, false},
        {"a cancel ends the wait", true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeteorQueue queue;
        // The wait looks at this queue. When it is empty there is nothing a consumer could
        // release, and Keep must return without waiting.
        if (c.queued) queue.enqueue(MeteorWith({kept}));
        KeptFrameSpill spill(ImageBytes(kept->gray), folder.Path(), "clip.mp4", everything);
        std::atomic<bool> stop{false};
        spill.WaitForConsumer(&queue, [&stop] { return stop.load(); });
        MeteorPtr first = MeteorWith({PaintedFrame(64, 16, false, 2)});
        // The budget holds one frame and `first` takes it, so only the Keep of `second` can run
        // into the full disk and the wait.
        MeteorPtr second = MeteorWith({PaintedFrame(64, 16, false, 3)});
        LogCapture log;
        spill.Keep(*first);
        std::thread consumer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (c.taken) {
                MeteorPtr taken;
                queue.try_dequeue(taken);
                // The budget is taken by the frame of `first`, not by the one in the queue, so the
                // frames of `first` have to go to make room.
                first->frames.clear();  // saved, its frames let go
            }
            if (c.stop) stop = true;
        });
        const auto began = std::chrono::steady_clock::now();
        spill.Keep(*second);
        const auto waited = std::chrono::steady_clock::now() - began;
        // The thread uses queue, stop and first by reference and must end before they do. The join
        // also comes before the ASSERT below, which would leave the function and destroy a thread
        // that was never joined.
        consumer.join();
        spill.Finish();
        EXPECT_EQ(waited >= std::chrono::milliseconds(100), c.queued);
        ASSERT_EQ(second->frames.size(), 1u);
        EXPECT_EQ(second->frames[0]->spilled, nullptr) << "in memory";
        EXPECT_TRUE(tw::test::OpenFilesIn(folder.Path()).empty()) << "nothing written";
        EXPECT_EQ(
            log.Count("warning CamPlugin: no room to keep meteor frames of 'clip.mp4' on disk"),
            1u);
    }
}

TEST(KeptFrameSpillFolder, StartUpMakesAPrivateFolderAndRemovesOnlyLeftovers) {
    TempFolder data;
    const fs::path tmp = data.Path() / "tmp";
    // Things the sweep must leave alone: a directory and a symbolic link with the right prefix,
    // and a file with another name. Only the two plain files starting with kept-frames- count as
    // leftovers, hence the 2 below.
    fs::create_directories(tmp / "kept-frames-folder");
    std::ofstream(tmp / "kept-frames-a1B2c3") << "left by a crash";
    std::ofstream(tmp / "kept-frames-Zz9") << "left by a crash";
    std::ofstream(tmp / "notes.txt") << "not ours";
    std::ofstream(data.Path() / "elsewhere") << "not ours";
    fs::create_symlink(data.Path() / "elsewhere", tmp / "kept-frames-link");

    EXPECT_EQ(tw::PrepareKeptFrameSpillFolder(data.Path()), 2u);
    EXPECT_EQ(tw::KeptFrameSpillFolder(), tmp);
    EXPECT_FALSE(fs::exists(tmp / "kept-frames-a1B2c3"));
    EXPECT_FALSE(fs::exists(tmp / "kept-frames-Zz9"));
    EXPECT_TRUE(fs::is_directory(tmp / "kept-frames-folder"));
    EXPECT_TRUE(fs::exists(tmp / "notes.txt"));
    EXPECT_TRUE(fs::is_symlink(tmp / "kept-frames-link"));
    // The link is neither removed nor followed: the file it points to is still there.
    EXPECT_TRUE(fs::exists(data.Path() / "elsewhere"));
    // The folder existed before the call, so the call has to set owner-only access on an existing
    // folder and not just on one it makes.
    EXPECT_EQ(fs::status(tmp).permissions(), fs::perms::owner_all);

    // A data folder without the folder yet: made, nothing to remove.
    TempFolder fresh;
    EXPECT_EQ(tw::PrepareKeptFrameSpillFolder(fresh.Path()), 0u);
    EXPECT_TRUE(fs::is_directory(fresh.Path() / "tmp"));
    // A folder that does not exist counts as nothing removed and is no error.
    EXPECT_EQ(tw::RemoveLeftoverSpillFiles(fresh.Path() / "missing"), 0u);
}

}  // namespace
