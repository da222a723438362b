// The motion-chain store: capacity, eviction order, pruning, feeding points,
// decimation, the heading estimate and merging.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "chain_builders.h"

namespace {

using namespace tw::synth;
using Object = Detector::Object;

// Gives each test one Detector that has seen no frame: Start writes the frame size and the clock
// straight into the scene, so the tests can call single store operations with hand-made chains.
// Tests that loop over cases build a new Detector per case, because chain ids keep counting up and
// leftover chains would change the result of the next case.
class ChainStore : public ::testing::Test {
  protected:
    void SetUp() override { Start(Simd::Motion::Options()); }

    // Calling this again changes the options but keeps the same detector with its chains and
    // objects, so a test that wants other options has to call it before adding anything.
    void Start(const Simd::Motion::Options& options) {
        detector.SetOptions(options);
        detector.scene.model.size = Point(1920, 1080);
        detector.scene.time = 100;
    }

    // The regions are 0.04 s apart, so two centres with the default start end at 99.04, shortly
    // before the scene time of 100.
    Detector::ObjectPtr Moving(std::vector<Point> centres, double start = 99) {
        return AddTrack(detector, centres, start, 0.04, Object::Moving);
    }

    Detector detector;
};

TEST_F(ChainStore, CapacityFollowsTheLimit) {
    struct Case {
        int32_t limit;
        size_t capacity;
    };
    // Zero and negative limits select the default of 128. Positive limits are clamped to 32..1024,
    // so 1 becomes 32, 33 stays as it is and 5000 becomes 1024.
    const Case cases[] = {{0, 128}, {-5, 128}, {1, 32}, {32, 32}, {33, 33}, {5000, 1024}};
    for (const Case& c : cases) {
        // A new detector starts its chain ids at 0, which lets the fill loop compare each returned
        // id with its index.
        Detector fresh;
        Simd::Motion::Options options;
        options.MotionChainLimit = c.limit;
        fresh.SetOptions(options);
        // New chains are not ended, so nothing can be evicted.
        for (size_t i = 0; i < c.capacity; ++i)
            ASSERT_EQ(fresh.CreateMotionChain(false), static_cast<int32_t>(i)) << c.limit;
        // With the store full and no chain evictable, creation reports -1, and the check after it
        // shows that the failed call left the size alone.
        EXPECT_EQ(fresh.CreateMotionChain(false), -1) << c.limit;
        EXPECT_EQ(fresh.tracking.motionChains.size(), c.capacity) << c.limit;
    }
}

TEST_F(ChainStore, FullStoreOfIdleChainsMakesRoomOnlyForAnOrdinaryChain) {
    Simd::Motion::Options options;
    options.MotionChainLimit = 32;
    Start(options);
    LogCapture log;
    // The 32 chains have equal shapes and differ in object, position and start. Each starts 0.01 s
    // after the one before, so chain 0 ends at 99.08 and chain 31 at 99.39, and the last
    // observation picks the victim.
    for (int i = 0; i < 32; ++i)
        AddChain(detector, Line(i, 3, 99 + 0.01 * i, 100, 100 + 20 * i, 5, 0));
    // One record belongs to the chain that will be evicted and one to a chain that stays, so the
    // test can tell removal of the matching record from clearing the whole list.
    detector.tracking.terminatedRecords = {EndOf(0, 110, 100, 99.1), EndOf(1, 110, 120, 99.1)};
    // A prune in this frame already ran and found these chains too recent.
    detector.tracking.lastChainPruneTime = detector.scene.time;

    EXPECT_EQ(detector.CreateMotionChain(true), -1)
        << "an ambiguous chain only displaces an ambiguous one";
    EXPECT_EQ(detector.tracking.motionChains.size(), 32u);

    // The new chain gets id 32, not the freed id 0. Ids are not reused here, so an id kept
    // elsewhere cannot come to mean a different chain.
    EXPECT_EQ(detector.CreateMotionChain(false), 32);
    EXPECT_EQ(detector.tracking.motionChains.size(), 32u);
    EXPECT_EQ(detector.FindMotionChain(0), nullptr) << "the chain seen last the longest ago goes";
    // The numbers describe chain 0: one object, three points, and 99.08 - 99.00 = 0.080 s between
    // the first and the last of them.
    EXPECT_EQ(
        log.Count(
            "Builtin motion-chain capacity evict chain=0 ambiguous=false fragments=1 points=3 "
            "direction=false duration=0.080"),
        1u);
    ASSERT_EQ(detector.tracking.terminatedRecords.size(), 1u);
    EXPECT_EQ(detector.tracking.terminatedRecords[0].chainId, 1);
}

TEST_F(ChainStore, EvictionTakesTheLeastUsefulChainFirst) {
    // Both chains start alike; the case changes one of them. The second chain
    // (the higher id) is evicted unless they stay equal.
    const auto baseline = [](int32_t objectId) {
        // Four points, 10 pixels and 0.1 s apart, move 30 pixels in 0.3 s. That is enough for a
        // heading, which the two heading cases then take away from the second chain.
        return Line(objectId, 4, 90, 100, 100 + 50 * objectId, 10, 0, 0.1);
    };
    struct Case {
        const char* name;
        std::function<void(Chain& first, Chain& second)> change;
        // A tie evicts the lower id, which is the first chain. Each change therefore makes the
        // second chain the less useful one, so that its eviction can only come from the changed
        // key and not from the tie-break.
        bool secondGoes;
    };
    // Each change leaves the other keys alone where it can. Repeating an inner point raises the
    // count to five without touching the duration, and moving only the first time back lengthens
    // the chain from 0.3 to 1.3 s. An infinite speed ranks like a missing heading even though
    // hasDirection is still set. Since one key changes at a time, the cases show the direction of
    // each key but not which key outranks another.
    const Case cases[] = {
        {"ambiguous before clear", [](Chain&, Chain& b) { b.ambiguous = true; }, true},
        {"one fragment before several", [](Chain& a, Chain&) { a.fragments.push_back(7); }, true},
        {"shorter before longer", [](Chain& a, Chain&) { a.points.front().time -= 1; }, true},
        {"no heading before a heading", [](Chain&, Chain& b) { b.hasDirection = false; }, true},
        {"unusable heading before a heading",
         [](Chain&, Chain& b) { b.speed = std::numeric_limits<double>::infinity(); }, true},
        {"fewer points before more",
         [](Chain& a, Chain&) { a.points.insert(a.points.begin() + 1, a.points[1]); }, true},
        {"earlier last observation first",
         [](Chain& a, Chain&) {
             // Shifting all points together with lastTime keeps the duration at 0.3 s. Moving
             // lastTime alone would leave the chain at odds with its own points.
             for (auto& p : a.points) p.time += 1;
             a.lastTime += 1;
         },
         true},
        {"equal in every key: the lower id", [](Chain&, Chain&) {}, false},
    };
    for (const Case& c : cases) {
        Detector d;
        d.SetOptions(Simd::Motion::Options());
        const int32_t first = AddChain(d, baseline(0));
        const int32_t second = AddChain(d, baseline(1));
        c.change(ChainOf(d, first), ChainOf(d, second));
        // The argument says whether the chain that needs the room is ambiguous. With false, clear
        // and ambiguous chains may both be displaced.
        ASSERT_TRUE(d.EvictMotionChainForCapacity(false)) << c.name;
        EXPECT_EQ(d.FindMotionChain(c.secondGoes ? second : first), nullptr) << c.name;
        EXPECT_NE(d.FindMotionChain(c.secondGoes ? first : second), nullptr) << c.name;
    }
}

TEST_F(ChainStore, ProtectedChainsAreNeitherEvictedNorPruned) {
    struct Case {
        const char* name;
        // Adds a single reason for keeping the chain. Without it the chain is ended and idle, and
        // would be both evictable and due for pruning.
        std::function<void(Detector&, int32_t id)> protect;
    };
    const Case cases[] = {
        {"still fed", [](Detector& d, int32_t id) { ChainOf(d, id).ended = false; }},
        {"holds a pending meteor",
         [](Detector& d, int32_t id) { ChainOf(d, id).pending.push_back(Candidate(1)); }},
        {"waits for its predecessor",
         [](Detector& d, int32_t id) { ChainOf(d, id).provisionalPredecessor = 5; }},
        {"named as a predecessor",
         [](Detector& d, int32_t id) {
             // The successor is added as not ended, which protects it as well. Otherwise eviction
             // could take the successor and return true, and the check below would fail for the
             // wrong reason.
             const int32_t later = AddChain(d, Line(9, 3, 199, 500, 500, 5, 0), false);
             ChainOf(d, later).provisionalPredecessor = id;
         }},
        {"fed by a live object",
         [](Detector& d, int32_t id) {
             // The object's own regions have nothing to do with the chain; the link is the chainId
             // alone, held by an object in the Confirmed state.
             auto object = AddTrack(d, {Point(10, 10), Point(20, 10)}, 99, 0.04, Object::Confirmed);
             object->chainId = id;
         }},
    };
    for (const Case& c : cases) {
        Detector d;
        d.SetOptions(Simd::Motion::Options());
        const int32_t id = AddChain(d, Line(1, 3, 80, 100, 100, 10, 0));
        c.protect(d, id);
        EXPECT_FALSE(d.EvictMotionChainForCapacity(false)) << c.name;
        // The chain ended at 80.08, so at time 200 it has been idle for about 120 s. Age alone
        // would remove it, and only the protection can keep it.
        d.PruneMotionChains(200);
        EXPECT_NE(d.FindMotionChain(id), nullptr) << c.name;
    }
}

TEST_F(ChainStore, ObjectRetiredInThisFrameStillProtectsItsChainFromEviction) {
    const int32_t id = AddChain(detector, Line(1, 3, 80, 100, 100, 10, 0));
    auto retired = Moving({Point(10, 10), Point(20, 10)});
    retired->chainId = id;
    // The object now sits only in the list of objects removed in this frame, as the live list is
    // emptied next. Its state is still Moving, so its chain may yet be needed and must not be
    // evicted.
    detector.tracking.removedObjects = {retired};
    detector.tracking.objects.clear();
    EXPECT_FALSE(detector.EvictMotionChainForCapacity(false));
    // The state decides, not the presence in the list: once the object is Deleted, the same call
    // finds the chain free to go.
    retired->state = Object::Deleted;
    EXPECT_TRUE(detector.EvictMotionChainForCapacity(false));
}

TEST_F(ChainStore, PruningWaitsForTheRetention) {
    struct Case {
        double durationLimit;
        double retention;
    };
    // The retention follows the duration limit but does not drop below 1.5 s: a limit of 10 gives
    // 10 and a limit of 0.5 gives 1.5. An infinite limit also gives 1.5, since otherwise idle
    // chains would be kept forever.
    const Case cases[] = {{10, 10}, {0.5, 1.5}, {std::numeric_limits<double>::infinity(), 1.5}};
    for (const Case& c : cases) {
        Detector d;
        Simd::Motion::Options options;
        options.DurationLimit = c.durationLimit;
        d.SetOptions(options);
        const int32_t idle = AddChain(d, Line(1, 3, 99.9, 100, 100, 10, 0));
        // The last point lies at 99.98. Setting lastTime to exactly 100 makes the idle time equal
        // to the retention in the first prune below.
        ChainOf(d, idle).lastTime = 100;
        const int32_t kept = AddChain(d, Line(2, 3, 99.9, 100, 300, 10, 0), false);
        // The record of the kept chain is ten seconds older than the other one. It must survive
        // all the same, because records are dropped with their chain and not by their own age.
        d.tracking.terminatedRecords = {EndOf(idle, 120, 100, 100), EndOf(kept, 120, 300, 90)};

        // Idle for exactly the retention is not long enough; the comparison is strict, and the
        // extra 0.01 s in the next call tips it.
        d.PruneMotionChains(100 + c.retention);
        EXPECT_NE(d.FindMotionChain(idle), nullptr)
            << "not idle longer than the retention " << c.durationLimit;
        d.PruneMotionChains(100 + c.retention + 0.01);
        EXPECT_EQ(d.FindMotionChain(idle), nullptr) << c.durationLimit;
        ASSERT_EQ(d.tracking.terminatedRecords.size(), 1u) << "records follow their chain";
        EXPECT_EQ(d.tracking.terminatedRecords[0].chainId, kept);
    }
}

TEST_F(ChainStore, UpdateFeedsNewRegionsOnce) {
    auto single = Moving({Point(100, 100)});
    detector.UpdateMotionChain(single);
    EXPECT_EQ(single->chainId, -1) << "one region makes no chain";
    EXPECT_TRUE(detector.tracking.motionChains.empty());

    auto pair = Moving({Point(100, 200), Point(112, 200)});
    detector.UpdateMotionChain(pair);
    ASSERT_EQ(pair->chainId, 0);
    // chainRegions counts the regions already handed to the chain. The next update starts from
    // there, which is what keeps a region from being fed twice.
    EXPECT_EQ(pair->chainRegions, 2u);
    const Chain& chain = ChainOf(detector, 0);
    ASSERT_EQ(chain.points.size(), 2u);
    EXPECT_EQ(chain.points[1].x, 112);
    EXPECT_EQ(chain.fragments, std::vector<int32_t>{pair->id});
    EXPECT_DOUBLE_EQ(chain.lastTime, 99.04);

    pair->AddMovingRegion(MakeRegion(Around(124, 200), 99.08), detector.scene.model.size,
                          detector.options);
    detector.UpdateMotionChain(pair);
    // The repeated call finds no region beyond the count and adds nothing, so the chain has three
    // points and not four.
    detector.UpdateMotionChain(pair);
    EXPECT_EQ(ChainOf(detector, 0).points.size(), 3u);

    // Two regions would be enough for a chain, so only the Static state can be what prevents one
    // here.
    auto still = AddTrack(detector, {Point(10, 10), Point(30, 10)}, 99, 0.04, Object::Static);
    detector.UpdateMotionChain(still);
    EXPECT_EQ(still->chainId, -1) << "only Moving and Confirmed objects feed chains";

    // The object still holds chain id 0 and a count of three fed regions. The update has to notice
    // that the id no longer leads to a chain and start over, or the new chain would miss the
    // earlier points.
    detector.tracking.motionChains.clear();
    detector.UpdateMotionChain(pair);
    EXPECT_EQ(pair->chainId, 1) << "a vanished chain is replaced by a new one with all regions";
    EXPECT_EQ(ChainOf(detector, 1).points.size(), 3u);
}

TEST_F(ChainStore, PointsStayBoundedAndFragmentsStopAtSixteen) {
    const int32_t id = AddChain(detector, {}, false);
    // x doubles as the running number of the point and also sets its time, 1 ms apart, so the
    // checks can tell from x which points survived. The chain is looked up again on each call.
    const auto append = [&](long x, int32_t objectId) {
        detector.AppendMotionChainPoint(ChainOf(detector, id),
                                        *MakeRegion(Around(x, 100), 100 + x * 0.001), objectId);
    };
    // Twelve points per object give the ids 0 to 15 over 191 points, so the list of fragments
    // reaches sixteen before the point limit is met.
    for (long i = 0; i < 191; ++i) append(i, static_cast<int32_t>(i / 12));
    EXPECT_EQ(ChainOf(detector, id).points.size(), 191u);
    append(191, 15);
    EXPECT_EQ(ChainOf(detector, id).points.size(), 192u);
    // This append finds 192 points and thins them first: the even indices 0 to 190 give 96 points,
    // the last one at index 191 makes 97, and the new point makes 98.
    append(192, 16);
    const Chain& chain = ChainOf(detector, id);
    EXPECT_EQ(chain.points.size(), 98u) << "decimated to 97, then the new point";
    EXPECT_EQ(chain.points.front().x, 0);
    EXPECT_EQ(chain.points[96].x, 191) << "the old last point survives";
    EXPECT_EQ(chain.points.back().x, 192);
    EXPECT_EQ(chain.fragments.size(), 16u) << "a seventeenth object is not recorded";
    EXPECT_EQ(chain.points.back().objectId, 16) << "but its points are";
}

TEST_F(ChainStore, SameRegionTwiceChangesNothing) {
    const int32_t id = AddChain(detector, {}, false);
    // The horizontal centre is (10 + 21) / 2 = 15.5, which tests the rounding as well.
    const auto region = MakeRegion(Rect(10, 10, 21, 20), 100);
    detector.AppendMotionChainPoint(ChainOf(detector, id), *region, 3);
    Chain& chain = ChainOf(detector, id);
    // Marker values: if the second append wrote the rectangle or the time before noticing the
    // repeated region, these would be overwritten.
    chain.lastRect = Rect(0, 0, 1, 1);
    chain.lastTime = 7;
    detector.AppendMotionChainPoint(chain, *region, 3);
    EXPECT_EQ(chain.points.size(), 1u);
    EXPECT_EQ(chain.points[0].x, 16) << "15.5 rounds away from zero";
    EXPECT_EQ(chain.lastRect.right, 1);
    EXPECT_EQ(chain.lastTime, 7);
}

TEST_F(ChainStore, DecimationKeepsEverySecondPointAndTheLast) {
    struct Case {
        int count;
        std::vector<int32_t> kept;
    };
    // With an odd count the last point already has an even index and must not appear twice, so 5
    // gives 0, 2, 4. With an even count it is added to the others, so 4 gives 0, 2, 3.
    const Case cases[] = {
        {2, {0, 1}}, {3, {0, 2}}, {4, {0, 2, 3}}, {5, {0, 2, 4}}, {6, {0, 2, 4, 5}}};
    for (const Case& c : cases) {
        // One pixel per step from zero makes x equal to the index of the point.
        auto points = Line(1, c.count, 0, 0, 0, 1, 0);
        Detector::DecimateMotionChainPoints(points);
        std::vector<int32_t> xs;
        for (const auto& p : points) xs.push_back(p.x);
        EXPECT_EQ(xs, c.kept) << c.count;
    }
}

TEST_F(ChainStore, HeadingComesFromTheLastEightPointsOrTheWholeChain) {
    struct Case {
        const char* name;
        std::vector<ChainPoint> points;
        bool hasDirection;
        double speed;
    };
    // The distance decides, not the speed: 12 pixels in 0.1 s count, 10 pixels in the same time do
    // not. In the slow chain of 15 points the last eight span only 7 pixels, so the whole chain is
    // tried: 14 pixels in 7 s give 2 pixels per second. The chain of 10 points moves at the same
    // speed but covers only 9 pixels. Without elapsed time there is no speed, however far the
    // points lie apart.
    const Case cases[] = {
        {"a fast pair", Line(1, 2, 0, 0, 0, 12, 0, 0.1), true, 120},
        {"too short a step", Line(1, 2, 0, 0, 0, 10, 0, 0.1), false, 0},
        {"slow recent points, long chain", Line(1, 15, 0, 0, 0, 0, 1, 0.5), true, 2},
        {"slow everywhere", Line(1, 10, 0, 0, 0, 0, 1, 0.5), false, 0},
        {"no time passes", Line(1, 3, 0, 0, 0, 20, 0, 0), false, 0},
    };
    for (const Case& c : cases) {
        Chain chain;
        chain.points = c.points;
        Detector::UpdateMotionChainDirection(chain);
        EXPECT_EQ(chain.hasDirection, c.hasDirection) << c.name;
        EXPECT_DOUBLE_EQ(chain.speed, c.speed) << c.name;
    }
}

TEST_F(ChainStore, MergeJoinsEverythingIntoTheTarget) {
    const int32_t target = AddChain(detector, Line(1, 4, 99, 100, 100, 10, 0));
    // The first point repeats the target's second one: object 1 at 99.04 and x = 110. The merge
    // thus has 4 + 5 points to join and keeps 8.
    const int32_t source = AddChain(
        detector, Join(Line(1, 1, 99.04, 110, 100, 0, 0), Line(2, 4, 99.5, 200, 100, 10, 0)));
    const int32_t waiting = AddChain(detector, Line(3, 3, 99.9, 400, 100, 10, 0), false);
    // Once the source is gone, a chain that waited for it would wait for an id that no longer
    // exists, so the merge has to redirect it to the target.
    ChainOf(detector, waiting).provisionalPredecessor = source;
    // The same redirection would make the target its own predecessor, and it would then wait for
    // itself. The merge must clear the link to -1 instead.
    ChainOf(detector, target).provisionalPredecessor = source;
    ChainOf(detector, target).pending.push_back(Candidate(1));
    ChainOf(detector, target).pendingSince = 99.5;
    ChainOf(detector, source).pending.push_back(Candidate(2));
    // Earlier than the target's 99.5. The merged group keeps the earlier start, so that merging
    // does not restart the waiting time.
    ChainOf(detector, source).pendingSince = 99.2;
    ChainOf(detector, source).stagedCount = 2;
    detector.tracking.terminatedRecords = {EndOf(source, 230, 100, 99.62)};
    // Both chains were added as ended. This live object feeds the source, so after the merge it
    // must point to the target and the target must count as still fed.
    auto feeding = Moving({Point(230, 100), Point(240, 100)});
    feeding->chainId = source;

    // Read before the merge, because the source chain does not exist afterwards.
    const double sourceEnd = ChainOf(detector, source).lastTime;
    ASSERT_TRUE(detector.MergeMotionChainIds(target, source, false));
    EXPECT_EQ(detector.FindMotionChain(source), nullptr);
    const Chain& merged = ChainOf(detector, target);
    EXPECT_EQ(merged.points.size(), 8u) << "the shared point is kept once";
    EXPECT_TRUE(
        std::is_sorted(merged.points.begin(), merged.points.end(),
                       [](const ChainPoint& a, const ChainPoint& b) { return a.time < b.time; }));
    EXPECT_EQ(merged.fragments, (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(merged.lastTime, sourceEnd) << "the later end wins";
    EXPECT_EQ(merged.pending.size(), 2u);
    EXPECT_DOUBLE_EQ(merged.pendingSince, 99.2);
    EXPECT_EQ(merged.stagedCount, 2u);
    EXPECT_FALSE(merged.ambiguous);
    EXPECT_FALSE(merged.ended) << "a Moving object feeds it";
    EXPECT_EQ(merged.provisionalPredecessor, -1) << "a chain does not wait for itself";
    EXPECT_EQ(ChainOf(detector, waiting).provisionalPredecessor, target);
    EXPECT_EQ(detector.tracking.terminatedRecords[0].chainId, target);
    EXPECT_EQ(feeding->chainId, target);
}

TEST_F(ChainStore, MergeEdgeCases) {
    const int32_t a = AddChain(detector, Line(1, 4, 99, 100, 100, 10, 0));
    const int32_t b = AddChain(detector, Line(2, 4, 99.5, 200, 100, 10, 0));
    // Returns true because both ids already name one chain, yet the ambiguous flag passed here is
    // not applied.
    EXPECT_TRUE(detector.MergeMotionChainIds(a, a, true));
    EXPECT_FALSE(ChainOf(detector, a).ambiguous) << "merging into itself changes nothing";
    // An unknown id on either side makes the merge fail before it changes anything, so both chains
    // are still there.
    EXPECT_FALSE(detector.MergeMotionChainIds(a, 9, false));
    EXPECT_FALSE(detector.MergeMotionChainIds(-1, b, false));
    EXPECT_EQ(detector.tracking.motionChains.size(), 2u);

    // The flag is set on the source only and must carry over to the target, whose own pending
    // meteor then has to be dropped.
    ChainOf(detector, b).durationRejected = true;
    ChainOf(detector, a).pending.push_back(Candidate(1, Frames(2)));
    // The meteor is put in by hand, so the frame references and the count of pending meteors have
    // to be set to match it. The merge must undo both; references left behind would go on counting
    // frames for a meteor that is gone.
    detector.AddPendingFrameRefs(ChainOf(detector, a).pending.back());
    detector.tracking.pendingMeteors = 1;
    ASSERT_TRUE(detector.MergeMotionChainIds(a, b, true));
    const Chain& merged = ChainOf(detector, a);
    EXPECT_TRUE(merged.ambiguous);
    EXPECT_TRUE(merged.durationRejected);
    EXPECT_TRUE(merged.pending.empty()) << "a chain over its duration gives up its group";
    EXPECT_EQ(merged.rejectedCount, 1u);
    EXPECT_EQ(detector.tracking.pendingMeteors, 0u);
    EXPECT_TRUE(detector.tracking.pendingFrameRefs.empty());
}

TEST_F(ChainStore, MergeSortsPointsSafelyWhenTheFrameClockBroke) {
    // A frame time that is not a number must not break the sort: such points go last.
    auto broken = Line(1, 40, 99, 100, 100, 1, 0);
    // Indices 0, 3, ... 39 are broken, 14 of 40. NaN compares false with everything, so ordering
    // by time alone would not be a valid ordering for a sort.
    for (size_t i = 0; i < broken.size(); i += 3)
        broken[i].time = std::numeric_limits<double>::quiet_NaN();
    // This chain runs from 98 to 99.56 and the usable points of the other start at 99.04. The
    // ranges overlap, so appending one chain to the other would not give sorted points.
    const int32_t target = AddChain(detector, Line(2, 40, 98, 100, 300, 1, 0));
    const int32_t source = AddChain(detector, broken);
    ASSERT_TRUE(detector.MergeMotionChainIds(target, source, false));
    const auto& points = ChainOf(detector, target).points;
    // No point is lost: those with a broken time are moved to the end, not dropped.
    ASSERT_EQ(points.size(), 80u);
    const auto firstBroken = std::find_if(points.begin(), points.end(),
                                          [](const ChainPoint& p) { return std::isnan(p.time); });
    EXPECT_EQ(points.end() - firstBroken, 14);
    EXPECT_TRUE(std::all_of(firstBroken, points.end(),
                            [](const ChainPoint& p) { return std::isnan(p.time); }));
    EXPECT_TRUE(
        std::is_sorted(points.begin(), firstBroken,
                       [](const ChainPoint& a, const ChainPoint& b) { return a.time < b.time; }));
}

TEST_F(ChainStore, MergingTwoObjectsJoinsTheirChains) {
    struct Case {
        const char* name;
        bool mergedHasChain;
        bool absorbedHasChain;
        bool sameChain;
        // If both objects have chains, the one of the surviving object is kept, even though the
        // absorbed object's chain started earlier.
        int32_t expected;  // chain of both objects afterwards; -1: untouched
    };
    const Case cases[] = {
        {"neither", false, false, false, -1},       {"only the absorbed", false, true, false, 1},
        {"only the merged", true, false, false, 0}, {"the same", true, true, true, 0},
        {"different", true, true, false, 0},
    };
    for (const Case& c : cases) {
        Detector d;
        d.SetOptions(Simd::Motion::Options());
        AddChain(d, Line(1, 3, 99, 100, 100, 10, 0));
        AddChain(d, Line(2, 3, 98, 40, 100, 10, 0));
        auto absorbed = AddTrack(d, {Point(40, 100), Point(50, 100)}, 98, 0.04, Object::Deleted);
        auto merged = AddTrack(d, {Point(100, 100), Point(110, 100), Point(120, 100)}, 99, 0.04,
                               Object::Confirmed);
        // No chain has id 7. A stale id must be treated like no chain at all, while the absorbed
        // object covers the plain -1.
        merged->chainId = c.mergedHasChain ? 0 : 7;
        absorbed->chainId = c.absorbedHasChain ? (c.sameChain ? 0 : 1) : -1;
        // A marker that does not match the object's three regions. It must become 3 once the
        // chains are joined, so that no region is fed again, and must stay 1 if neither object has
        // a chain.
        merged->chainRegions = 1;
        d.MergeMotionChains(merged, absorbed);
        if (c.expected < 0) {
            EXPECT_EQ(merged->chainRegions, 1u) << c.name;
            continue;
        }
        EXPECT_EQ(merged->chainId, c.expected) << c.name;
        EXPECT_EQ(absorbed->chainId, c.expected) << c.name;
        EXPECT_EQ(merged->chainRegions, 3u) << c.name;
    }
}

}  // namespace
