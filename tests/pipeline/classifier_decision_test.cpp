// Whether classifier results confirm a meteor: margins, overlap, the track
// test and the choice among several results.
#include "pipeline/classifier_decision.h"

#include <gtest/gtest.h>

namespace {

using Rect = Simd::Rectangle<long>;
using Simd::Motion::Meteor;
using Output = Classifier::Output;

// Sets only the box and the two track ends, the inputs these tests vary; the other members keep
// their defaults.
Meteor MakeMeteor(const Rect& box, int begin_x, int begin_y, int end_x, int end_y) {
    Meteor meteor;
    meteor.box = box;
    meteor.beginX = begin_x;
    meteor.beginY = begin_y;
    meteor.endX = end_x;
    meteor.endY = end_y;
    return meteor;
}

// Expected values are the verdict, whether the track was tested, and the margin. The margin is
// reported even when the boxes already fail to overlap.
TEST(ClassifierGeometry, DecidesByOverlapAndTrack) {
    struct Case {
        const char* what;
        Meteor meteor;
        Rect box;
        ClassifierGeometryCheck expected;
    };
    const Rect m40(100, 100, 140, 110);
    // The margins fit a tenth of the meteor's width held to 8..32: 40 gives 4, raised to 8; 150
    // gives 15; 500 gives 50, cut to 32. Widened by 8, the box of 100..140 ends at 148, so a box
    // starting at 148 only touches it and one starting at 147 overlaps. In the corner rows margin
    // 10 moves the classifier box's corner from (50, 50) to (40, 40). The track x + y = 80 meets
    // that point, while x + y = 79 misses it.
    const Case cases[] = {
        {"40x10 meteor: margin 8", MakeMeteor(m40, 100, 105, 139, 105), m40, {true, true, 8}},
        {"150x20 meteor: margin 15",
         MakeMeteor(Rect(100, 100, 250, 120), 100, 110, 249, 110),
         Rect(100, 100, 250, 120),
         {true, true, 15}},
        {"500x50 meteor: margin 32",
         MakeMeteor(Rect(100, 100, 600, 150), 100, 120, 599, 120),
         Rect(100, 100, 600, 150),
         {true, true, 32}},
        {"empty meteor box",
         MakeMeteor(Rect(100, 100, 100, 150), 0, 0, 1, 1),
         m40,
         {false, false, 8}},
        {"empty classifier box",
         MakeMeteor(m40, 100, 105, 139, 105),
         Rect(120, 100, 120, 110),
         {false, false, 8}},
        {"touches the widened box along an edge",
         MakeMeteor(m40, 100, 105, 139, 105),
         Rect(148, 100, 160, 110),
         {false, false, 8}},
        {"overlaps the widened box by a pixel",
         MakeMeteor(m40, 100, 105, 101, 105),
         Rect(147, 100, 160, 110),
         {false, true, 8}},
        {"track of one point: overlap alone",
         MakeMeteor(m40, 120, 105, 120, 105),
         Rect(147, 100, 160, 110),
         {true, false, 8}},
        {"track end outside the widened box",
         MakeMeteor(m40, 100, 105, 300, 105),
         Rect(147, 100, 160, 110),
         {true, false, 8}},
        {"track through the classifier box's corner point",
         MakeMeteor(Rect(0, 0, 100, 100), 0, 80, 80, 0),
         Rect(50, 50, 60, 60),
         {true, true, 10}},
        {"track just past that corner",
         MakeMeteor(Rect(0, 0, 100, 100), 0, 79, 79, 0),
         Rect(50, 50, 60, 60),
         {false, true, 10}},
    };
    for (const Case& c : cases) {
        const ClassifierGeometryCheck check = tw::EvaluateClassifierGeometry(c.box, c.meteor);
        EXPECT_EQ(check.passed, c.expected.passed) << c.what;
        // Tells a pass by overlap alone from a pass that also survived the track test. A track of
        // one point, or one ending outside the widened meteor box, skips that test.
        EXPECT_EQ(check.trajectory_checked, c.expected.trajectory_checked) << c.what;
        EXPECT_EQ(check.margin, c.expected.margin) << c.what;
    }
}

TEST(ClassifierSelection, ChoosesAmongTheResults) {
    // The track runs along row 105 from 100 to 139, through both near boxes, so these two pass the
    // geometry check while the far box does not even overlap.
    const Meteor meteor = MakeMeteor(Rect(100, 100, 140, 110), 100, 105, 139, 105);
    const Rect near(100, 100, 140, 110);
    const Rect near_too(105, 100, 135, 110);
    const Rect far(400, 400, 440, 410);
    struct Case {
        const char* what;
        std::vector<Output> outputs;
        bool accepted;
        bool mismatch;
        float score;
        Rect box;
    };
    // Only class 0 competes, and a score must exceed 0.55, so one equal to it is refused. Among
    // results that pass both tests the highest score wins, and the first wins a tie. If none
    // passes, the top class 0 result is still reported, which is why the refused rows carry a
    // score and box.
    const Case cases[] = {
        {"nothing", {}, false, false, 0.0f, Rect()},
        {"only other classes", {{1, 0.99f, near}, {2, 0.9f, near}}, false, false, 0.0f, Rect()},
        {"one that agrees", {{1, 0.99f, far}, {0, 0.7f, near}}, true, false, 0.7f, near},
        {"equal top scores: the first",
         {{0, 0.9f, near}, {0, 0.9f, near_too}},
         true,
         false,
         0.9f,
         near},
        {"a score equal to the threshold",
         {{0, 0.55f, near}, {0, 0.3f, near_too}},
         false,
         false,
         0.55f,
         near},
        {"far above, near below the threshold",
         {{0, 0.9f, far}, {0, 0.5f, near}},
         false,
         true,
         0.9f,
         far},
        {"far scores higher, near is accepted",
         {{0, 0.95f, far}, {0, 0.8f, near}},
         true,
         false,
         0.8f,
         near},
        {"later higher score replaces",
         {{0, 0.6f, near}, {0, 0.8f, near_too}},
         true,
         false,
         0.8f,
         near_too},
    };
    for (const Case& c : cases) {
        const ClassifierSelection selection = tw::SelectClassifierOutput(c.outputs, meteor, 0.55f);
        EXPECT_EQ(selection.accepted, c.accepted) << c.what;
        // The mismatch flag separates a refusal by position from one by score: it is set for the
        // far box at 0.9, but not for the near box at 0.55.
        EXPECT_EQ(selection.geometry_mismatch, c.mismatch) << c.what;
        EXPECT_FLOAT_EQ(selection.score, c.score) << c.what;
        EXPECT_EQ(selection.box, c.box) << c.what;
        // With no class 0 result the box stays empty and must be marked invalid.
        EXPECT_EQ(selection.box_valid, !c.box.Empty()) << c.what;
    }
    // The reported result carries its own geometry check.
    const auto far_selected = tw::SelectClassifierOutput({{0, 0.9f, far}}, meteor, 0.55f);
    // Without overlap the track is never looked at, yet the margin of 8 is still filled in.
    EXPECT_FALSE(far_selected.trajectory_checked);
    EXPECT_EQ(far_selected.margin, 8);
    // This box has height but no width. Its score passes the threshold, so the refusal counts as a
    // geometry mismatch, and the box is reported as invalid although a result was selected.
    const auto empty_box = tw::SelectClassifierOutput({{0, 0.9f, Rect(5, 5, 5, 9)}}, meteor, 0.55f);
    EXPECT_FALSE(empty_box.box_valid);
    EXPECT_FALSE(empty_box.accepted);
    EXPECT_TRUE(empty_box.geometry_mismatch);
}

}  // namespace
