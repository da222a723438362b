// Reassembly of chains whose fragments continue each other into one track,
// and the rejection of tracks shaped like an insect's flight.
#include <gtest/gtest.h>

#include <functional>

#include "chain_builders.h"

namespace {

using namespace tw::synth;

// A detector at `width` x `height` whose chains, given as point lists, each
// hold one pending meteor.
struct Scene {
    explicit Scene(const std::vector<std::vector<ChainPoint>>& chains,
                   Simd::Motion::Options options = {}, Point size = Point(1920, 1080)) {
        detector.SetOptions(options);
        detector.scene.model.size = size;
        for (const auto& points : chains) {
            const int32_t id = AddChain(detector, points);
            ChainOf(detector, id).pending.push_back(Candidate(points.front().objectId, Frames(2)));
            ++detector.tracking.pendingMeteors;
        }
    }

    // Judges at the end of the stream.
    void Reassemble() { detector.ReassemblePendingInsectChains(200, true, 10); }

    size_t Chains() const { return detector.tracking.motionChains.size(); }
    size_t Rejected() const { return detector.tracking.rejectedTotal; }

    Detector detector;
};

// Five points heading east from (x, y), then, after `gap` seconds and one
// step south, five points heading south: a right-angle turn by two objects.
// Steps of 0.125 s keep the times exact, so that a gap of 0.5 s is exactly that.
std::vector<std::vector<ChainPoint>> Corner(double gap, long x = 300, long y = 300) {
    const auto east = Line(1, 5, 100, x, y, 10, 0, 0.125);
    const auto& end = east.back();
    return {east, Line(2, 5, end.time + gap, end.x, end.y + 10, 0, 10, 0.125)};
}

TEST(InsectReassembly, FragmentsLinkOnlyWithinHalfASecond) {
    struct Case {
        double gap;
        bool joined;
    };
    const Case cases[] = {{0.5, true}, {0.51, false}, {0.0, false}, {0.25, true}};
    for (const Case& c : cases) {
        Scene scene(Corner(c.gap));
        LogCapture log;
        scene.Reassemble();
        EXPECT_EQ(scene.Chains(), c.joined ? 1u : 2u) << c.gap;
        EXPECT_EQ(scene.Rejected(), c.joined ? 2u : 0u) << c.gap;
        EXPECT_EQ(log.Count("Builtin cached trajectory reassembled as insect: chain=0 chains=2 "
                            "fragments=2 points=10"),
                  c.joined ? 1u : 0u)
            << c.gap;
    }
}

TEST(InsectReassembly, RejectedGroupIsMergedIntoItsEarliestChain) {
    // The later leg comes first in the store.
    auto corner = Corner(0.2);
    Scene scene({corner[1], corner[0]});
    scene.Reassemble();
    ASSERT_EQ(scene.Chains(), 1u);
    const Chain& merged = scene.detector.tracking.motionChains.front();
    EXPECT_EQ(merged.id, 1) << "the chain with the earliest first point keeps its id";
    EXPECT_EQ(merged.points.size(), 10u);
    EXPECT_TRUE(merged.pending.empty());
    EXPECT_EQ(merged.rejectedCount, 2u);
    EXPECT_EQ(scene.detector.tracking.pendingMeteors, 0u);
}

TEST(InsectReassembly, StraightTrackCutIntoThreeChainsKeepsItsGroups) {
    Scene straight({Line(1, 4, 100, 100, 300, 12, 0), Line(2, 4, 100.3, 220, 300, 12, 0),
                    Line(3, 4, 100.6, 340, 300, 12, 0)});
    straight.Reassemble();
    EXPECT_EQ(straight.Chains(), 3u);
    EXPECT_EQ(straight.Rejected(), 0u);
}

TEST(InsectReassembly, TrackTurningAtRightAnglesIsRejected) {
    // Four fragments of three points: two heading east, then two heading north.
    Scene turning({Line(1, 3, 100, 100, 300, 10, 0), Line(2, 3, 100.2, 130, 300, 10, 0),
                   Line(3, 3, 100.4, 160, 290, 0, -10), Line(4, 3, 100.6, 160, 260, 0, -10)});
    turning.Reassemble();
    EXPECT_EQ(turning.Chains(), 1u);
    EXPECT_EQ(turning.Rejected(), 4u);
}

TEST(InsectReassembly, RunsOnlyWhenSwitchedOnAndAGroupIsDue) {
    struct Case {
        const char* name;
        std::function<void(Simd::Motion::Options&)> setUp;
        bool flush;
        double time;
        bool judged;
    };
    const auto none = [](Simd::Motion::Options&) {};
    const Case cases[] = {
        {"at the end of the stream", none, true, 100.5, true},
        {"a group idle for the window", none, false, 110.5, true},
        {"no group idle for the window yet", none, false, 110.4, false},
        {"shape tests off", [](auto& o) { o.MaxDeviationRatio = 0; }, true, 200, false},
        {"association off", [](auto& o) { o.PersistenceSearchRadius = 0; }, true, 200, false},
    };
    for (const Case& c : cases) {
        Simd::Motion::Options options;
        c.setUp(options);
        Scene scene(Corner(0.2), options);
        // The first leg ends at 100.5 and the second at 101.2.
        scene.detector.ReassemblePendingInsectChains(c.time, c.flush, 10);
        EXPECT_EQ(scene.Rejected(), c.judged ? 2u : 0u) << c.name;
    }
}

TEST(InsectReassembly, OnlyGroupsOfSixPointsAndPendingMeteorsAreJudged) {
    struct Case {
        const char* name;
        std::vector<std::vector<ChainPoint>> chains;
        bool pending;
        bool judged;
    };
    const auto shortLeg = Line(1, 3, 100, 300, 300, 10, 0);
    const auto& end = shortLeg.back();
    const Case cases[] = {
        {"five points",
         {shortLeg, Line(2, 2, end.time + 0.2, end.x, end.y + 10, 0, 10)},
         true,
         false},
        {"six points",
         {shortLeg, Line(2, 3, end.time + 0.2, end.x, end.y + 10, 0, 10)},
         true,
         true},
        {"nothing pending", Corner(0.2), false, false},
        {"one chain of two fragments", {Join(Corner(0.2)[0], Corner(0.2)[1])}, true, false},
    };
    for (const Case& c : cases) {
        Scene scene(c.chains);
        if (!c.pending)
            for (auto& chain : scene.detector.tracking.motionChains) chain.pending.clear();
        scene.Reassemble();
        EXPECT_EQ(scene.Chains(), c.judged ? 1u : c.chains.size()) << c.name;
        EXPECT_EQ(scene.Rejected(), c.judged ? c.chains.size() : 0u) << c.name;
    }
}

TEST(InsectReassembly, ChainsBelowTheBottomBoundaryTakeNoPart) {
    Scene low(Corner(0.2, 300, 895));
    low.Reassemble();
    EXPECT_EQ(low.Chains(), 2u);
    EXPECT_EQ(low.Rejected(), 0u);
}

TEST(InsectReassembly, ReachShrinksWithASmallPicture) {
    // The second leg starts 125 px from the end of the first, 0.4 s later,
    // both moving at 250 px/s: within reach at 1920 x 1080 (up to 160 px) but
    // not at 640 x 480 (up to 120 px).
    const auto east = Line(1, 5, 100, 100, 300, 10, 0);
    const auto south = Line(2, 5, east.back().time + 0.4, 140, 425, 0, 10);
    for (const bool small : {false, true}) {
        Scene scene({east, south}, Simd::Motion::Options(),
                    small ? Point(640, 480) : Point(1920, 1080));
        scene.Reassemble();
        EXPECT_EQ(scene.Chains(), small ? 2u : 1u) << small;
    }
}

}  // namespace
