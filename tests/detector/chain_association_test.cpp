// Association of new objects with motion chains: the matching tests, the
// choice among several chains, provisional links across long gaps and their
// resolution.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "chain_builders.h"

namespace {

using namespace tw::synth;
using Object = Detector::Object;

// Sets the picture size by hand because these tests feed no frames. The size matters to the
// matching: the tight-turn cases below allow a centre 20 px away at 1920 x 1080 but only 10 px at
// 640 x 480.
void Configure(Detector& detector, const Simd::Motion::Options& options,
               Point size = Point(1920, 1080)) {
    detector.SetOptions(options);
    detector.scene.model.size = size;
}

// An angle tolerance of 0 turns off the heading tests, so a record matches by distance alone and
// its error is simply distance divided by radius.
Simd::Motion::Options RadiusOnly(int32_t radius) {
    Simd::Motion::Options options;
    options.PersistenceSearchRadius = radius;
    options.PersistenceAngleTol = 0;
    return options;
}

// A new object at (x, y) seen at `time`, associated as object creation does.
Detector::ObjectPtr NewObject(Detector& detector, long x, long y, double time) {
    auto object =
        std::make_shared<Object>(detector.tracking.nextObjectId++, MakeRegion(Around(x, y), time));
    // The region has to exist before this call, since the association works from the object's
    // first position and time.
    detector.AssignMotionChain(object, object->regions.front());
    return object;
}

// A record heading east at `speed` pixels per second.
Record EastboundEnd(int32_t chainId, long x, long y, double endTime, double speed) {
    // EndOf leaves the record without a heading; direction, speed and hasDirection are set
    // together so that the position can be projected forward across a gap.
    Record record = EndOf(chainId, x, y, endTime);
    record.direction = {1, 0};
    record.speed = speed;
    record.hasDirection = true;
    return record;
}

// With a radius of 100, distances of 20 and 31 px give errors 0.2 and 0.31. Their ratio of 0.65 is
// under two thirds, so the nearer chain wins. Distances of 20 and 29 give 0.69, too close to call,
// and the object starts chain 2, marked ambiguous. Two errors of 0 are a tie, not a win for
// either.
TEST(Association, ClearWinnerNeedsAtMostTwoThirdsOfTheRunnerUpsError) {
    struct Case {
        const char* name;
        long firstDistance;
        long secondDistance;
        int32_t chain;  // 2: a new ambiguous chain
    };
    const Case cases[] = {
        {"errors 0.2 and 0.31", 20, 31, 0},
        {"errors 0.31 and 0.2", 31, 20, 1},
        {"errors 0.2 and 0.29", 20, 29, 2},
        {"errors 0 and 0", 0, 0, 2},
    };
    for (const Case& c : cases) {
        Detector detector;
        Configure(detector, RadiusOnly(100));
        // Both chains lie well away from (500, 500); the terminated records set below are what
        // bring them within reach. Chain ids count from 0 in the order of adding, and the records
        // refer to them by those ids.
        AddChain(detector, Line(1, 3, 99, 300, 300, 10, 0));
        AddChain(detector, Line(2, 3, 99, 300, 700, 10, 0));
        detector.tracking.terminatedRecords = {EndOf(0, 500 + c.firstDistance, 500, 100),
                                               EndOf(1, 500, 500 + c.secondDistance, 100)};
        const auto object = NewObject(detector, 500, 500, 100.1);
        EXPECT_EQ(object->chainId, c.chain) << c.name;
        EXPECT_EQ(ChainOf(detector, object->chainId).ambiguous, c.chain == 2) << c.name;
        // AddChain made the chains ended, so this also checks that an object joining a chain opens
        // it again.
        EXPECT_FALSE(ChainOf(detector, object->chainId).ended) << c.name;
    }
}

// EndOf starts a record one second before its end, here at 99. A confirmed fragment hands that
// start to the object, while an unconfirmed one still gives its chain but leaves the object's own
// start of 100.2.
TEST(Association, AttachedObjectTakesTheStartOfTheConfirmedFragmentItContinues) {
    for (const bool confirmed : {true, false}) {
        Detector detector;
        Configure(detector, RadiusOnly(60));
        AddChain(detector, Line(1, 3, 99, 300, 300, 10, 0));
        detector.tracking.terminatedRecords = {EndOf(0, 510, 500, 100, confirmed)};
        const auto object = NewObject(detector, 500, 500, 100.2);
        EXPECT_EQ(object->chainId, 0);
        EXPECT_DOUBLE_EQ(object->startTime, confirmed ? 99.0 : 100.2) << confirmed;
    }
}

// The record lies exactly where the object appears, so only the zero radius can prevent the match.
// No chain is opened for the object either, hence the unchanged count of one.
TEST(Association, SwitchedOffWithoutASearchRadius) {
    Detector detector;
    Configure(detector, RadiusOnly(0));
    AddChain(detector, Line(1, 3, 99, 300, 300, 10, 0));
    detector.tracking.terminatedRecords = {EndOf(0, 500, 500, 100)};
    EXPECT_EQ(NewObject(detector, 500, 500, 100.1)->chainId, -1);
    EXPECT_EQ(detector.tracking.motionChains.size(), 1u);
}

// The track moves 12 px every 0.04 s and ends at x = 136 at 100.12. After 0.16 s it is expected at
// 136 + 4 * 12 = 184, which is where the first new object appears.
TEST(Association, MovingObjectAnchorsItsChainForANewFragmentAhead) {
    Detector detector;
    Configure(detector, Simd::Motion::Options());
    auto anchor = AddTrack(
        detector, {Point(100, 500), Point(112, 500), Point(124, 500), Point(136, 500)}, 100);
    // Gives the moving track a chain of its own; without it the new object would have no chain to
    // join.
    detector.UpdateMotionChain(anchor);
    ASSERT_EQ(anchor->chainId, 0);
    // Four frames later the body shows up where it would have flown on.
    EXPECT_EQ(NewObject(detector, 136 + 4 * 12, 500, 100.12 + 0.16)->chainId, 0);
    EXPECT_EQ(NewObject(detector, 136, 700, 100.12 + 0.16)->chainId, -1)
        << "nothing matches far off the line";
}

// The third chain's record sits right on the object with error 0, yet the chains already rejected
// for their duration take precedence over it. Between those two, both at error 0.1, the later last
// time decides. When the times are equal neither is chosen, and the object starts chain 3, which
// inherits the duration rejection.
TEST(Association, OverDurationChainsPreferTheLatest) {
    struct Case {
        const char* name;
        double secondLastTime;
        bool joinsFirst;
    };
    const Case cases[] = {{"the first ended later", 99.5, true},
                          {"both ended together", 100.0, false}};
    for (const Case& c : cases) {
        Detector detector;
        Configure(detector, RadiusOnly(100));
        AddChain(detector, Line(1, 3, 90, 300, 300, 10, 0));
        AddChain(detector, Line(2, 3, 90, 300, 600, 10, 0));
        AddChain(detector, Line(3, 3, 90, 300, 900, 10, 0));
        ChainOf(detector, 0).durationRejected = true;
        // AddChain took the last time from the points, about 90.08, so it is overwritten to
        // control which chain ended later.
        ChainOf(detector, 0).lastTime = 100.0;
        ChainOf(detector, 1).durationRejected = true;
        ChainOf(detector, 1).lastTime = c.secondLastTime;
        detector.tracking.terminatedRecords = {EndOf(0, 510, 500, 100), EndOf(1, 500, 510, 100),
                                               EndOf(2, 500, 500, 100)};
        const auto object = NewObject(detector, 500, 500, 100.1);
        if (c.joinsFirst) {
            EXPECT_EQ(object->chainId, 0) << c.name;
            EXPECT_FALSE(ChainOf(detector, 0).ended) << c.name;
            // The record is confirmed and starts at 99, but joining a chain that was rejected for
            // duration leaves the object's own start alone.
            EXPECT_DOUBLE_EQ(object->startTime, 100.1) << "no start taken over " << c.name;
        } else {
            EXPECT_EQ(object->chainId, 3) << c.name;
            EXPECT_TRUE(ChainOf(detector, 3).durationRejected) << c.name;
        }
    }
}

// Across a gap this long the object does not join chain 0 directly. It opens chain 1, which only
// remembers chain 0 as its possible predecessor until more points settle the link.
TEST(Association, LongGapGivesAProvisionalChain) {
    Detector detector;
    Configure(detector, Simd::Motion::Options());
    AddChain(detector, Line(1, 6, 95, 100, 500, 10, 0, 0.1));
    detector.tracking.terminatedRecords = {EastboundEnd(0, 150, 500, 95.5, 100)};
    // Five seconds on at 100 px/s the body is 500 px further east.
    const auto object = NewObject(detector, 650, 500, 100.5);
    ASSERT_EQ(object->chainId, 1);
    EXPECT_EQ(ChainOf(detector, 1).provisionalPredecessor, 0);
    EXPECT_FALSE(ChainOf(detector, 1).ambiguous);

    EXPECT_EQ(NewObject(detector, 650, 700, 100.5)->chainId, -1) << "off the line: no chain yet";
}

// Chain 0 runs east to x = 150 at 95.5 and chain 1 picks up at x = 650 at 100.5, just where 100
// px/s would lead. Each case spoils one part of this setup, or none, and then asks for the link to
// be resolved.
TEST(Association, ProvisionalLinksAreConfirmedRefusedOrExpired) {
    enum Outcome { Merged, Waiting, Dropped, Ambiguous };
    struct Case {
        const char* name;
        std::function<void(Detector&)> change;
        double age;  // seconds after the follower's last point
        bool flush;
        Outcome outcome;
    };
    // Leaves the follower two points only 5 px apart, too little for a heading. The direction must
    // be estimated again because AddChain already derived one from the six original points.
    const auto slow = [](Detector& d) {
        Chain& follower = ChainOf(d, 1);
        follower.points.resize(2);
        follower.points[1].x = follower.points[0].x + 5;
        Detector::UpdateMotionChainDirection(follower);
    };
    const Case cases[] = {
        {"continues the line", [](Detector&) {}, 0, false, Merged},
        {"predecessor gone",
         [](Detector& d) {
             std::erase_if(d.tracking.motionChains, [](auto& c) { return c.id == 0; });
         },
         0, false, Ambiguous},
        {"unusable speed",
         [](Detector& d) { ChainOf(d, 1).speed = std::numeric_limits<double>::infinity(); }, 0,
         false, Ambiguous},
        {"two chains qualify",
         [](Detector& d) { AddChain(d, Line(3, 6, 95, 100, 500, 10, 0, 0.1)); }, 0, false,
         Ambiguous},
        {"turns away",
         [](Detector& d) {
             ChainOf(d, 1).points = Line(2, 6, 100.5, 650, 500, 0, 10, 0.1);
             Detector::UpdateMotionChainDirection(ChainOf(d, 1));
         },
         0, false, Dropped},
        {"no heading yet, young", slow, 1, false, Waiting},
        {"no heading yet, idle for the window", slow, 10, false, Dropped},
        {"no heading yet, end of stream", slow, 0, true, Dropped},
        {"no heading yet, predecessor without one",
         [&](Detector& d) {
             slow(d);
             ChainOf(d, 0).hasDirection = false;
         },
         0, false, Ambiguous},
    };
    for (const Case& c : cases) {
        Detector d;
        Configure(d, Simd::Motion::Options());
        AddChain(d, Line(1, 6, 95, 100, 500, 10, 0, 0.1));
        AddChain(d, Line(2, 6, 100.5, 650, 500, 10, 0, 0.1), false);
        ChainOf(d, 1).provisionalPredecessor = 0;
        c.change(d);
        // The age counts from the follower's last point: after 1 s a follower without a heading
        // may still wait, after 10 s its link is dropped. The flush drops it at once, even at age
        // 0.
        d.ResolveProvisionalAssociations(ChainOf(d, 1).lastTime + c.age, c.flush);

        // After a merge chain 1 no longer exists and ChainOf would throw for it, so the case ends
        // here. The surviving chain 0 holds both sets of six points.
        if (c.outcome == Merged) {
            EXPECT_EQ(d.FindMotionChain(1), nullptr) << c.name;
            EXPECT_EQ(ChainOf(d, 0).points.size(), 12u) << c.name;
            continue;
        }
        // Dropped and Ambiguous both clear the predecessor to -1, and only the ambiguous flag
        // tells them apart. Waiting keeps the link to chain 0.
        const Chain& follower = ChainOf(d, 1);
        EXPECT_EQ(follower.provisionalPredecessor, c.outcome == Waiting ? 0 : -1) << c.name;
        EXPECT_EQ(follower.ambiguous, c.outcome == Ambiguous) << c.name;
    }
}

// The angle is taken from the end of the record: 12 px aside over 30 px ahead is about 22 degrees
// and passes a tolerance of 25, while 16 px aside is about 28 and fails. Without a heading the
// reach is 20 px. With a tolerance of 0 the heading is ignored and the reach is 60 px.
TEST(Association, MatchingARecordFollowsItsHeading) {
    struct Case {
        const char* name;
        bool heading;
        float angleTolerance;
        long x, y;
        bool matches;
    };
    // The record ends at (500, 500); with a heading it moves east at 100 px/s
    // and is looked for 0.5 s later around (550, 500).
    const Case cases[] = {
        {"no heading: 20 px away", false, 25, 520, 500, true},
        {"no heading: 21 px away", false, 25, 521, 500, false},
        {"close behind the end, any direction", true, 25, 497, 500, true},
        {"ahead on the line", true, 25, 530, 500, true},
        {"ahead within the angle", true, 25, 530, 512, true},
        {"ahead outside the angle", true, 25, 530, 516, false},
        {"sideways", true, 25, 500, 530, false},
        {"too far along", true, 25, 700, 500, false},
        {"radius only: at the radius", true, 0, 560, 500, true},
        {"radius only: beyond it", true, 0, 561, 500, false},
    };
    for (const Case& c : cases) {
        Simd::Motion::Options options;
        options.PersistenceAngleTol = c.angleTolerance;
        Detector detector;
        Configure(detector, options);
        Record record = EastboundEnd(0, 500, 500, 100, 100);
        record.hasDirection = c.heading;
        EXPECT_EQ(detector.MatchTerminatedRecord(Point(c.x, c.y), record, 0.5, 0.5, 0), c.matches)
            << c.name;
    }
}

// Either of two tests is enough. In the first case the centre is 26 px away, so only the grown
// rectangle can match: a left edge at 512 passes and 513 fails. In the 20 px case the rectangle
// starts at 514, out of that reach, but its centre (515, 511) is about 18.6 px from the end. The
// time limit of 0.5 s is inclusive and a negative gap never matches in these cases.
TEST(Association, TightTurnNeedsAShortGapAndTheEndClose) {
    struct Case {
        const char* name;
        Point size;
        Rect region;
        double dt;
        bool matches;
    };
    // The record's last rectangle is (495, 495, 505, 505).
    const Case cases[] = {
        {"touches the grown end", Point(1920, 1080), Rect(512, 495, 540, 505), 0.2, true},
        {"gap of 0.5 s", Point(1920, 1080), Rect(512, 495, 540, 505), 0.5, true},
        {"gap of 0.6 s", Point(1920, 1080), Rect(512, 495, 540, 505), 0.6, false},
        {"negative gap", Point(1920, 1080), Rect(512, 495, 540, 505), -0.1, false},
        {"beyond the grown end", Point(1920, 1080), Rect(513, 495, 540, 505), 0.2, false},
        {"centre within 20 px", Point(1920, 1080), Rect(514, 510, 516, 512), 0.2, true},
        {"small picture: centre beyond 10 px", Point(640, 480), Rect(514, 510, 516, 512), 0.2,
         false},
    };
    for (const Case& c : cases) {
        Detector detector;
        Configure(detector, Simd::Motion::Options(), c.size);
        EXPECT_EQ(
            detector.MatchTightTurn(*MakeRegion(c.region, 100), EndOf(0, 500, 500, 100), c.dt),
            c.matches)
            << c.name;
    }
}

// Regions are 0.04 s apart, so steps of 10 px give 250 px/s and steps of 2 px give 50. Four slow
// steps cover only 8 px, so the heading is taken over the whole fragment instead. Its 12 px with
// seven regions are enough, but the 10 px with six are not, and the record then keeps speed 0.
TEST(Association, TerminatedRecordTakesItsHeadingFromTheEndOfTheFragment) {
    struct Case {
        const char* name;
        int regions;
        long step;
        bool hasDirection;
        double speed;
    };
    const Case cases[] = {
        {"four steps back", 7, 10, true, 250},
        {"slow: the whole fragment", 7, 2, true, 50},
        {"slow and short", 6, 2, false, 0},
    };
    for (const Case& c : cases) {
        Detector detector;
        Configure(detector, Simd::Motion::Options());
        std::vector<Point> centres;
        for (int i = 0; i < c.regions; ++i) centres.push_back(Point(100 + i * c.step, 500));
        auto object = AddTrack(detector, centres, 100);
        // Set by hand because the object never went through association; the record must carry the
        // same id.
        object->chainId = 4;
        const Record record = detector.MakeTerminatedRecord(*object);
        EXPECT_EQ(record.endPoint.x, centres.back().x) << c.name;
        EXPECT_EQ(record.chainId, 4) << c.name;
        EXPECT_TRUE(record.confirmed) << c.name;
        EXPECT_EQ(record.hasDirection, c.hasDirection) << c.name;
        EXPECT_NEAR(record.speed, c.speed, 1e-6) << c.name;
    }
}

// The record itself has no heading, but the chain's two fragments together run 60 px east, and
// that direction is lent to it. Once the chain is ambiguous its points may belong to different
// bodies, so nothing is lent.
TEST(Association, RecordWithoutHeadingBorrowsTheChainsWhenItIsASureTrack) {
    Detector detector;
    Configure(detector, Simd::Motion::Options());
    const int32_t id = AddChain(
        detector, Join(Line(1, 3, 99, 100, 500, 10, 0), Line(2, 3, 99.2, 140, 500, 10, 0)));
    const Record plain = EndOf(id, 160, 500, 99.28);
    EXPECT_TRUE(
        detector.WithAggregateMotionChainDirection(plain, ChainOf(detector, id)).hasDirection);
    ChainOf(detector, id).ambiguous = true;
    EXPECT_FALSE(
        detector.WithAggregateMotionChainDirection(plain, ChainOf(detector, id)).hasDirection);
}

}  // namespace
