// Object retirement and creation: timing of confirmation and removal, the
// trailing frames of a confirmed object, merging of fragments, suppression
// and the object cap.
#include <gtest/gtest.h>

#include <limits>

#include "tests/detector/synth/detector_synth.h"

namespace {

using namespace tw::synth;
using Simd::Motion::Options;
using Object = Detector::Object;

// A calibrated 1280 x 720 detector whose frame clock is set by hand.
class Lifecycle : public ::testing::Test {
  protected:
    // Tests that loop over cases also call this themselves, so each of those cases gets a fresh
    // detector.
    void SetUp() override { Start(Options()); }

    // Replaces the whole detector, so objects taken from an earlier one no longer appear in its
    // lists. The one blank frame is fed at 100.0, and the tests place their tracks around that
    // time.
    void Start(const Options& options) {
        detector = std::make_unique<Detector>();
        detector->SetOptions(options);
        auto frame = BlankFrame(1280, 720, 10);
        detector->NextFrame(frame, 100.0, nullptr, nullptr);
        // The tests count the objects in this list, so nothing from the blank frame may remain in
        // it.
        detector->tracking.objects.clear();
    }

    // Sets the clock by hand and runs the retirement step alone. No frame is fed, so the age of an
    // object depends only on `time` and on the times given to its regions.
    Detector::Meteors RetireAt(double time) {
        detector->scene.time = time;
        return detector->DeleteOldObjects();
    }

    bool Listed(const Detector::ObjectPtr& object) const {
        const auto& objects = detector->tracking.objects;
        return std::find(objects.begin(), objects.end(), object) != objects.end();
    }

    // Not the opposite of Listed(): an object can leave the list without being put among the
    // removed ones, and then both return false.
    bool Removed(const Detector::ObjectPtr& object) const {
        const auto& removed = detector->tracking.removedObjects;
        return std::find(removed.begin(), removed.end(), object) != removed.end();
    }

    std::unique_ptr<Detector> detector;
};

// A fast straight track that the meteor decision accepts.
std::vector<Point> GoodTrack(long x0 = 100) {
    std::vector<Point> centres;
    // Six centres 12 px apart on one row, for example x = 100 to 160 with the default start.
    for (long i = 0; i < 6; ++i) centres.emplace_back(x0 + 12 * i, 300);
    return centres;
}

TEST_F(Lifecycle, MovingObjectIsRetiredOnlyAfterTheRemoveTime) {
    // One region is too few to confirm. Past the remove time of 0.3 s, two regions turn a moving
    // object into a confirmed one that stays listed, while a single region is deleted with code
    // -4.
    const struct {
        size_t regions;
        double gap;
        bool listed;
        int32_t state;
        int32_t code;
    } cases[] = {
        {2, 0.30, true, Object::Moving, 0},
        {2, 0.31, true, Object::Confirmed, 0},
        {1, 0.30, true, Object::Moving, 0},
        {1, 0.31, false, Object::Deleted, -4},
    };
    for (const auto& c : cases) {
        SetUp();
        std::vector<Point> centres;
        for (size_t i = 0; i < c.regions; ++i)
            centres.emplace_back(100 + 12 * static_cast<long>(i), 300);
        // Puts the last region at 100.0 whatever the count: two regions start at 99.96, one starts
        // at 100.0. The gap is then exactly the time since the object was last seen.
        const double start = 100.0 - 0.04 * static_cast<double>(c.regions - 1);
        const auto object = AddTrack(*detector, centres, start);
        RetireAt(100.0 + c.gap);
        EXPECT_EQ(Listed(object), c.listed) << c.regions << " regions, gap " << c.gap;
        EXPECT_EQ(object->state, c.state);
        EXPECT_EQ(object->decisionCode, c.code);
        // A retired object has to be in one of the two lists, never in both.
        EXPECT_EQ(Removed(object), !c.listed);
    }
}

TEST_F(Lifecycle, MovingObjectOverTheDurationLimitIsRejectedAtRetirement) {
    Options options;
    // The track runs from 99.8 to 100.0, so its 0.2 s are twice this limit.
    options.DurationLimit = 0.1;
    Start(options);
    const auto object = AddTrack(*detector, GoodTrack(), 99.8);
    // The clock stands at the track's last region, so the duration check does not wait for the
    // remove time to pass.
    RetireAt(100.0);
    EXPECT_FALSE(Listed(object));
    EXPECT_EQ(object->state, Object::Deleted);
    EXPECT_EQ(object->decisionCode, -3);
    EXPECT_TRUE(object->frames.empty());
}

TEST_F(Lifecycle, ConfirmedObjectIsEvaluatedWithItsTwentiethTrailingFrame) {
    Options options;
    // An infinite limit keeps the duration check out of the way and also switches the pending
    // stage off, so the meteor comes straight back from the retirement call.
    options.DurationLimit = std::numeric_limits<double>::infinity();
    Start(options);
    const auto object = AddTrack(*detector, GoodTrack(), 99.0, 0.04, Object::Confirmed);
    double t = 100.0;
    // Calls 1 to 19 run from 100.04 to 100.76. Each one adds a trailing frame and must leave the
    // object listed with nothing returned; the call at 100.80 is the twentieth.
    for (int k = 1; k < 20; ++k) {
        EXPECT_TRUE(RetireAt(t += 0.04).empty());
        ASSERT_TRUE(Listed(object)) << k;
        EXPECT_EQ(object->framesAfterConfirm, k);
    }
    const auto meteors = RetireAt(t += 0.04);
    EXPECT_FALSE(Listed(object));
    EXPECT_TRUE(Removed(object));
    ASSERT_EQ(meteors.size(), 1u);
    // The frames pass from the object to the meteor: the meteor holds 20 and the object is left
    // with none.
    EXPECT_EQ(meteors[0]->frames.size(), 20u);
    EXPECT_TRUE(object->frames.empty());
}

TEST_F(Lifecycle, ConfirmedObjectAbsorbsTheFragmentItContinues) {
    // Both orders in the object list are tried, because the retirement pass may reach the fragment
    // before or after the object that absorbs it.
    for (bool fragmentFirst : {true, false}) {
        SetUp();
        const int32_t count = detector->options.FrameBufferCount;
        Detector::ObjectPtr fragment;
        if (fragmentFirst)
            fragment = AddTrack(*detector, {{100, 300}, {112, 300}, {124, 300}}, 99.0, 0.04,
                                Object::Confirmed);
        const auto later = AddTrack(*detector, {{140, 300}, {152, 300}, {164, 300}}, 99.2, 0.04,
                                    Object::Confirmed);
        if (!fragmentFirst)
            fragment = AddTrack(*detector, {{100, 300}, {112, 300}, {124, 300}}, 99.0, 0.04,
                                Object::Confirmed);
        // One short of the full count, so the next retirement call is the one that evaluates this
        // object.
        later->framesAfterConfirm = count - 1;

        EXPECT_TRUE(RetireAt(100.0).empty());
        EXPECT_TRUE(Removed(later));
        EXPECT_FALSE(Listed(later));
        // Three regions of its own and three of the fragment. The start time and start centre move
        // back to those of the fragment, whose last region at 99.08 comes before the first one
        // here at 99.2.
        ASSERT_EQ(later->regions.size(), 6u);
        EXPECT_EQ(later->startTime, 99.0);
        EXPECT_EQ(later->startCentre, Point(100, 300));
        EXPECT_EQ(fragment->state, Object::Deleted);
        EXPECT_TRUE(fragment->regions.empty());

        // The emptied fragment leaves the list without being read.
        RetireAt(100.04);
        // By now the remove time has long passed. The list is checked only after both calls, so
        // either of them may drop the fragment.
        RetireAt(100.5);
        EXPECT_TRUE(detector->tracking.objects.empty())
            << (fragmentFirst ? "fragment first" : "fragment last");
    }
}

TEST_F(Lifecycle, DeletedAndStaticObjectsLeaveAfterTheRemoveTime) {
    // Seen from 100.0, the recent objects are 0.1 s old and the old ones 0.5 s, on either side of
    // the 0.3 s remove time.
    const auto deletedRecent = AddTrack(*detector, {{100, 100}}, 99.9, 0.04, Object::Deleted);
    const auto deletedOld = AddTrack(*detector, {{200, 100}}, 99.5, 0.04, Object::Deleted);
    const auto staticRecent = AddTrack(*detector, {{300, 100}}, 99.9, 0.04, Object::Static);
    const auto staticOld = AddTrack(*detector, {{400, 100}}, 99.5, 0.04, Object::Static);
    RetireAt(100.0);
    EXPECT_FALSE(Listed(deletedRecent));
    // A deleted object leaves the list at once, but only one past the remove time is put among the
    // removed ones and given code -1. A recent static object stays listed.
    EXPECT_FALSE(Removed(deletedRecent));
    EXPECT_TRUE(Removed(deletedOld));
    EXPECT_EQ(deletedOld->decisionCode, -1);
    EXPECT_TRUE(Listed(staticRecent));
    EXPECT_TRUE(Removed(staticOld));
    EXPECT_EQ(staticOld->decisionCode, -1);
}

TEST_F(Lifecycle, OldTerminatedRecordsArePruned) {
    // Seen from 100.0 the records are 1, 9.5 and 10.1 s old, so only the last is beyond the 10 s
    // retention.
    for (double end : {99.0, 90.5, 89.9}) {
        Detector::Tracking::TerminatedRecord record;
        record.endTime = end;
        detector->tracking.terminatedRecords.push_back(record);
    }
    RetireAt(100.0);  // retention: max(10 s pending limit, 5 x 0.3 s)
    ASSERT_EQ(detector->tracking.terminatedRecords.size(), 2u);
    EXPECT_EQ(detector->tracking.terminatedRecords[1].endTime, 90.5);
}

TEST_F(Lifecycle, RegionInsideTheGateOfAnObjectStartsNoNewObject) {
    // The gate depends on the state. A region 10 px from a static object is suppressed and one 30
    // px away is not. The moving object steps 20 px, so 345 lies close to the 340 expected next. A
    // confirmed object suppresses nothing, even 2 px away.
    const struct {
        std::vector<Point> track;
        int32_t state;
        Point region;
        bool suppressed;
    } cases[] = {
        {{{300, 300}}, Object::Static, {310, 305}, true},
        {{{300, 300}}, Object::Static, {330, 300}, false},
        {{{300, 300}, {320, 300}},
         Object::Moving,
         {345, 300},
         true},  // inside the predicted square
        {{{300, 300}, {302, 300}, {304, 300}},
         Object::Moving,
         {306, 300},
         false},  // a twinkle does not suppress
        {{{300, 300}}, Object::Confirmed, {302, 300}, false},
    };
    for (const auto& c : cases) {
        SetUp();
        AddTrack(*detector, c.track, 99.96, 0.04, c.state);
        detector->scene.regions = {MakeRegion(Around(c.region.x, c.region.y), 100.0)};
        LogCapture log;
        // Called without the matching step before it, so the region has no owner yet and the gate
        // alone decides.
        detector->AddNewObjects();
        EXPECT_EQ(detector->tracking.objects.size(), c.suppressed ? 1u : 2u) << c.region.x;
        EXPECT_EQ(log.Count("SUPPRESSED by existing object"), c.suppressed ? 1u : 0u);
    }
}

TEST_F(Lifecycle, NewObjectTakesTheBufferedFrames) {
    Stream stream;
    for (int k = 1; k <= 4; ++k) Feed(*detector, stream, k);
    detector->scene.regions = {MakeRegion(Around(600, 300), detector->scene.time)};
    detector->AddNewObjects();
    ASSERT_EQ(detector->tracking.objects.size(), 1u);
    const auto& object = detector->tracking.objects[0];
    ASSERT_EQ(object->frames.size(), detector->frameBuffer.size());
    // Compares the frames themselves and their order: the object shares the buffered frames
    // instead of holding copies.
    for (size_t i = 0; i < object->frames.size(); ++i)
        EXPECT_EQ(object->frames[i], detector->frameBuffer[i]);
    EXPECT_EQ(object->state, Object::Static);
    EXPECT_EQ(detector->scene.regions[0]->owner, object.get());
}

TEST_F(Lifecycle, ObjectCapCountsEveryRefusedRegionAndWarnsSparingly) {
    Options options;
    options.objectsLimit = 2;
    Start(options);
    LogCapture log;
    for (int frame = 0; frame < 100; ++frame) {
        // The regions lie 200 px apart, so an object made from one does not suppress the next
        // before the cap is reached.
        detector->scene.regions = {MakeRegion(Around(100, 100), 100.0),
                                   MakeRegion(Around(300, 100), 100.0),
                                   MakeRegion(Around(500, 100), 100.0)};
        // The first round makes two objects and refuses the third region. The later 99 rounds
        // bring two regions each, and both are refused.
        if (frame > 0) detector->scene.regions.pop_back();
        for (auto& object : detector->tracking.objects)
            object->rect = Rect(1000, 600, 1001, 601);  // keep their gates away
        detector->AddNewObjects();
    }
    EXPECT_EQ(detector->tracking.objects.size(), 2u);
    // 1 + 198 = 199 hits, which is why the warning at 150 is the last one and a 200th hit is never
    // reached.
    EXPECT_EQ(detector->objectCapHits, 1u + 99 * 2);
    EXPECT_EQ(log.Count("[NEW] object cap reached"), 10u + 3);  // hits 1..10, 50, 100 and 150
}

}  // namespace
