// The verdict on a whole motion chain: duration limit and shape rules.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>

#include "chain_builders.h"

namespace {

using namespace tw::synth;

// Points given as (x, y, object) at 0.1 s steps from t = 100.
std::vector<ChainPoint> Path(std::initializer_list<std::array<int32_t, 3>> xyObject) {
    // The y axis points down, as in a picture, so a path towards negative y heads north. Times are
    // summed up step by step and carry small rounding errors, which is why durations are compared
    // with a tolerance.
    std::vector<ChainPoint> points;
    double t = 100;
    for (const auto& p : xyObject) {
        points.push_back({t, p[0], p[1], p[2]});
        t += 0.1;
    }
    return points;
}

// The flags expected from EvaluateMotionChain; the cases list them in this order as bare true and
// false values.
struct Verdict {
    bool shapeEvaluated;
    bool reject;
    bool durationApplies;
    bool durationExceeded;
};

// Covers two separate grounds for rejection. The duration limit applies to unambiguous chains of
// more than one fragment, and the shape rules need enough points, at least six in these cases.
// Chains of a single fragment are judged on shape only when they stray clearly.
TEST(ChainEvaluation, DurationAndShapeVerdicts) {
    struct Case {
        const char* name;
        std::vector<ChainPoint> points;
        std::function<void(Simd::Motion::Options&, Chain&)> setUp;
        Verdict expected;
        double lateral;
    };
    const auto none = [](Simd::Motion::Options&, Chain&) {};
    // Only two points, too few for the shape rules, so a rejection here comes from the duration
    // alone.
    const std::vector<ChainPoint> twelveSeconds = {{100, 10, 10, 1}, {112, 200, 10, 2}};
    // First five points head east, the last five north: a right-angle turn.
    const auto turning = Path({{0, 0, 0},
                               {10, 0, 0},
                               {20, 0, 0},
                               {30, 0, 1},
                               {40, 0, 1},
                               {40, -10, 2},
                               {40, -20, 2},
                               {40, -30, 3},
                               {40, -40, 3},
                               {40, -50, 3}});
    // The duration option is held between 1 and 60 s: with 0.5 a chain of 1.5 s is too long, and
    // with 200 one of 59 s still passes. The winding case covers 160 px to get 20 px away, a ratio
    // of 8. The 10 px stray off a 250 px chord is rejected with three fragments but accepted with
    // two. A lateral of 0 in the last column means that it is not compared.
    const Case cases[] = {
        {"two fragments over 12 s", twelveSeconds, none, {false, true, true, true}, 0},
        {"the same, ambiguous",
         twelveSeconds,
         [](auto&, Chain& c) { c.ambiguous = true; },
         {false, false, false, false},
         0},
        {"one fragment over 12 s",
         {{100, 10, 10, 1}, {112, 200, 10, 1}},
         none,
         {false, false, false, false},
         0},
        {"limit 0.5 is 1 s",
         {{100, 10, 10, 1}, {101.5, 200, 10, 2}},
         [](auto& o, Chain&) { o.DurationLimit = 0.5; },
         {false, true, true, true},
         0},
        {"limit 200 is 60 s",
         {{100, 10, 10, 1}, {159, 200, 10, 2}},
         [](auto& o, Chain&) { o.DurationLimit = 200; },
         {false, false, true, false},
         0},
        {"pending off: no duration limit",
         twelveSeconds,
         [](auto& o, Chain&) { o.DurationLimit = std::numeric_limits<double>::infinity(); },
         {false, false, false, false},
         0},
        {"straight, one fragment",
         Line(1, 8, 100, 100, 100, 43, 0),
         none,
         {false, false, false, false},
         0},
        {"straight, two fragments",
         Join(Line(1, 4, 100, 100, 100, 40, 0), Line(2, 4, 100.2, 260, 100, 40, 0)),
         none,
         {true, false, true, false},
         0},
        {"winding back and forth",
         Path({{0, 0, 1}, {30, 0, 1}, {0, 0, 1}, {30, 0, 2}, {0, 0, 2}, {30, 0, 2}, {20, 0, 2}}),
         none,
         {true, true, true, false},
         0},
        {"strays 10 px to both sides, one fragment",
         Path({{0, 0, 1},
               {20, 0, 1},
               {40, 10, 1},
               {60, 0, 1},
               {80, 0, 1},
               {100, -10, 1},
               {120, 0, 1},
               {150, 0, 1}}),
         none,
         {true, true, false, false},
         10},
        {"bows 20 px off a 300 px chord, one fragment",
         Path({{0, 0, 1},
               {50, 10, 1},
               {100, 20, 1},
               {150, 20, 1},
               {200, 20, 1},
               {250, 10, 1},
               {280, 5, 1},
               {300, 0, 1}}),
         none,
         {true, true, false, false},
         20},
        {"the same bow off a 270 px chord",
         Path({{0, 0, 1},
               {45, 10, 1},
               {90, 20, 1},
               {135, 20, 1},
               {180, 20, 1},
               {225, 10, 1},
               {252, 5, 1},
               {270, 0, 1}}),
         none,
         {false, false, false, false},
         0},
        {"strays 10 px off a 250 px chord, three fragments",
         Path({{0, 0, 1},
               {40, 0, 1},
               {80, 10, 2},
               {120, 10, 2},
               {160, 10, 2},
               {200, 0, 3},
               {230, 0, 3},
               {250, 0, 3}}),
         none,
         {true, true, true, false},
         10},
        {"the same, two fragments",
         Path({{0, 0, 1},
               {40, 0, 1},
               {80, 10, 2},
               {120, 10, 2},
               {160, 10, 2},
               {200, 0, 2},
               {230, 0, 2},
               {250, 0, 2}}),
         none,
         {true, false, true, false},
         10},
        {"right-angle turn",
         turning,
         [](auto& o, Chain&) { o.MaxDeviationRatio = 10; },
         {true, true, true, false},
         0.0},
        {"right-angle turn, turn test off",
         turning,
         [](auto& o, Chain&) {
             // The corner's deviation is about 0.49, so a limit of 10 takes that rule out of play.
             // With the heading tolerance at 0 the turn rule is off as well, and the chain passes
             // although its shape was evaluated.
             o.MaxDeviationRatio = 10;
             o.MotionChainHeadingTol = 0;
         },
         {true, false, true, false},
         0.0},
        {"crooked but shape tests off",
         turning,
         [](auto& o, Chain&) { o.MaxDeviationRatio = 0; },
         {true, false, true, false},
         0.0},
        {"short of six points",
         Path({{0, 0, 1}, {30, 0, 1}, {0, 0, 1}, {30, 0, 2}, {0, 0, 2}}),
         none,
         {false, false, true, false},
         0},
    };
    for (const Case& c : cases) {
        Detector detector;
        Simd::Motion::Options options;
        // Only a holder for what setUp may change. The chain under test is built by AddChain,
        // which takes nothing but the points.
        Chain chain;
        chain.points = c.points;
        // Runs before SetOptions, as changes made to the local options afterwards would not reach
        // the detector.
        c.setUp(options, chain);
        detector.SetOptions(options);
        detector.scene.model.size = Point(1920, 1080);
        const int32_t id = AddChain(detector, chain.points);
        // AddChain knows nothing of the ambiguous flag, so it has to be carried over to the stored
        // chain.
        ChainOf(detector, id).ambiguous = chain.ambiguous;

        const auto verdict = detector.EvaluateMotionChain(id, detector.options.MaxDeviationRatio);
        EXPECT_EQ(verdict.shapeEvaluated, c.expected.shapeEvaluated) << c.name;
        EXPECT_EQ(verdict.reject, c.expected.reject) << c.name;
        EXPECT_EQ(verdict.durationApplies, c.expected.durationApplies) << c.name;
        EXPECT_EQ(verdict.durationExceeded, c.expected.durationExceeded) << c.name;
        EXPECT_EQ(verdict.pointCount, c.points.size()) << c.name;
        // Some cases expect 0 although the real distance is not 0, as for the right-angle turn
        // with about 31 px; those are left unchecked here.
        if (c.lateral > 0) {
            EXPECT_DOUBLE_EQ(verdict.lateral, c.lateral) << c.name;
        }
    }
}

// The path goes 40 px east and then 50 px north. Its length is 90 px, while the straight chord
// from (0, 0) to (40, -50) is about 64 px, which gives a winding of about 1.41. Object ids 0 to 3
// make four fragments, and ten points 0.1 s apart last 0.9 s.
TEST(ChainEvaluation, MeasuresOfATurningChain) {
    Detector detector;
    detector.SetOptions(Simd::Motion::Options());
    detector.scene.model.size = Point(1920, 1080);
    const int32_t id = AddChain(detector, Path({{0, 0, 0},
                                                {10, 0, 0},
                                                {20, 0, 0},
                                                {30, 0, 1},
                                                {40, 0, 1},
                                                {40, -10, 2},
                                                {40, -20, 2},
                                                {40, -30, 3},
                                                {40, -40, 3},
                                                {40, -50, 3}}));
    const auto verdict = detector.EvaluateMotionChain(id, 0.15f);
    EXPECT_NEAR(verdict.turn, 90, 1e-3);
    EXPECT_NEAR(verdict.displacement, std::hypot(40, 50), 1e-9);
    EXPECT_NEAR(verdict.pathLength, 90, 1e-9);
    EXPECT_NEAR(verdict.winding, 90 / std::hypot(40, 50), 1e-9);
    // The corner lies 2000 / |chord| from the chord.
    EXPECT_NEAR(verdict.lateral, 2000 / std::hypot(40, 50), 1e-9);
    // Deviation is the lateral distance divided by the chord length, so the chord enters squared:
    // 2000 / 4100 is about 0.49, well above the limit of 0.15 passed in.
    EXPECT_NEAR(verdict.deviation, 2000 / (40.0 * 40 + 50 * 50), 1e-6);
    EXPECT_EQ(verdict.fragmentCount, 4u);
    EXPECT_NEAR(verdict.duration, 0.9, 1e-9);
    EXPECT_TRUE(verdict.reject);

    // Neither -1 nor 99 is the id of a stored chain; such ids must give a harmless verdict instead
    // of failing.
    EXPECT_FALSE(detector.EvaluateMotionChain(-1, 0.15f).reject);
    EXPECT_EQ(detector.EvaluateMotionChain(99, 0.15f).pointCount, 0u)
        << "a missing chain gives an all-zero verdict";
}

// 1920 x 1080 is the reference with scale 1, and doubling both sides gives 2. Smaller or still
// unknown sizes stay at 1, so the limits never shrink in these cases, and the huge picture shows
// the upper bound of 4.
TEST(ChainEvaluation, RejectScaleGrowsWithThePictureButNotBelowOne) {
    struct Case {
        Point size;
        double scale;
    };
    const Case cases[] = {{Point(1920, 1080), 1},
                          {Point(3840, 2160), 2},
                          {Point(640, 480), 1},
                          {Point(0, 0), 1},
                          {Point(20000, 20000), 4}};
    for (const Case& c : cases) {
        Detector detector;
        // The scale follows from the picture size, so no options or chains are set up here.
        detector.scene.model.size = c.size;
        EXPECT_NEAR(detector.MotionChainRejectScale(), c.scale, 1e-12)
            << c.size.x << "x" << c.size.y;
    }
}

}  // namespace
