// The pending stage: staging, the memory caps and their overflow handling,
// frame references, and the resolution that releases or rejects whole groups.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>

#include "chain_builders.h"
#include "detector/pending_caps.h"

namespace {

using namespace tw::synth;
using Object = Detector::Object;

// Public, so that the cases of a table can set the fixture up.
class Pending : public ::testing::Test {
  public:
    void SetUp() override { Start(Simd::Motion::Options()); }

    // Changes the settings of the one detector but keeps its tracking state. Tests that call this
    // for each case therefore clear the chains, or all of `tracking`, themselves.
    void Start(Simd::Motion::Options options) {
        // The decision rows are the only trace of why a candidate was kept, released or dropped,
        // so they are written to the test's own folder for Rows() to read.
        options.DebugTsvEnable = true;
        options.DebugDir = folder.Path().string();
        detector.SetOptions(options);
        detector.scene.model.size = Point(1920, 1080);
        detector.scene.time = 100;
    }

    // A single-fragment chain of object `objectId` whose last point is at `lastTime`.
    int32_t MakeChain(int32_t objectId, double lastTime, double span = 0.2) {
        // Three points at `lastTime - span`, halfway and `lastTime`, so the default span ending at
        // 100 gives 99.8, 99.9 and 100. The row depends on the object: y is 140 for object 1 and
        // 180 for object 2, which keeps the chains apart.
        const int32_t id = AddChain(detector, Line(objectId, 3, lastTime - span, 100,
                                                   100 + 40 * objectId, 10, 0, span / 2));
        // Sets the end time without the rounding of start plus two steps, since the tests measure
        // the idle time from it right at the edge of the window.
        ChainOf(detector, id).lastTime = lastTime;
        return id;
    }

    // Stages a candidate of `objectId` into `chainId`, as the meteor decision does.
    bool Stage(int32_t chainId, int32_t objectId, std::vector<FramePtr> frames = Frames(3)) {
        // True means that the detector took the candidate over, which includes releasing or
        // dropping it at once. The begin time 99.5 is what a chain reports as `pendingSince`.
        return detector.StagePendingCandidate(chainId,
                                              Candidate(objectId, std::move(frames), 99.5));
    }

    // Objects that the meteor decision would have judged, so that their decision codes can be read.
    Detector::ObjectPtr Judged(int32_t id) {
        // The id has to equal the candidate's object id, because a rejection writes its code to
        // the object with that id. Call this after any reset of `tracking`, which would empty the
        // list it is added to.
        auto object = std::make_shared<Object>(id, MakeRegion(Around(10, 10), 99));
        detector.tracking.removedObjects.push_back(object);
        return object;
    }

    std::vector<DecisionRow> Rows() const { return ReadDecisions(folder.Path()); }

    // Declared before the detector and so destroyed after it: the folder is still there for as
    // long as the detector can write to it.
    TempFolder folder;
    Detector detector;
};

TEST(PendingCaps, FollowTheSettings) {
    struct Case {
        int32_t objectsLimit;
        int32_t frameBufferCount;
        tw::motion::PendingCaps caps;
    };
    // Chains follow the object limit within 1 to 32. Meteors are twice the chains but at least 16.
    // Frames are four times the buffer count within 64 to 240. So 9 and 17 give 9, 18 and 68,
    // while 40 and 100 are cut to 32, 64 and 240.
    const Case cases[] = {
        {8, 16, {8, 16, 64}},   {9, 17, {9, 18, 68}}, {40, 100, {32, 64, 240}},
        {32, 20, {32, 64, 80}}, {0, 0, {1, 16, 64}},
    };
    for (const Case& c : cases) {
        Simd::Motion::Options options;
        options.objectsLimit = c.objectsLimit;
        options.FrameBufferCount = c.frameBufferCount;
        const auto caps = tw::motion::PendingCapsOf(options);
        EXPECT_EQ(caps.chains, c.caps.chains) << c.objectsLimit;
        EXPECT_EQ(caps.meteors, c.caps.meteors) << c.objectsLimit;
        EXPECT_EQ(caps.frameRefs, c.caps.frameRefs) << c.frameBufferCount;
    }
}

TEST_F(Pending, GroupLeavesOnceItsChainIsIdleForTheWindow) {
    struct Case {
        double durationLimit;
        double window;
    };
    // The window is the duration limit held within 1 to 60 s, so 0.5 is raised to 1 and 300 is cut
    // to 60.
    const Case cases[] = {{0.5, 1}, {10, 10}, {300, 60}};
    for (const Case& c : cases) {
        Simd::Motion::Options options;
        options.DurationLimit = c.durationLimit;
        Start(options);
        // Start() keeps the chains of the case before, and this case needs its new chain alone.
        detector.tracking.motionChains.clear();
        const int32_t id = MakeChain(1, 100);
        ASSERT_TRUE(Stage(id, 1));
        // Just short of the window nothing may leave; the second call, at exactly the window, has
        // to release the group.
        detector.ResolvePendingChains(100 + c.window - 0.01, false);
        EXPECT_EQ(detector.tracking.pendingMeteors, 1u) << c.durationLimit;
        detector.ResolvePendingChains(100 + c.window, false);
        EXPECT_EQ(detector.tracking.pendingMeteors, 0u) << c.durationLimit;
        ASSERT_EQ(detector.tracking.readyMeteors.size(), 1u) << c.durationLimit;
        // Released meteors stay here until someone takes them, and the next case again expects
        // exactly one.
        detector.tracking.readyMeteors.clear();
        EXPECT_EQ(ChainOf(detector, id).releasedCount, 1u);
        // The chain itself outlives its group: it counts the release and goes back to having no
        // waiting time.
        EXPECT_EQ(ChainOf(detector, id).pendingSince, 0);
    }
    EXPECT_TRUE(Has(Rows(), "pending_resolve", "accept", "released_after_idle"));
}

TEST_F(Pending, OffWithoutAPositiveFiniteDurationLimit) {
    for (const double limit : {0.0, -3.0, std::numeric_limits<double>::infinity()}) {
        Simd::Motion::Options options;
        options.DurationLimit = limit;
        Start(options);
        const int32_t id = MakeChain(1, 100);
        auto candidate = Candidate(1, Frames(2));
        // The move only offers the candidate. With the stage off the call has to return false
        // before taking anything, so that the caller can still use the meteor.
        EXPECT_FALSE(detector.StagePendingCandidate(id, std::move(candidate))) << limit;
        EXPECT_TRUE(candidate.meteor) << "the candidate is left to the caller " << limit;
        EXPECT_EQ(detector.tracking.stagedTotal, 0u);
    }
}

TEST_F(Pending, StagingReleasesDropsOrHoldsTheCandidate) {
    // Released goes to the ready meteors, Dropped loses its frames, and Held waits in its chain.
    enum Outcome { Released, Dropped, Held };
    struct Case {
        const char* name;
        std::function<int32_t(Pending&)> chain;
        Outcome outcome;
        const char* reason;
    };
    const Case cases[] = {
        {"no chain", [](Pending&) { return -1; }, Released, "pending_missing_chain_release"},
        {"a vanished chain", [](Pending&) { return 42; }, Released,
         "pending_missing_chain_release"},
        {"an ambiguous chain",
         [](Pending& p) {
             const int32_t id = p.MakeChain(1, 100);
             ChainOf(p.detector, id).ambiguous = true;
             return id;
         },
         Released, "pending_ambiguous_release"},
        {"a chain over its duration",
         [](Pending& p) {
             const int32_t id = p.MakeChain(1, 100);
             ChainOf(p.detector, id).durationRejected = true;
             return id;
         },
         Dropped, "chain_duration_pending"},
        {"a chain continuing one over its duration",
         [](Pending& p) {
             // The flag is set on the earlier chain only. The chain that gets the candidate is
             // linked to it as its possible continuation and has to share its verdict.
             const int32_t before = p.MakeChain(2, 90);
             ChainOf(p.detector, before).durationRejected = true;
             const int32_t id = p.MakeChain(1, 100);
             ChainOf(p.detector, id).provisionalPredecessor = before;
             return id;
         },
         Dropped, "chain_duration_pending"},
        {"a settled chain", [](Pending& p) { return p.MakeChain(1, 100); }, Held, "pending"},
    };
    for (const Case& c : cases) {
        Start(Simd::Motion::Options());
        // Start() does not clear this. It has to happen before the object and the chain are made,
        // as both live in `tracking`.
        detector.tracking = {};
        const auto object = Judged(7);
        const int32_t chainId = c.chain(*this);
        auto frames = Frames(3);
        auto candidate = Candidate(7, frames, 99.5);
        // Kept because the candidate is moved away below; through it the test can still see
        // whether the meteor's frames were thrown out.
        const auto meteor = candidate.meteor;
        // True for all three outcomes: even a dropped candidate has been dealt with, and the
        // caller must not use it again.
        ASSERT_TRUE(detector.StagePendingCandidate(chainId, std::move(candidate))) << c.name;

        const auto rows = Rows();
        ASSERT_FALSE(rows.empty()) << c.name;
        EXPECT_EQ(rows.back().reason, c.reason) << c.name;
        EXPECT_EQ(rows.back().chainId, std::to_string(chainId)) << c.name;
        EXPECT_EQ(detector.tracking.readyMeteors.size(), c.outcome == Released ? 1u : 0u) << c.name;
        // Only dropping empties the frames. A released or held meteor still needs them.
        EXPECT_EQ(meteor->frames.empty(), c.outcome == Dropped) << c.name;
        // The code -11 marks a rejection for duration. A release or a hold leaves the object's
        // code at 0.
        EXPECT_EQ(object->decisionCode, c.outcome == Dropped ? -11 : 0) << c.name;
        EXPECT_EQ(detector.tracking.pendingMeteors, c.outcome == Held ? 1u : 0u) << c.name;
        // Only a held meteor has its frames counted against the frame cap.
        EXPECT_EQ(detector.tracking.pendingFrameRefs.size(), c.outcome == Held ? 3u : 0u) << c.name;
        if (c.outcome == Held) {
            EXPECT_EQ(ChainOf(detector, chainId).pendingSince, 99.5) << "the meteor's begin time";
            EXPECT_EQ(ChainOf(detector, chainId).stagedCount, 1u);
            EXPECT_EQ(detector.tracking.stagedTotal, 1u);
        }
        if (c.outcome == Dropped) {
            // Where the flag was set on the predecessor alone, staging has to have passed it on to
            // this chain.
            EXPECT_TRUE(ChainOf(detector, chainId).durationRejected) << c.name;
        }
        // Removes the rows of this case, so that the next one cannot pass by reading an old last
        // row.
        std::filesystem::remove(folder.Path() / "builtin_decisions_v2.tsv");
    }
}

TEST_F(Pending, SharedFramesCountOnceAndLeaveWithTheirLastHolder) {
    const auto frames = Frames(3);
    // Two frames cut from one camera frame: only the bundle's address counts.
    auto bundleOwner = std::make_shared<int>(0);
    // Shares ownership with the int but points to it as a bundle, which gives a unique address
    // without building a real bundle. It must never be dereferenced.
    const std::shared_ptr<FrameBundle> bundle(bundleOwner,
                                              reinterpret_cast<FrameBundle*>(bundleOwner.get()));
    const auto sameBundleA = BlankFrame(16, 8, 0);
    const auto sameBundleB = BlankFrame(16, 8, 0);
    sameBundleA->bundle = bundle;
    sameBundleB->bundle = bundle;

    const int32_t first = MakeChain(1, 100);
    const int32_t second = MakeChain(2, 100);
    // The two meteors name seven frames in all: 0, 1 and the bundle, then 1, 2, the bundle and 2
    // again. Four are distinct: 0, 1, 2 and the bundle.
    ASSERT_TRUE(Stage(first, 1, {frames[0], frames[1], sameBundleA}));
    ASSERT_TRUE(Stage(second, 2, {frames[1], frames[2], sameBundleB, frames[2]}));
    EXPECT_EQ(detector.tracking.pendingFrameRefs.size(), 4u);

    // Only frame 0 belonged to this meteor alone, so the count falls from 4 to 3. Frame 1 and the
    // bundle are still held by the second meteor.
    detector.ReleasePendingGroup(ChainOf(detector, first), "released_after_idle", false);
    EXPECT_EQ(detector.tracking.pendingFrameRefs.size(), 3u) << "frames of the other meteor stay";
    detector.RejectPendingGroup(ChainOf(detector, second), "chain_shape_pending", false);
    EXPECT_TRUE(detector.tracking.pendingFrameRefs.empty());
    EXPECT_EQ(detector.tracking.pendingMeteors, 0u);
    EXPECT_EQ(detector.tracking.releasedTotal, 1u);
    EXPECT_EQ(detector.tracking.rejectedTotal, 1u);
}

TEST_F(Pending, EstimatedBytesCountEachFrameOnceWithItsColour) {
    const auto frames = Frames(2);
    // Only this frame has colour, and both meteors hold it, so its grey and colour bytes would
    // show up twice if frames were counted per meteor.
    frames[1]->color = std::make_shared<View>(16, 8, View::Bgr24);
    ASSERT_TRUE(Stage(MakeChain(1, 100), 1, {frames[0], frames[1]}));
    ASSERT_TRUE(Stage(MakeChain(2, 100), 2, {frames[1]}));
    // Uses the stride and not the width, so any padding at the end of the rows counts as memory
    // too.
    const uint64_t grey = frames[0]->gray.height * frames[0]->gray.stride;
    const uint64_t colour = frames[1]->color->height * frames[1]->color->stride;
    EXPECT_EQ(detector.EstimatePendingFrameBytes(), 2 * grey + colour);
}

TEST_F(Pending, CandidateBeyondTheFrameCapAloneIsReleasedOrDropped) {
    // FrameBufferCount 20 gives a cap of 80 frames.
    const int32_t empty = MakeChain(1, 100);
    // One frame over the cap. No release of other groups could make this candidate fit, so it
    // cannot wait at all.
    ASSERT_TRUE(Stage(empty, 1, Frames(81)));
    EXPECT_EQ(detector.tracking.readyMeteors.size(), 1u) << "released when its chain holds nothing";
    EXPECT_EQ(detector.tracking.overflowReleasedTotal, 1u);
    EXPECT_TRUE(ChainOf(detector, empty).pending.empty());

    const int32_t holding = MakeChain(2, 100);
    // Three frames now wait in this chain, which changes the outcome for the next oversized
    // candidate: it is dropped instead of released.
    ASSERT_TRUE(Stage(holding, 2));
    auto big = Candidate(3, Frames(81));
    const auto meteor = big.meteor;
    ASSERT_TRUE(detector.StagePendingCandidate(holding, std::move(big)));
    EXPECT_TRUE(meteor->frames.empty()) << "dropped when its chain already waits";
    // The candidate that was already waiting is not touched by the drop.
    EXPECT_EQ(ChainOf(detector, holding).pending.size(), 1u);
    EXPECT_TRUE(Has(Rows(), "pending_capacity", "accept", "pending_overflow_release"));
    EXPECT_TRUE(Has(Rows(), "pending_capacity", "reject", "pending_overflow_dropped"));
}

TEST_F(Pending, SecondCandidateOfAFullChainIsDropped) {
    Simd::Motion::Options options;
    options.objectsLimit = 1;  // one chain and 16 meteors may wait
    Start(options);
    const int32_t id = MakeChain(1, 100);
    // Sixteen meteors of three frames make at most 48 frames, below the frame cap of 80, so it is
    // the meteor cap that the next candidate meets.
    for (int32_t k = 0; k < 16; ++k) ASSERT_TRUE(Stage(id, k));
    // The seventeenth candidate is dropped, yet the call still returns true, as the detector has
    // dealt with it.
    ASSERT_TRUE(Stage(id, 16));
    EXPECT_EQ(ChainOf(detector, id).pending.size(), 16u);
    EXPECT_TRUE(Has(Rows(), "pending_capacity", "reject", "pending_overflow_dropped"));
}

TEST_F(Pending, FullChainCapLetsTheWeakerTrackGo) {
    struct Case {
        const char* name;
        double waitingSpan;
        double incomingSpan;
        bool incomingReleased;
    };
    // The chain with the shorter span gives way. With equal spans the waiting group leaves and the
    // incoming one takes its place.
    const Case cases[] = {
        {"incoming shorter", 0.4, 0.2, true},
        {"equal spans", 0.3, 0.3, false},
        {"incoming longer", 0.2, 0.4, false},
    };
    for (const Case& c : cases) {
        Simd::Motion::Options options;
        options.objectsLimit = 1;
        Start(options);
        detector.tracking = {};
        // Both chains have three points and end at 100, so the span is what tells them apart.
        const int32_t waiting = MakeChain(1, 100, c.waitingSpan);
        const int32_t incoming = MakeChain(2, 100, c.incomingSpan);
        ASSERT_TRUE(Stage(waiting, 1));
        ASSERT_TRUE(Stage(incoming, 2));
        // The weaker group is released as a meteor and not thrown away, so exactly one is ready
        // whichever side loses.
        ASSERT_EQ(detector.tracking.readyMeteors.size(), 1u) << c.name;
        EXPECT_EQ(ChainOf(detector, waiting).pending.empty(), !c.incomingReleased) << c.name;
        EXPECT_EQ(ChainOf(detector, incoming).pending.empty(), c.incomingReleased) << c.name;
        EXPECT_EQ(detector.tracking.overflowReleasedTotal, 1u) << c.name;
        // The chain's own counter rises only if its waiting group was released. The detector's
        // total counts the release in both directions.
        EXPECT_EQ(ChainOf(detector, waiting).overflowReleasedCount, c.incomingReleased ? 0u : 1u)
            << c.name;
    }
}

TEST_F(Pending, FullChainCapRejectsAWaitingGroupOverItsDuration) {
    Simd::Motion::Options options;
    options.objectsLimit = 1;
    Start(options);
    const auto object = Judged(1);
    // Two fragments over 12 s: a strong chain, but over the 10 s limit.
    const int32_t waiting = AddChain(
        detector, Join(Line(1, 3, 88, 100, 100, 10, 0), Line(3, 3, 99.9, 200, 100, 10, 0)));
    // This chain starts at 87 and is over the limit as well, yet its candidate is held: when room
    // is needed, it is the waiting group that is judged.
    const int32_t incoming = AddChain(
        detector, Join(Line(2, 3, 87, 100, 500, 10, 0), Line(4, 3, 99.9, 200, 500, 10, 0)));
    ASSERT_TRUE(Stage(waiting, 1));
    ASSERT_TRUE(Stage(incoming, 2));
    EXPECT_TRUE(ChainOf(detector, waiting).durationRejected);
    EXPECT_TRUE(ChainOf(detector, waiting).pending.empty());
    EXPECT_EQ(object->decisionCode, -11);
    // Rejecting the waiting group already made room, so nothing is released.
    EXPECT_TRUE(detector.tracking.readyMeteors.empty());
    EXPECT_EQ(ChainOf(detector, incoming).pending.size(), 1u);
    EXPECT_TRUE(Has(Rows(), "pending_resolve", "reject", "chain_duration_pending"));
}

TEST_F(Pending, ResolutionReleasesRejectsOrKeepsEachGroup) {
    enum Outcome { Released, Rejected, Waiting };
    struct Case {
        const char* name;
        std::function<void(Pending&, int32_t id)> setUp;
        double time;
        bool flush;
        Outcome outcome;
        const char* reason;
        int32_t decisionCode;
    };
    const auto none = [](Pending&, int32_t) {};
    // No chain has the id 77. The group waits all the same, even when idle for 100 s, and only the
    // end of the stream lets it go.
    const auto waitsForPredecessor = [](Pending& p, int32_t id) {
        ChainOf(p.detector, id).provisionalPredecessor = 77;
    };
    // The chain's last point is at 100 and the window is 10 s, so time 110 is due and 109.9 is
    // not. A time before 100 means that the clock went back, and the group is released at once.
    const Case cases[] = {
        {"idle for the window", none, 110, false, Released, "released_after_idle", 0},
        {"not idle long enough", none, 109.9, false, Waiting, "", 0},
        {"end of stream", none, 100.1, true, Released, "released_after_idle", 0},
        {"clock went back", none, 99, false, Released, "pending_time_reset_release", 0},
        {"ambiguous", [](Pending& p, int32_t id) { ChainOf(p.detector, id).ambiguous = true; },
         100.1, false, Released, "pending_ambiguous_release", 0},
        {"waits for its predecessor", waitsForPredecessor, 200, false, Waiting, "", 0},
        {"waits for its predecessor, end of stream", waitsForPredecessor, 200, true, Released,
         "released_after_idle", 0},
        {"a later chain waits for it",
         [](Pending& p, int32_t id) {
             // Here the link runs the other way: a second chain may continue this one, so this
             // group has to wait for it however long it has been idle.
             const int32_t later = p.MakeChain(5, 100);
             ChainOf(p.detector, later).provisionalPredecessor = id;
         },
         200, false, Waiting, "", 0},
        {"over its duration",
         [](Pending& p, int32_t id) {
             // The points run from 88 to about 100, more than the 10 s limit. The fragment list
             // has to name the same object ids as the points, here 1 and 3.
             ChainOf(p.detector, id).points =
                 Join(Line(1, 3, 88, 100, 100, 10, 0), Line(3, 3, 99.9, 200, 100, 10, 0));
             ChainOf(p.detector, id).fragments = {1, 3};
         },
         100.1, false, Rejected, "chain_duration_pending", -11},
        {"crooked",
         [](Pending& p, int32_t id) {
             // Five points east to (140, 100), then five south from (140, 110): a right-angle
             // turn, which fails the shape check long before the window has passed.
             ChainOf(p.detector, id).points =
                 Join(Line(1, 5, 99, 100, 100, 10, 0), Line(3, 5, 99.5, 140, 110, 0, 10));
             ChainOf(p.detector, id).fragments = {1, 3};
         },
         100.1, false, Rejected, "chain_shape_pending", -10},
    };
    for (const Case& c : cases) {
        Start(Simd::Motion::Options());
        detector.tracking = {};
        const auto object = Judged(1);
        const int32_t id = MakeChain(1, 100);
        ASSERT_TRUE(Stage(id, 1));
        // Has to come after staging. An ambiguous chain, for instance, would make staging release
        // the candidate at once, and nothing would be left to resolve.
        c.setUp(*this, id);
        detector.ResolvePendingChains(c.time, c.flush);

        EXPECT_EQ(detector.tracking.pendingMeteors, c.outcome == Waiting ? 1u : 0u) << c.name;
        EXPECT_EQ(detector.tracking.readyMeteors.size(), c.outcome == Released ? 1u : 0u) << c.name;
        EXPECT_EQ(object->decisionCode, c.decisionCode) << c.name;
        const auto rows = Rows();
        ASSERT_FALSE(rows.empty());
        if (c.outcome == Waiting) {
            // A group that goes on waiting writes no decision row, so the row from its staging is
            // still the last one.
            EXPECT_EQ(rows.back().stage, "pending_stage") << c.name;
        } else {
            EXPECT_EQ(rows.back().reason, c.reason) << c.name;
        }
        // Each case reads the last row, so the rows of this one must be gone before the next
        // begins.
        std::filesystem::remove(folder.Path() / "builtin_decisions_v2.tsv");
    }
}

TEST_F(Pending, EveryResolutionWritesAStatisticsRow) {
    const int32_t id = MakeChain(1, 100);
    ASSERT_TRUE(Stage(id, 1));
    // The chain has been idle for only 0.1 s and its group stays, yet the statistics row is
    // written.
    detector.ResolvePendingChains(100.1, false);
    std::ifstream file(folder.Path() / "builtin_pending_v1.tsv");
    std::string header, row;
    // The first line holds the column names, so the second is the row to check.
    std::getline(file, header);
    std::getline(file, row);
    // Matches a run of neighbouring columns, tabs included; what stands before it in the row is
    // not compared.
    EXPECT_NE(row.find("\tframe\t1\t1\t3\t1\t0\t0\t0"), std::string::npos) << row;
}

}  // namespace
