// Re-classifying saved events: the verdict of one classifier run and the
// background task's bookkeeping.
#include "ui/review/reclassification.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "ui/review/meteor_list_state.h"

namespace {

using Output = Classifier::Output;
using Meteor = Simd::Motion::Meteor;
using View = Classifier::View;

// Without coordinates the box has no extent, and the verdict then leaves the row's rectangle
// alone.
Output Out(int class_id, float score, long l = 0, long t = 0, long r = 0, long b = 0) {
    Output o;
    o.class_id = class_id;
    o.score = score;
    o.box = Classifier::Rect(l, t, r, b);
    return o;
}

TEST(Reclassification, VerdictComesFromTheBestMeteorOutput) {
    struct Case {
        const char* name;
        std::vector<Output> outputs;
        int label;
        float conf;
        MeteorExtra rect;  // only the rectangle is compared
    };
    const auto rect = [](int l, int t, int r, int b) {
        MeteorExtra e;
        e.rect_left = l;
        e.rect_top = t;
        e.rect_right = r;
        e.rect_bottom = b;
        return e;
    };
    // Class 0 is the meteor class and the score must exceed 0.55. At exactly 0.55 the label is 0,
    // yet the score is still recorded and the box is not taken. Outputs of other classes do not
    // count even at 0.99, which leaves a confidence of 0.
    const Case cases[] = {
        {"the higher of two scores decides",
         {Out(0, 0.40f, 1, 1, 9, 9), Out(0, 0.60f, 20, 30, 40, 50)},
         1,
         0.60f,
         rect(20, 30, 40, 50)},
        {"a score equal to the threshold is not a meteor",
         {Out(0, 0.55f, 20, 30, 40, 50)},
         0,
         0.55f,
         rect(5, 6, 7, 8)},
        {"only other classes", {Out(1, 0.99f, 20, 30, 40, 50)}, 0, 0.0f, rect(5, 6, 7, 8)},
        {"equal scores: the first wins",
         {Out(0, 0.9f, 1, 2, 3, 4), Out(0, 0.9f, 20, 30, 40, 50)},
         1,
         0.9f,
         rect(1, 2, 3, 4)},
        {"a meteor box without extent keeps the region",
         {Out(0, 0.9f, 20, 30, 20, 50)},
         1,
         0.9f,
         rect(5, 6, 7, 8)},
    };
    for (const Case& c : cases) {
        // The row starts with a rectangle that no output uses, so 5, 6, 7, 8 afterwards proves the
        // run left it untouched.
        MeteorExtra row = rect(5, 6, 7, 8);
        ApplyClassifierOutputs(c.outputs, 0.55f, 1234.0, row);
        EXPECT_EQ(row.yolo_label, c.label) << c.name;
        EXPECT_FLOAT_EQ(row.yolo_conf, c.conf) << c.name;
        EXPECT_DOUBLE_EQ(row.yolo_time, 1234.0) << c.name;
        EXPECT_EQ(row.rect_left, c.rect.rect_left) << c.name;
        EXPECT_EQ(row.rect_top, c.rect.rect_top) << c.name;
        EXPECT_EQ(row.rect_right, c.rect.rect_right) << c.name;
        EXPECT_EQ(row.rect_bottom, c.rect.rect_bottom) << c.name;
    }
}

// The track gives the detector region {80, 80, 170, 150} in a 640 by 480 picture, the numbers the
// tests below expect.
std::shared_ptr<Meteor> Saved(int id, const std::string& picture) {
    auto m = std::make_shared<Meteor>();
    m->id = id;
    m->picture = picture;
    m->beginX = 100;
    m->beginY = 100;
    m->endX = 150;
    m->endY = 130;
    return m;
}

// A job over `count` meteors whose pictures load unless named "missing", and
// a classifier that calls everything a meteor with 0.9.
struct JobUnderTest {
    // The callbacks capture this, so an object of this type must stay where it was built and not
    // be copied or moved. Ids start at 1 while pictures start at "p0": the meteor at index 2 has
    // id 3.
    explicit JobUnderTest(int count) {
        for (int i = 0; i < count; ++i)
            job.meteors.push_back(Saved(i + 1, "p" + std::to_string(i)));
        job.load_picture = [this](const std::string& path, View& image) {
            // Counted before the path is checked, so failed loads are included.
            ++loads;
            if (path == "missing") return false;
            image.Recreate(640, 480, View::Bgr24);
            return true;
        };
        job.classify = [this](const View&, const Classifier::Rect& region,
                              std::vector<Output>& outputs) {
            // The region is recorded before the hook runs, so a hook that looks at regions.size()
            // sees the current call counted: 3 means the third meteor is being classified.
            regions.push_back(region);
            if (before_classify) before_classify();
            if (!classifier_works) return false;
            // The output has no box, so stored rows keep the detector's region.
            outputs.push_back(Out(0, 0.9f));
            return true;
        };
        job.store = [this](const MeteorExtra& row) { stored.push_back(row); };
        job.now = [] { return 1700000000.0; };
        // The flag is already up when the task starts, as the code that launches it would have set
        // it; the run itself has to take it down on every way out.
        state.yolo_running.store(true);
        state.yolo_progress.store(0.0f);
    }
    void Run() { RunReclassification(job, state.Flags()); }

    ReclassificationJob job;
    MeteorListUIState state;
    int loads = 0;
    bool classifier_works = true;
    std::function<void()> before_classify;
    std::vector<Classifier::Rect> regions;
    std::vector<MeteorExtra> stored;
};

TEST(Reclassification, NothingToDoEndsAtOnceWithoutReloadingTheCache) {
    struct Case {
        const char* name;
        int meteors;
        bool only_selected;
    };
    for (const Case& c :
         {Case{"an empty list", 0, false}, Case{"only ticked meteors with none ticked", 3, true}}) {
        JobUnderTest t(c.meteors);
        // A null entry must be skipped, not dereferenced, and must not count as work: the list
        // with 0 meteors still holds one element here.
        t.job.meteors.push_back(nullptr);
        t.job.only_selected = c.only_selected;
        t.Run();
        // Progress must reach 1 even though nothing was processed, or a page watching it would
        // show an unfinished run. The dirty flag stays down because no row was written.
        EXPECT_FLOAT_EQ(t.state.yolo_progress.load(), 1.0f) << c.name;
        EXPECT_FALSE(t.state.yolo_running.load()) << c.name;
        EXPECT_FALSE(t.state.extras_dirty.load()) << c.name;
        EXPECT_EQ(t.loads, 0) << c.name;
    }
}

TEST(Reclassification, StoresOneRowPerMeteorWithTheDetectorRegion) {
    JobUnderTest t(3);
    // The three meteors cover three situations: the first has no earlier row, the second has no
    // readable picture and the third has an earlier verdict in the extras.
    t.job.meteors[1]->picture = "missing";
    MeteorExtra cached;
    cached.meteor_id = 3;
    cached.yolo_label = 1;
    cached.yolo_conf = 0.7f;
    t.job.extras[3] = cached;
    t.classifier_works = false;
    t.Run();
    // A failed classifier run still stores a row, because the region is new even when the verdict
    // is not. The first row therefore holds the unclassified values -1 and -1, the second the
    // cached 1 and 0.7.
    ASSERT_EQ(t.stored.size(), 2u) << "an unreadable picture writes nothing";
    EXPECT_EQ(t.stored[0].meteor_id, 1);
    EXPECT_EQ(t.stored[0].yolo_label, -1) << "a failed run keeps the earlier verdict";
    EXPECT_FLOAT_EQ(t.stored[0].yolo_conf, -1.0f);
    EXPECT_EQ(t.stored[1].meteor_id, 3);
    EXPECT_EQ(t.stored[1].yolo_label, 1);
    EXPECT_FLOAT_EQ(t.stored[1].yolo_conf, 0.7f);
    EXPECT_EQ(t.stored[1].rect_left, 80);
    EXPECT_EQ(t.stored[1].rect_bottom, 150);
    // The classifier is not called for the unreadable picture, but that meteor still counts as
    // done, so progress ends at 1.
    ASSERT_EQ(t.regions.size(), 2u);
    EXPECT_EQ(t.regions[0], Classifier::Rect(80, 80, 170, 150));
    EXPECT_FLOAT_EQ(t.state.yolo_progress.load(), 1.0f);
    EXPECT_TRUE(t.state.extras_dirty.load());
    EXPECT_FALSE(t.state.yolo_running.load());
}

TEST(Reclassification, OnlySelectedSkipsTheOthersWithoutCountingThem) {
    JobUnderTest t(4);
    t.job.only_selected = true;
    // The selection holds meteor ids, not positions in the list, so these are the entries at index
    // 1 and 3.
    t.job.selection = {2, 4};
    t.Run();
    ASSERT_EQ(t.stored.size(), 2u);
    EXPECT_EQ(t.stored[0].meteor_id, 2);
    EXPECT_EQ(t.stored[1].meteor_id, 4);
    EXPECT_EQ(t.stored[0].yolo_label, 1);
    EXPECT_DOUBLE_EQ(t.stored[0].yolo_time, 1700000000.0);
    // The total is the two selected meteors; measured against all four the run would end at 0.5.
    EXPECT_FLOAT_EQ(t.state.yolo_progress.load(), 1.0f);
}

TEST(Reclassification, CancelFinishesTheCurrentMeteorAndReloadsTheCache) {
    JobUnderTest t(10);
    // The flag goes up in the middle of the third meteor. It is looked at between meteors, so the
    // third is still stored and progress stops at 3 / 10 = 0.3.
    t.before_classify = [&t] {
        if (t.regions.size() == 3) t.state.yolo_cancel.store(true);
    };
    t.Run();
    EXPECT_EQ(t.stored.size(), 3u);
    EXPECT_FLOAT_EQ(t.state.yolo_progress.load(), 0.3f);
    EXPECT_TRUE(t.state.extras_dirty.load());
    EXPECT_FALSE(t.state.yolo_running.load());
}

TEST(Reclassification, AFailureEscapingOneMeteorEndsTheTaskLikeItsEnd) {
    JobUnderTest t(5);
    // The exception leaves the second classification, so one row is stored and progress stays at 1
    // / 5 = 0.2. It must not leave the run either: the flags have to be set as at a normal end, or
    // the page would wait for ever and miss the row already written.
    t.before_classify = [&t] {
        if (t.regions.size() == 2) throw std::runtime_error("classifier gone");
    };
    t.Run();
    EXPECT_EQ(t.stored.size(), 1u);
    EXPECT_FLOAT_EQ(t.state.yolo_progress.load(), 0.2f);
    EXPECT_TRUE(t.state.extras_dirty.load());
    EXPECT_FALSE(t.state.yolo_running.load());
}

}  // namespace
