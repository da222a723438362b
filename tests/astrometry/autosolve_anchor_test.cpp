// Stage 1 of automatic plate solving: anchors from a hand-made Astrometry.net
// match, and the two-flip pointing fit over a scripted solver whose residual
// of each anchor is its star's fwhm.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "astrometry/diduvu_anchor_fit.h"
#include "astrometry/diduvu_projection.h"
#include "scripted_solver.h"
#include "synthetic_sky.h"
#include "tests/support/log_capture.h"

using tw::test::LogCapture;

namespace {

constexpr int kWidth = 400;
constexpr int kHeight = 300;
constexpr double kCx = kWidth / 2.0;
constexpr double kCy = kHeight / 2.0;
const double kHalfDiag = std::hypot(kCx, kCy);
const PixRect kCrop{100, 75, 200, 150};

// A solved crop: field stars in crop coordinates, each paired with the index
// star of the same number (or none), a TAN solution at 100"/px about the
// crop centre.
struct Match {
    std::vector<PixPoint> field;
    std::vector<int> theta;
    std::vector<double> radec;
    std::vector<double> odds;
    MatchObj mo;

    Match() { std::memset(&mo, 0, sizeof mo); }
    void Add(double x, double y, bool paired, double logodds = 20.0) {
        field.push_back({x - kCrop.x, y - kCrop.y});
        theta.push_back(paired ? static_cast<int>(radec.size() / 2) : -1);
        radec.push_back(150.0 + 0.01 * static_cast<double>(field.size()));
        radec.push_back(20.0);
        odds.push_back(logodds);
    }
    const MatchObj* Get(bool withOdds = false) {
        mo.nfield = static_cast<int>(field.size());
        mo.theta = theta.data();
        mo.refradec = radec.data();
        mo.matchodds = withOdds ? odds.data() : nullptr;
        mo.wcstan.crval[0] = 150.0;
        mo.wcstan.crval[1] = 20.0;
        mo.wcstan.crpix[0] = kCrop.w / 2.0;
        mo.wcstan.crpix[1] = kCrop.h / 2.0;
        mo.wcstan.cd[0][0] = -100.0 / 3600.0;
        mo.wcstan.cd[1][1] = 100.0 / 3600.0;
        return &mo;
    }
};

ImageStarObs PoolStar(int id, double x, double y, double snr) {
    ImageStarObs o;
    o.id = id;
    o.x = o.raw_x = x;
    o.y = o.raw_y = y;
    o.snr = snr;
    o.flux = 100.0 * snr;
    o.manual = false;
    return o;
}

class AnchorTest : public ::testing::Test {
  protected:
    std::vector<AnchorPair> Extract(const MatchObj* match, const std::vector<PixPoint>& field) {
        return ExtractAnchorsFromMatch(match, kCrop, field, image_, pool_, kCx, kCy, kHalfDiag,
                                       obs_counter_, cat_counter_, 0.5);
    }
    synthetic_sky::GreyImage image_ = synthetic_sky::FlatImage(kWidth, kHeight, 10);
    std::vector<ImageStarObs> pool_;
    int obs_counter_ = 1001;
    int cat_counter_ = -1;
};

TEST_F(AnchorTest, PairedPoolStarsBecomeNamedAnchors) {
    Match m;
    pool_ = {PoolStar(1, 150, 100, 30), PoolStar(2, 250, 200, 12), PoolStar(3, 200, 150, 3)};
    m.Add(151, 101, true);   // pool star 1
    m.Add(250, 198, true);   // pool star 2
    m.Add(220, 120, false);  // no index star
    m.Add(5, 5, true);       // too near the border (and outside the crop's pool stars)
    m.Add(249, 200, true);   // pool star 2 again: taken already
    m.Add(202, 152, true);   // pool star 3: SNR 3 is enough
    LogCapture log;
    const std::vector<AnchorPair> anchors = Extract(m.Get(), m.field);
    // Three anchors from the pairing, then three more could fill up, but the
    // pool has no star with SNR >= 4 left inside the crop.
    ASSERT_EQ(anchors.size(), 3u);
    EXPECT_EQ(anchors[0].obs.id, 1);
    EXPECT_EQ(anchors[0].star.id, -1);
    EXPECT_EQ(anchors[0].star.name, "anchor_1");
    EXPECT_FLOAT_EQ(anchors[0].star.mag, 99.0f);
    EXPECT_FLOAT_EQ(anchors[0].star.bv, 99.0f);
    EXPECT_EQ(anchors[0].star.color, 0xFFFFFFFFu);
    EXPECT_NEAR(anchors[0].star.ra_rad, 150.01 * std::numbers::pi / 180.0, 1e-12);
    const double r = std::hypot(150 - kCx, 100 - kCy) / kHalfDiag;
    EXPECT_DOUBLE_EQ(anchors[0].radial_frac, r);
    EXPECT_DOUBLE_EQ(anchors[0].fit_weight, 1.7);  // 0.5 + 0.8 + 0.4
    EXPECT_DOUBLE_EQ(anchors[0].score, 1.0 + 0.35 + 0.2 * (1.0 - r));
    EXPECT_EQ(anchors[1].obs.id, 2);
    EXPECT_EQ(anchors[2].obs.id, 3);
    EXPECT_EQ(anchors[2].star.name, "anchor_3");
    EXPECT_EQ(cat_counter_, -4);
    EXPECT_EQ(obs_counter_, 1001);
    EXPECT_NE(log.Text().find("info [AutoSolve] crop 0.50: extracted 3 anchors"),
              std::string::npos);

    // The ids of a later crop of the same run go on from there.
    const std::vector<AnchorPair> later = Extract(m.Get(), m.field);
    EXPECT_EQ(later.front().star.id, -4);
    EXPECT_EQ(later.front().star.name, "anchor_4");
}

TEST_F(AnchorTest, UnsureMatchesAreLeftOut) {
    Match m;
    pool_ = {PoolStar(1, 150, 100, 30), PoolStar(2, 250, 200, 30)};
    m.Add(150, 100, true, 10.0);
    m.Add(250, 200, true, -10.0);
    const std::vector<AnchorPair> anchors = Extract(m.Get(true), m.field);
    // Star 2's pairing is too unsure; it comes back only through the fill-up.
    ASSERT_EQ(anchors.size(), 2u);
    EXPECT_EQ(anchors[0].obs.id, 1);
    EXPECT_NEAR(anchors[0].fit_weight, 0.5 + 0.8 * verify_logodds_to_weight(10.0) + 0.4, 1e-12);
    EXPECT_EQ(anchors[1].obs.id, 2);
    EXPECT_DOUBLE_EQ(anchors[1].fit_weight, 0.5);
}

TEST_F(AnchorTest, StarWithoutPoolStarIsMeasuredAnew) {
    synthetic_sky::GreyImage image = synthetic_sky::FlatImage(kWidth, kHeight, 10);
    for (int dy = -2; dy <= 2; ++dy) {
        for (int dx = -2; dx <= 2; ++dx) {
            const double v = 10.0 + 200.0 * std::exp(-(dx * dx + dy * dy) / 2.0);
            image.At<std::uint8_t>(180 + dx, 140 + dy) = static_cast<std::uint8_t>(v);
        }
    }
    image_ = std::move(image);
    Match m;
    m.Add(180.4, 140.3, true);
    m.Add(260, 200, true);  // flat sky there: nothing to measure
    const std::vector<AnchorPair> anchors = Extract(m.Get(), m.field);
    ASSERT_FALSE(anchors.empty());
    EXPECT_EQ(anchors[0].obs.id, 1001);
    EXPECT_FALSE(anchors[0].obs.manual);
    EXPECT_NEAR(anchors[0].obs.x, 180.0, 0.2);
    EXPECT_EQ(obs_counter_, 1002);
}

TEST_F(AnchorTest, FillUpFromThePoolWhenPairsAreFew) {
    Match m;
    m.Add(5, 5, true);  // every paired star within 10 px of the border
    m.Add(395, 295, true);
    pool_ = {PoolStar(1, 50, 50, 30),     // outside the crop
             PoolStar(2, 150, 100, 3.9),  // too faint
             PoolStar(3, 150, 110, 10),  PoolStar(4, 250, 190, 20), PoolStar(5, 250, 110, 10),
             PoolStar(6, 150, 190, 8),   PoolStar(7, 200, 150, 5),  PoolStar(8, 210, 150, 6),
             PoolStar(9, 190, 150, 7)};
    const std::vector<AnchorPair> anchors = Extract(m.Get(), m.field);
    ASSERT_EQ(anchors.size(), 6u);
    for (const AnchorPair& a : anchors) {
        EXPECT_GE(a.obs.id, 3);
        EXPECT_LE(a.obs.id, 8);
        EXPECT_DOUBLE_EQ(a.fit_weight, 0.5);
        EXPECT_DOUBLE_EQ(a.score,
                         0.1 * (1.0 - a.radial_frac) + std::min(0.4, a.obs.snr * 0.0625) + 0.35);
    }
    // Stars 3 to 6 lie at the same radius and their SNR terms are capped:
    // equal scores, so the highest SNR (star 4) comes first.
    EXPECT_EQ(anchors[0].obs.id, 4);

    // Without a pairing list nothing is made, not even by the fill-up.
    MatchObj bare;
    std::memset(&bare, 0, sizeof bare);
    EXPECT_TRUE(Extract(&bare, m.field).empty());
}

TEST_F(AnchorTest, AtMost24AnchorsBestFirst) {
    Match m;
    for (int i = 0; i < 30; ++i) {
        const double x = 110.0 + 6.0 * i;
        const double y = 80.0 + 4.5 * i;
        pool_.push_back(PoolStar(i + 1, x, y, 3.0 + i));
        m.Add(x, y, true);
    }
    const std::vector<AnchorPair> anchors = Extract(m.Get(), m.field);
    ASSERT_EQ(anchors.size(), 24u);
    for (std::size_t i = 1; i < anchors.size(); ++i)
        EXPECT_GE(anchors[i - 1].score, anchors[i].score);
}

TEST(Stage1, TighteningThreshold) {
    const double inf = std::numeric_limits<double>::infinity();
    for (const auto& [rms, threshold] : {std::pair{1.0, 4.0}, {3.0, 6.6}, {5.0, 9.0}, {inf, 9.0}}) {
        EXPECT_NEAR(Stage1TightenThresholdPx(rms), threshold, 1e-12) << rms;
    }
}

class Stage1Test : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetScript();
        ASSERT_TRUE(backend_.SetBackend(ScriptedSolverEntry()));
        ASSERT_TRUE(backend_.Configure("{}"));
        PlatePointingModel& p = blind_.pointing;
        p.ra0_rad = 2.0;
        p.dec0_rad = 0.4;
        p.roll_rad = p.pos_angle_ref_rad = 0.5;
        p.scale_x = p.scale_y = 100.0;
        NormalizePointingModel(p, &ctx_, kCx - kCrop.x, kCy - kCrop.y, nullptr);
    }
    // An anchor at `radiusNorm` from the centre whose residual is `errorPx`.
    void AddAnchor(double radiusNorm, double errorPx) {
        const int n = static_cast<int>(anchors_.size());
        const double angle = 0.4 * n;
        ImageStarObs o = PoolStar(n + 1, kCx + radiusNorm * kHalfDiag * std::cos(angle),
                                  kCy + radiusNorm * kHalfDiag * std::sin(angle), 20.0);
        o.fwhm = errorPx;
        anchors_.push_back({o, MakeSyntheticAnchorStar(-(n + 1), 0.0, 0.0), 1.0, 1.0, radiusNorm});
    }
    Stage1Result Run() { return RunStage1(backend_, anchors_, blind_, kCrop, kCx, kCy, ctx_, 0.5); }
    DidUvuSolverBackend backend_;
    PlateCalibSolution blind_;
    ProjectionContext ctx_{0.4, 1.9, 0.0, true};
    std::vector<AnchorPair> anchors_;
};

TEST_F(Stage1Test, GateOnOverallAndInnerRms) {
    // Eleven inner anchors at `inner` px and five outer ones chosen so that
    // the overall rms is 9 px: the tightening at 9 px would keep only five,
    // so every match stays.
    for (const double inner : {10.5, 10.0}) {
        anchors_.clear();
        const double outer = std::sqrt((16.0 * 81.0 - 11.0 * inner * inner) / 5.0);
        for (int i = 0; i < 11; ++i) AddAnchor(0.2, inner);
        for (int i = 0; i < 5; ++i) AddAnchor(0.8, outer);
        LogCapture log;
        const Stage1Result result = Run();
        EXPECT_NE(log.Text().find("Stage1 rollFlip=0 ok=" +
                                  std::string(inner == 10.0 ? "true" : "false") + " rms=9.00px"),
                  std::string::npos)
            << inner;
        EXPECT_EQ(result.ok, inner == 10.0) << inner;
        if (result.ok) {
            EXPECT_NEAR(result.rms_px, 9.0, 1e-9);
            EXPECT_EQ(result.matches.size(), 16u);
        } else {
            EXPECT_EQ(result.reason, "Stage 1 RMS gate 未通过");
        }
    }
}

TEST_F(Stage1Test, TighteningDropsOutliersAndFitsTheBestSixteen) {
    for (int i = 0; i < 18; ++i) AddAnchor(0.5, i % 3 == 0 ? 20.0 : 1.0);
    const Stage1Result result = Run();
    ASSERT_TRUE(result.ok) << result.reason;
    EXPECT_EQ(result.observations.size(), 16u);
    EXPECT_EQ(result.matches.size(), 10u);  // the six 20-px anchors of the first 16 dropped
    EXPECT_DOUBLE_EQ(result.rms_px, 1.0);
    EXPECT_EQ(result.residuals.size(), 10u);
}

TEST_F(Stage1Test, EqualFlipsKeepTheBlindRoll) {
    for (int i = 0; i < 8; ++i) AddAnchor(0.5, 1.0);
    LogCapture log;
    const Stage1Result result = Run();
    ASSERT_TRUE(result.ok);
    EXPECT_DOUBLE_EQ(result.solution.pointing.roll_rad, blind_.pointing.roll_rad);
    const std::string text = log.Text();
    EXPECT_NE(text.find("crop 0.50: Stage1 rollFlip=0 ok=true rms=1.00px"), std::string::npos);
    EXPECT_NE(text.find("crop 0.50: Stage1 rollFlip=1 ok=true rms=1.00px"), std::string::npos);
    EXPECT_NE(text.find("crop 0.50: Stage1 OK, anchors=8, rms=1.00px"), std::string::npos);
}

TEST_F(Stage1Test, FailuresKeepTheFirstReason) {
    for (int i = 0; i < 8; ++i) AddAnchor(0.5, 1.0);
    Script().pointing_fails = true;
    LogCapture log;
    const Stage1Result result = Run();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.reason, "Stage 1 pointing 拟合失败");
    EXPECT_NE(
        log.Text().find("warning [AutoSolve] crop 0.50: Stage1 failed, anchors=8, rms=0.00px, "
                        "reason=Stage 1 pointing 拟合失败"),
        std::string::npos)
        << log.Text();

    anchors_.resize(5);
    Script().pointing_fails = false;
    EXPECT_EQ(Run().reason, "可用 anchor 不足 6 对");
}

}  // namespace
