// Whole synthetic streams through the chain and pending stages: a meteor waits
// until its chain is idle, a track broken in mid-flight stays one chain and
// leaves as one, an insect that darts and turns gives no meteor, a jump of
// the frame clock releases what was waiting before anything else, and the
// earliest start the detector tells for meteors to come holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "chain_builders.h"

namespace {

using namespace tw::synth;

// Meteors of one frame step, with the frame that returned them.
struct Release {
    int frame;
    std::vector<MeteorPtr> meteors;
};

std::vector<Release> FeedAll(Detector& detector, const Stream& stream) {
    std::vector<Release> releases;
    for (int k = 0; k < stream.frames; ++k) {
        auto meteors = Feed(detector, stream, k);
        if (!meteors.empty()) releases.push_back({k, std::move(meteors)});
    }
    return releases;
}

class ChainsEndToEnd : public ::testing::Test {
  protected:
    Simd::Motion::Options DiagnosedOptions() const {
        Simd::Motion::Options options;
        options.DebugTsvEnable = true;
        options.DebugDir = folder.Path().string();
        return options;
    }

    std::vector<DecisionRow> Decisions() const { return ReadDecisions(folder.Path()); }

    TempFolder folder;
    Detector detector;
};

Stream Of(const std::vector<MovingDash>& dashes, int frames) {
    Stream stream;
    stream.frames = frames;
    stream.draw = [dashes](int frame, View& view) {
        for (const auto& dash : dashes) dash.Draw(frame, view);
    };
    return stream;
}

TEST_F(ChainsEndToEnd, MeteorWaitsUntilItsChainHasBeenIdleForTheWindow) {
    detector.SetOptions(DiagnosedOptions());
    const MovingDash dash;
    const Stream stream = Of({dash}, dash.last + 1 + 12 * 25);
    const auto releases = FeedAll(detector, stream);

    ASSERT_EQ(releases.size(), 1u);
    ASSERT_EQ(releases[0].meteors.size(), 1u);
    const int frame = releases[0].frame;
    const double lastRegion = releases[0].meteors[0]->track.back().time;
    // The detector measures idleness as a difference of frame times.
    EXPECT_GE(stream.TimeOf(frame) - lastRegion, 10.0);
    EXPECT_LT(stream.TimeOf(frame - 1) - lastRegion, 10.0);
    EXPECT_TRUE(detector.FinishInternal(nullptr).empty());

    const auto rows = Decisions();
    const size_t staged = IndexOf(rows, "pending_stage", "pending", "pending");
    const size_t released = IndexOf(rows, "pending_resolve", "accept", "released_after_idle");
    ASSERT_LT(staged, rows.size());
    ASSERT_LT(released, rows.size());
    EXPECT_LT(staged, released);
    EXPECT_EQ(rows[staged].chainId, rows[released].chainId);
    EXPECT_NE(rows[staged].chainId, "-1");
}

TEST_F(ChainsEndToEnd, StreamEndingEarlyReleasesTheWaitingMeteorAtTheFinish) {
    detector.SetOptions(DiagnosedOptions());
    const MovingDash dash;
    const Stream stream = Of({dash}, dash.last + 1 + 3 * 25);
    EXPECT_TRUE(FeedAll(detector, stream).empty());

    const auto meteors = detector.FinishInternal(nullptr);
    ASSERT_EQ(meteors.size(), 1u);
    EXPECT_GE(meteors[0]->track.size(), 10u);
    EXPECT_TRUE(Has(Decisions(), "pending_resolve", "accept", "released_after_idle"));
}

TEST_F(ChainsEndToEnd, GapInMidTrackKeepsOneChainAndBothFragmentsLeaveTogether) {
    detector.SetOptions(DiagnosedOptions());
    // One dash, 12 px per frame, hidden for four frames in the middle.
    MovingDash before;
    before.first = 5;
    before.last = 14;
    MovingDash after = before;
    after.first = 19;
    after.last = 28;
    after.x0 = before.x0 + (after.first - before.first) * before.dx;
    const Stream stream = Of({before, after}, after.last + 1 + 12 * 25);
    const auto releases = FeedAll(detector, stream);

    ASSERT_EQ(releases.size(), 1u) << "both meteors leave in the same step";
    ASSERT_EQ(releases[0].meteors.size(), 2u);
    const auto rows = Decisions();
    std::vector<DecisionRow> staged;
    std::copy_if(rows.begin(), rows.end(), std::back_inserter(staged), [](const DecisionRow& row) {
        return row.stage == "pending_stage" && row.decision == "pending";
    });
    ASSERT_EQ(staged.size(), 2u);
    EXPECT_NE(staged[0].objectId, staged[1].objectId);
    EXPECT_EQ(staged[0].chainId, staged[1].chainId);
    EXPECT_NE(staged[0].chainId, "-1");
}

TEST_F(ChainsEndToEnd, InsectDartingInRightAnglesGivesNoMeteor) {
    detector.SetOptions(DiagnosedOptions());
    // Four straight legs of five frames at 10 px per frame, each turning 90
    // degrees after a pause of three frames (0.12 s) and starting 30 px along
    // its new heading. The whole flight fits the pending frame cap, so the
    // legs wait together until their chains are judged.
    std::vector<MovingDash> legs;
    const long steps[][2] = {{10, 0}, {0, 10}, {10, 0}, {0, 10}};
    long x = 300, y = 200;
    int first = 5;
    for (const auto& step : steps) {
        MovingDash leg;
        leg.first = first;
        leg.last = first + 4;
        leg.dx = step[0];
        leg.dy = step[1];
        leg.x0 = x + 3 * step[0];
        leg.y0 = y + 3 * step[1];
        legs.push_back(leg);
        x = leg.x0 + 4 * step[0];
        y = leg.y0 + 4 * step[1];
        first = leg.last + 4;
    }
    const Stream stream = Of(legs, first + 12 * 25);
    EXPECT_TRUE(RunStream(detector, stream).empty());

    const auto rows = Decisions();
    const bool refusedAsChain = std::any_of(rows.begin(), rows.end(), [](const DecisionRow& row) {
        return row.decision == "reject" &&
               (row.reason == "chain_deviation" || row.reason == "chain_shape_pending" ||
                row.reason == "chain_reassembled_shape_pending");
    });
    EXPECT_TRUE(refusedAsChain);
    EXPECT_FALSE(Has(rows, "pending_resolve", "accept", "released_after_idle"));
}

// After every frame the detector tells how early a meteor still to come may
// begin; a file scan holds its meteors on that word, so it must never be
// wrong: not for a track broken in mid-flight, whose second fragment takes the
// first one's start, nor while meteors wait in the pending stage. Once all is
// released and nothing moves, it is the frame's time.
TEST_F(ChainsEndToEnd, NoMeteorBeginsBeforeTheEarliestTimeToldBeforeIt) {
    MovingDash single;
    MovingDash before;
    before.last = 14;
    MovingDash after = before;
    after.first = 19;
    after.last = 28;
    after.x0 = before.x0 + (after.first - before.first) * before.dx;
    MovingDash crossing;
    crossing.first = 9;
    crossing.last = 20;
    crossing.x0 = 900;
    crossing.y0 = 200;
    crossing.dx = -8;
    crossing.dy = 6;
    MovingDash late = single;
    late.first = 60;
    late.last = 72;
    late.y0 = 500;
    struct Case {
        const char* name;
        std::vector<MovingDash> dashes;
        int frames;
        double duration_limit;
        std::size_t meteors;
    };
    const Case cases[] = {
        {"one dash", {single}, single.last + 1 + 12 * 25, 10.0, 1},
        {"a dash hidden for four frames in mid-flight",
         {before, after},
         after.last + 1 + 12 * 25,
         10.0,
         2},
        {"two dashes at once and one later",
         {single, crossing, late},
         late.last + 1 + 12 * 25,
         10.0,
         3},
        {"a dash still waiting at the end of the stream",
         {single, late},
         late.last + 1 + 25,
         10.0,
         2},
    };
    for (const Case& c : cases) {
        Detector fresh;
        Simd::Motion::Options options;
        options.DurationLimit = c.duration_limit;
        fresh.SetOptions(options);
        const Stream stream = Of(c.dashes, c.frames);
        std::vector<double> told;  // after each frame
        std::vector<std::pair<int, MeteorPtr>> found;
        for (int k = 0; k < stream.frames; ++k) {
            for (auto& meteor : Feed(fresh, stream, k)) found.emplace_back(k, meteor);
            told.push_back(fresh.EarliestEventTimeToCome(stream.TimeOf(k)));
        }
        for (auto& meteor : fresh.FinishInternal(nullptr))
            found.emplace_back(stream.frames, meteor);
        ASSERT_EQ(found.size(), c.meteors) << c.name;
        for (const auto& [frame, meteor] : found)
            for (int k = 0; k < frame; ++k)
                EXPECT_GE(meteor->eventTime, told[static_cast<std::size_t>(k)])
                    << c.name << ": returned at frame " << frame << ", told after frame " << k;
        if (found.back().first < stream.frames) {
            EXPECT_DOUBLE_EQ(told.back(), stream.TimeOf(stream.frames - 1)) << c.name;
        }
    }
}

TEST_F(ChainsEndToEnd, ClockJumpReleasesTheWaitingMeteorFirst) {
    auto options = DiagnosedOptions();
    options.DurationLimit = 5;
    detector.SetOptions(options);
    const MovingDash dash;
    Stream stream = Of({dash}, dash.last + 1 + 2 * 25);
    EXPECT_TRUE(FeedAll(detector, stream).empty());
    ASSERT_EQ(detector.tracking.pendingMeteors, 1u);

    // The next frame comes 30 s late: more than four times the 5 s window.
    auto frame = BlankFrame(stream.width, stream.height, stream.background);
    const auto meteors =
        detector.NextFrame(frame, stream.TimeOf(stream.frames - 1) + 30, nullptr, nullptr);
    ASSERT_FALSE(meteors.empty());
    EXPECT_GE(meteors.front()->track.size(), 10u);
    EXPECT_EQ(detector.tracking.pendingMeteors, 0u);
    EXPECT_TRUE(detector.tracking.motionChains.empty());
    EXPECT_TRUE(Has(Decisions(), "pending_resolve", "accept", "pending_time_reset_release"));
}

}  // namespace
