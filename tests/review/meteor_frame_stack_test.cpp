// The preview's fallback picture, the stack of a meteor's kept frames: made
// only for a meteor that the event consumer has published, and never read
// from a meteor that the consumer is still saving on its own thread (its
// frames coming back from disk, stacked and let go there).
#include "ui/review/meteor_frame_stack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "app/shell_globals.h"
#include "camera/kept_frame_spill.h"
#include "pipeline/event_output/event_consumer.h"
#include "tests/pipeline/event_test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace pipeline_test;

// Whether `image` holds exactly the pixels of `expected`, row by row.
bool SamePixels(const GuiImage& image, const View& expected) {
    if (image.Width() != static_cast<int>(expected.width) ||
        image.Height() != static_cast<int>(expected.height) || image.Format() != expected.format)
        return false;
    const std::size_t row_bytes = expected.width * expected.PixelSize();
    for (std::size_t y = 0; y < expected.height; ++y)
        if (std::memcmp(image.data + y * image.stride, expected.Row(y), row_bytes) != 0)
            return false;
    return true;
}

TEST(FinishedMeteorFrameStack, StacksOnlyAPublishedMeteorThatStillKeepsFrames) {
    enum class Listed { kNo, kItself, kAnEqualCopy };
    struct Case {
        const char* name;
        bool colour;
        Listed listed;
        bool frames_let_go;
        bool image;
    };
    const Case cases[] = {
        {"published grey meteor", false, Listed::kItself, false, true},
        {"published colour meteor", true, Listed::kItself, false, true},
        {"meteor not published yet", false, Listed::kNo, false, false},
        {"only an equal copy published", false, Listed::kAnEqualCopy, false, false},
        {"published meteor whose frames were let go", false, Listed::kItself, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeteorShape shape;
        shape.colour = c.colour;
        const MeteorPtr meteor = MakeMeteor(shape);
        const View expected = StackMeteorFrames(*meteor);
        if (c.frames_let_go) meteor->frames.clear();
        std::mutex mutex;
        std::vector<MeteorPtr> published = {MakeFramelessMeteor(3, kEventTime - 60)};
        if (c.listed == Listed::kItself) published.push_back(meteor);
        if (c.listed == Listed::kAnEqualCopy)
            published.push_back(std::make_shared<Simd::Motion::Meteor>(*meteor));

        const GuiImage image = StackFinishedMeteorFrames(*meteor, published, mutex);
        EXPECT_EQ(!image.Empty(), c.image);
        if (c.image) {
            EXPECT_TRUE(SamePixels(image, expected));
        }
    }
}

// The file-detection page may be asked for a meteor of a scan while the
// consumer saves it: the frames of a whole-night scan wait on disk, and the
// consumer reads them back, stacks them and lets them go before it
// publishes the meteor. Under ThreadSanitizer any read of those frames from
// here would be reported.
TEST(FinishedMeteorFrameStack, LeavesTheFramesAloneWhileTheConsumerSavesTheMeteor) {
    EventWorkplace place;
    place.config.overlayWatermark = false;
    place.config.detConf = -1.0f;
    {
        std::lock_guard lock(storage_mtx);
        live_storage[3] = {"", "Roof East", ""};
    }
    std::vector<MeteorPtr> meteors;
    {
        KeptFrameSpill spill(0, place.folder.Path(), "night.mp4");
        for (int i = 0; i < 6; ++i) {
            MeteorShape shape;
            shape.event_time = kEventTime + 10.0 * i;
            meteors.push_back(MakeMeteor(shape));
            spill.Keep(*meteors.back());
        }
        spill.Finish();
    }
    for (const MeteorPtr& meteor : meteors)
        for (const auto& frame : meteor->frames) ASSERT_NE(frame->spilled, nullptr);

    MeteorQueue queue;
    for (const MeteorPtr& meteor : meteors) queue.enqueue(meteor);
    std::atomic<bool> drained{false};
    std::thread consumer([&] {
        Detect(queue, place.ctx);
        drained.store(true);
    });
    std::size_t stacks = 0;
    while (!drained.load())
        for (const MeteorPtr& meteor : meteors)
            if (!StackFinishedMeteorFrames(*meteor, place.latest, place.live_mtx).Empty()) ++stacks;
    consumer.join();

    EXPECT_EQ(stacks, 0u) << "a published meteor has let go of its frames";
    ASSERT_EQ(place.latest.size(), meteors.size());
    for (const MeteorPtr& meteor : meteors) {
        EXPECT_TRUE(fs::is_regular_file(meteor->picture)) << meteor->picture;
        EXPECT_TRUE(meteor->frames.empty());
    }
}

}  // namespace
