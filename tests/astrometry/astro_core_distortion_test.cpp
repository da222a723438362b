/*
 * Checks the lens distortion model: coefficient counts, normalisation, and the mapping of offsets
 * from the image centre in pixels. ApplyDistortion evaluates the reverse lists and subtracts the
 * correction; RemoveDistortion evaluates the forward lists and adds it, or inverts numerically
 * when a polynomial has none. Normalisation and initialisation bring the per-axis lists to the
 * size the type and flags require and rebuild the compact list from the reverse ones. The later
 * tests use these functions to check the plate reach, beyond which a lens folds points back into
 * the image, and the prepared form for many points.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "astrometry/diduvu_distortion.h"

namespace {

// The flags decide which coefficient groups a list holds, and so what each index means; they must
// match the lists a test assigns afterwards.
DistortionModel Radial(int type, bool force_centre, bool equal_aspect, bool asymmetry) {
    DistortionModel m;
    m.type = type;
    m.force_distortion_centre = force_centre;
    m.equal_aspect = equal_aspect;
    m.asymmetry_corr = asymmetry;
    return m;
}

std::vector<double> Concat(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

TEST(Distortion, ParamCountForEveryFlagCombination) {
    struct Row {
        bool force_centre, equal_aspect, asymmetry;
        std::size_t type1, type2;
    };
    // Type 1 needs one radial term, plus two for a free centre, one for a free aspect and two for
    // asymmetry: with all of them 1 + 2 + 1 + 2 = 6. Type 2 adds one more radial term.
    const Row rows[] = {
        {false, false, false, 4, 5}, {false, false, true, 6, 7}, {false, true, false, 3, 4},
        {false, true, true, 5, 6},   {true, false, false, 2, 3}, {true, false, true, 4, 5},
        {true, true, false, 1, 2},   {true, true, true, 3, 4},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(DistortionParamCount(Radial(1, r.force_centre, r.equal_aspect, r.asymmetry)),
                  r.type1);
        EXPECT_EQ(DistortionParamCount(Radial(2, r.force_centre, r.equal_aspect, r.asymmetry)),
                  r.type2);
    }
    // The polynomial types need type + 9 coefficients per axis, whatever the flags; unknown types
    // need none.
    const std::pair<int, std::size_t> others[] = {{0, 0},  {3, 12}, {4, 13},
                                                  {5, 14}, {6, 0},  {-1, 0}};
    for (const auto& [type, count] : others) {
        EXPECT_EQ(DistortionParamCount(Radial(type, false, true, false)), count) << type;
    }
}

TEST(Distortion, TypeZeroIsTheIdentityAndKeepsNoLists) {
    DistortionModel m;
    m.params = {1, 2};
    m.params_fwd_x = {3};
    m.params_rev_y = {4};
    double x = 12.5, y = -7.25;
    // The leftover lists must not matter even before normalisation clears them.
    ApplyDistortion(m, 100, 50, x, y);
    RemoveDistortion(m, 100, 50, x, y);
    EXPECT_EQ(x, 12.5);
    EXPECT_EQ(y, -7.25);
    NormalizeDistortionModel(m, 100, 50);
    EXPECT_TRUE(m.params.empty() && m.params_fwd_x.empty() && m.params_fwd_y.empty() &&
                m.params_rev_x.empty() && m.params_rev_y.empty());
}

TEST(Distortion, RadialThreeSeedsItsCentreHalfAPixelOff) {
    DistortionModel m;
    m.type = 1;
    NormalizeDistortionModel(m, 640, 360);
    ASSERT_EQ(m.params_fwd_x.size(), 3u);
    // Centre terms are fractions of the half width and half height, so 0.5 / 640 times 640 puts
    // the centre half a pixel off.
    EXPECT_EQ(m.params_fwd_x, (std::vector<double>{0.5 / 640, 0.5 / 360, 0.0}));
    EXPECT_EQ(m.params_rev_x, m.params_fwd_x);
    EXPECT_EQ(m.params, m.params_rev_x);
    EXPECT_TRUE(m.params_fwd_y.empty() && m.params_rev_y.empty());
    // At the origin the radial part vanishes, so the result is the centre offset itself.
    double x = 0, y = 0;
    ApplyDistortion(m, 640, 360, x, y);
    EXPECT_NEAR(x, 0.5, 1e-12);
    EXPECT_NEAR(y, 0.5, 1e-12);
}

TEST(Distortion, CentreCoefficientsWrapIntoTheImage) {
    DistortionModel m = Radial(1, false, true, false);
    m.params_rev_x = {1.25, -0.5, 0.0};
    double x = 0, y = 0;
    ApplyDistortion(m, 100, 40, x, y);
    EXPECT_DOUBLE_EQ(x, -75.0);  // 1.25 * 100 wrapped into [-100, 100)
    // -0.5 * 40 = -20 already lies in [-40, 40) and stays.
    EXPECT_DOUBLE_EQ(y, -20.0);

    m.force_distortion_centre = true;
    // With a forced centre the list holds only k1, and the centre is a fixed half pixel whatever
    // the image size.
    m.params_rev_x = {0.0};
    x = y = 0;
    ApplyDistortion(m, 100, 40, x, y);
    EXPECT_EQ(x, 0.5);
    EXPECT_EQ(y, 0.5);
}

TEST(Distortion, RadialTermsAspectAndAsymmetry) {
    // type 2 with every group: cx, cy, aspect, a1, a2, k1, k2.
    DistortionModel m = Radial(2, false, false, true);
    // The two lists carry different radial terms, so a method that read the wrong one would miss
    // its expected value. The fifth entry is a fraction of a turn: 0.25 makes the sine 1 and the
    // cosine 0.
    m.params_rev_x = {0.0, 0.0, 0.1, 0.05, 0.25, 0.2, 0.1};
    m.params_fwd_x = {0.0, 0.0, 0.1, 0.05, 0.25, -0.2, 0.05};
    const double cx = 200;
    double x = 100, y = 50;
    ApplyDistortion(m, cx, 100, x, y);
    // Asymmetry direction a quarter turn: rho = (r - a1 * x) / sx.
    const double rho = (std::hypot(100.0, 50.0) - 0.05 * 100.0) / cx;
    // In numbers: rho = (111.803 - 5) / 200 = 0.534 and d = 0.0652, so x becomes about 93.48 and y
    // about 42.49.
    const double d = 0.2 * rho * rho + 0.1 * rho * rho * rho * rho;
    EXPECT_NEAR(x, 100.0 * (1.0 - d), 1e-12);
    EXPECT_NEAR(y, 50.0 * (1.0 - d) / 1.1, 1e-12);

    double u = 100, v = 50;
    RemoveDistortion(m, cx, 100, u, v);
    // Removing stretches y by 1.1 before the radius is taken, while applying takes the radius from
    // the raw offsets and divides y by 1.1 at the end.
    const double rho_f = (std::hypot(100.0, 1.1 * 50.0) - 0.05 * 100.0) / cx;
    const double d_f = -0.2 * rho_f * rho_f + 0.05 * std::pow(rho_f, 4);
    EXPECT_NEAR(u, 100.0 * (1.0 + d_f), 1e-12);
    EXPECT_NEAR(v, 1.1 * 50.0 * (1.0 + d_f), 1e-12);
}

TEST(Distortion, TooFewCoefficientsLeaveOffsetsUnchanged) {
    DistortionModel m = Radial(1, false, false, true);  // needs 6
    m.params_rev_x = {0.1, 0.1, 0.0, 0.0};
    // Both lists are too short for their direction, and the values in them are large enough to
    // move the point if they were used.
    m.params_fwd_x = {0.1};
    double x = 3, y = 4;
    ApplyDistortion(m, 100, 100, x, y);
    RemoveDistortion(m, 100, 100, x, y);
    EXPECT_EQ(x, 3);
    EXPECT_EQ(y, 4);

    DistortionModel poly;
    poly.type = 4;
    // Type 4 needs 13 per axis. One value short of 26, the compact list is not used at all, not
    // even for the x axis, which it could fill.
    poly.params = std::vector<double>(25, 0.1);  // needs 26
    ApplyDistortion(poly, 0, 0, x, y);
    RemoveDistortion(poly, 0, 0, x, y);
    EXPECT_EQ(x, 3);
    EXPECT_EQ(y, 4);
}

TEST(Distortion, OtherTypesEvaluateAsRadialWithoutTheFifthOrder) {
    DistortionModel m;
    m.type = 7;
    m.params = {0.5, 0.3};  // bare form: k1, and a k2 that only type 2 reads
    double x = 50, y = 0;
    ApplyDistortion(m, 100, 100, x, y);
    // rho is 50 / 100, so the scale is 1 - 0.5 * 0.25 = 0.875 and x becomes 43.75 plus the
    // half-pixel centre, 44.25. Reading the 0.3 as a fifth-order term would change that.
    EXPECT_DOUBLE_EQ(x, 50.0 * (1.0 - 0.5 * 0.25) + 0.5);
    NormalizeDistortionModel(m, 100, 100);
    EXPECT_TRUE(m.params.empty());
    // Normalising drops the coefficients of an unknown type but keeps its number, so the model
    // maps offsets differently before and after.
    EXPECT_EQ(m.type, 7);
}

TEST(Distortion, BareRadialFiveFromTheCompactList) {
    DistortionModel m;
    m.type = 2;
    m.equal_aspect = false;
    m.asymmetry_corr = true;
    // The flags above would call for seven coefficients. Exactly two for type 2 means k1 and k2
    // alone, so the flags are rewritten to those under which two is the right count.
    m.params = {-0.12, 0.03};
    NormalizeDistortionModel(m, 960, 540);
    EXPECT_EQ(m.params_fwd_x, (std::vector<double>{-0.12, 0.03}));
    EXPECT_EQ(m.params_rev_x, (std::vector<double>{-0.12, 0.03}));
    EXPECT_EQ(m.params, m.params_rev_x);
    EXPECT_TRUE(m.force_distortion_centre);
    EXPECT_TRUE(m.equal_aspect);
    EXPECT_FALSE(m.asymmetry_corr);
}

TEST(Distortion, NormalisationSizesRadialLists) {
    DistortionModel m = Radial(2, false, true, false);  // 4 per list
    // The last two values are beyond the four that these flags allow and are cut off.
    m.params_fwd_x = {0.001, 0.002, 0.1, 0.2, 0.3, 0.4};
    m.params_rev_y = {9.0};
    NormalizeDistortionModel(m, 960, 540);
    EXPECT_EQ(m.params_fwd_x, (std::vector<double>{0.001, 0.002, 0.1, 0.2}));
    EXPECT_EQ(m.params_rev_x, m.params_fwd_x);  // mirrored from the forward list
    EXPECT_TRUE(m.params_rev_y.empty());
    EXPECT_EQ(m.params, m.params_rev_x);

    DistortionModel short_lists = Radial(1, false, false, false);  // 4 per list
    // Both lists have values, so neither is mirrored from the other; each is padded with zeros on
    // its own.
    short_lists.params_rev_x = {0.001, 0.002};
    short_lists.params_fwd_x = {0.003};
    NormalizeDistortionModel(short_lists, 960, 540);
    EXPECT_EQ(short_lists.params_rev_x, (std::vector<double>{0.001, 0.002, 0.0, 0.0}));
    EXPECT_EQ(short_lists.params_fwd_x, (std::vector<double>{0.003, 0.0, 0.0, 0.0}));
}

TEST(Distortion, InitialisationKeepsOldCentreTermsWhenAsked) {
    DistortionModel m = Radial(2, false, true, true);  // 6 per list
    m.params_fwd_x = {0.01, 0.02, 7, 7, 7, 7};
    m.params_rev_x = {0.03, 0.04, 7, 7, 7, 7};
    // The copy is taken before the call below overwrites the lists, so both calls start from the
    // same old values.
    DistortionModel fresh = m;
    InitializeDistortionModel(m, 960, 540, true);
    EXPECT_EQ(m.params_fwd_x, (std::vector<double>{0.01, 0.02, 0, 0, 0, 0}));
    EXPECT_EQ(m.params_rev_x, (std::vector<double>{0.03, 0.04, 0, 0, 0, 0}));
    // Without keeping, old values are dropped and both lists start alike. A half width of 0 counts
    // as 1, which gives 0.5 / 1 instead of a division by zero.
    InitializeDistortionModel(fresh, 0, 540, false);
    EXPECT_EQ(fresh.params_fwd_x, (std::vector<double>{0.5, 0.5 / 540, 0, 0, 0, 0}));
    EXPECT_EQ(fresh.params_rev_x, fresh.params_fwd_x);

    DistortionModel poly;
    poly.type = 5;
    // For a polynomial only coefficient 0 of each list is the centre term, so the 1.0 at index 1
    // is not carried over.
    poly.params_fwd_x = {0.2, 1.0};
    poly.params_rev_y = {0.7};
    InitializeDistortionModel(poly, 960, 540, true);
    ASSERT_EQ(poly.params_fwd_x.size(), 14u);
    EXPECT_EQ(poly.params_fwd_x[0], 0.2);
    EXPECT_EQ(poly.params_fwd_x[1], 0.0);
    EXPECT_EQ(poly.params_fwd_y[0], 0.5);  // old list empty
    EXPECT_EQ(poly.params_rev_x[0], 0.2);  // old list empty: the new forward value
    EXPECT_EQ(poly.params_rev_y[0], 0.7);
}

TEST(Distortion, CompactListStaysInStepWithTheReverseLists) {
    // Four starting points for each polynomial type: no lists, a full compact list, forward lists
    // that are too long and too short, and a single reverse axis. Whatever is given, the compact
    // list must end as reverse x followed by reverse y.
    std::vector<DistortionModel> models;
    for (int type : {3, 4, 5}) {
        const std::size_t n = static_cast<std::size_t>(type) + 9;
        DistortionModel empty;
        empty.type = type;
        models.push_back(empty);
        DistortionModel compact = empty;
        for (std::size_t i = 0; i < 2 * n; ++i)
            compact.params.push_back(0.001 * static_cast<double>(i));
        models.push_back(compact);
        DistortionModel forward_only = empty;
        forward_only.params_fwd_x = std::vector<double>(n + 3, 0.01);
        forward_only.params_fwd_y = std::vector<double>(n - 2, 0.02);
        models.push_back(forward_only);
        DistortionModel one_axis = empty;
        one_axis.params_rev_x = std::vector<double>(n, 0.03);
        models.push_back(one_axis);
    }
    for (DistortionModel& m : models) {
        const std::size_t n = static_cast<std::size_t>(m.type) + 9;
        // Initialisation works on a copy, because the same starting model is normalised
        // afterwards.
        DistortionModel initialized = m;
        InitializeDistortionModel(initialized, 960, 540, true);
        EXPECT_EQ(initialized.params, Concat(initialized.params_rev_x, initialized.params_rev_y));
        NormalizeDistortionModel(m, 960, 540);
        EXPECT_EQ(m.params_rev_x.size(), n);
        EXPECT_EQ(m.params_rev_y.size(), n);
        EXPECT_EQ(m.params, Concat(m.params_rev_x, m.params_rev_y)) << "type " << m.type;
    }
}

TEST(Distortion, PolynomialIdentityAndConstantOffset) {
    for (int type : {3, 4, 5}) {
        DistortionModel m;
        m.type = type;
        InitializeDistortionModel(m, 960, 540, false);
        // Initialisation sets the constant term to 0.5; with it cleared, all coefficients are zero
        // and the offsets must come back exactly.
        for (auto* list : {&m.params_fwd_x, &m.params_fwd_y, &m.params_rev_x, &m.params_rev_y})
            (*list)[0] = 0.0;
        double x = 123.0, y = -45.0;
        ApplyDistortion(m, 960, 540, x, y);
        EXPECT_EQ(x, 123.0);
        EXPECT_EQ(y, -45.0);

        InitializeDistortionModel(m, 960, 540, false);  // coefficient 0 is 0.5 on every list
        // Applying subtracts the constant: 123 - 0.5 = 122.5. Removing then adds the forward
        // constant and returns to the start.
        ApplyDistortion(m, 960, 540, x, y);
        EXPECT_DOUBLE_EQ(x, 122.5);
        EXPECT_DOUBLE_EQ(y, -45.5);
        RemoveDistortion(m, 960, 540, x, y);
        EXPECT_DOUBLE_EQ(x, 123.0);
        EXPECT_DOUBLE_EQ(y, -45.0);
    }
}

TEST(Distortion, PolynomialTermsAreTheDocumentedMonomials) {
    DistortionModel m;
    m.type = 5;
    const std::size_t n = 14;
    m.params_rev_x.assign(n, 0.0);
    m.params_rev_y.assign(n, 0.0);
    const double x = 3.0, y = 2.0;
    // With X0 = Y0 = 0 the radial distance is hypot(x, y).
    const double r = std::hypot(x, y);
    // The lists differ at indexes 10 and 11: each axis has its own coordinate times r first, then
    // the other one. Swapping them in the code would mix up the axes of stored coefficients.
    const double x_terms[] = {
        1,         x,         y,         x * x, x * y, y * y,         x * x * x,
        x * x * y, x * y * y, y * y * y, x * r, y * r, x * r * r * r, x * std::pow(r, 5)};
    const double y_terms[] = {
        1,         x,         y,         x * x, x * y, y * y,         x * x * x,
        x * x * y, x * y * y, y * y * y, y * r, x * r, y * r * r * r, y * std::pow(r, 5)};
    // One term is switched on at a time. Index 0 stays zero because it would also move the centre
    // from which r is measured.
    for (std::size_t i = 1; i < n; ++i) {
        DistortionModel one = m;
        // Different sizes on the two axes show a mix-up of the lists. For term 5, y * y = 4, so u
        // = 3 - 0.004 and v = 2 - 0.008.
        one.params_rev_x[i] = 1e-3;
        one.params_rev_y[i] = 2e-3;
        double u = x, v = y;
        ApplyDistortion(one, 0, 0, u, v);
        EXPECT_NEAR(u, x - 1e-3 * x_terms[i], 1e-12) << "term " << i;
        EXPECT_NEAR(v, y - 2e-3 * y_terms[i], 1e-12) << "term " << i;
    }
}

TEST(Distortion, CompactPolynomialInvertsNumerically) {
    DistortionModel m;
    m.type = 3;
    // A mild barrel lens with some tilt, written the older compact way.
    const std::vector<double> x_coeffs = {0.8,  0.01,  -0.004, 2e-6, -1e-6, 3e-6,
                                          4e-8, -2e-8, 3e-8,   1e-8, 2e-5,  -1e-5};
    const std::vector<double> y_coeffs = {-0.6, 0.003, 0.012, -1e-6, 2e-6, 1e-6,
                                          1e-8, 3e-8,  -2e-8, 4e-8,  2e-5, 1e-5};
    m.params = Concat(x_coeffs, y_coeffs);
    NormalizeDistortionModel(m, 960, 540);
    ASSERT_EQ(m.params_rev_x, x_coeffs);
    ASSERT_EQ(m.params_rev_y, y_coeffs);
    // A radial model would be mirrored here. A polynomial keeps its forward lists empty, and that
    // is what sends RemoveDistortion to the numerical inversion.
    EXPECT_TRUE(m.params_fwd_x.empty() && m.params_fwd_y.empty());

    double worst = 0.0;
    for (double px = -960; px <= 960; px += 120) {
        for (double py = -540; py <= 540; py += 90) {
            double x = px, y = py;
            ApplyDistortion(m, 960, 540, x, y);
            // Each grid point must really move, or the round trip would prove nothing.
            EXPECT_GT(std::hypot(x - px, y - py), 0.5);
            RemoveDistortion(m, 960, 540, x, y);
            worst = std::max(worst, std::hypot(x - px, y - py));
        }
    }
    // In pixels, over a grid that reaches the corners of the image.
    EXPECT_LT(worst, 1e-4);
}

// Walking out from the centre along many directions: while the lens still
// carries a plate point outwards, a point that shows in the (12 px widened)
// image lies within the reach; once the lens turns back, every point that it
// folds into the image lies beyond it.
TEST(Distortion, PlateReachKeepsTheFieldAndCutsWhatALensFoldsBack) {
    constexpr double kCx = 640.0;
    constexpr double kCy = 360.0;
    constexpr double kMargin = 12.0;
    // The bare form: forced centre, equal aspect and no asymmetry, so k holds one value for type 1
    // and two for type 2.
    const auto bare_radial = [](int type, std::vector<double> k) {
        DistortionModel m = Radial(type, true, true, false);
        m.params_rev_x = k;
        m.params_fwd_x = k;
        return m;
    };
    struct Case {
        std::string name;
        DistortionModel lens;
        bool folds;  // some folded point lands in the image
    };
    std::vector<Case> cases;
    cases.push_back({"none", DistortionModel{}, false});
    cases.push_back({"pincushion", bare_radial(1, {-0.01}), false});
    cases.push_back({"radial5 barrel", bare_radial(2, {0.008, 0.002}), true});
    // With k1 = 0.05 the shown radius r * (1 - 0.05 * rho * rho) peaks at rho = sqrt(1 / 0.15), a
    // plate distance of about 1652 px that shows near 1102 px. From there on the points move back
    // in and cross the image again.
    cases.push_back({"strong radial3 barrel", bare_radial(1, {0.05}), true});
    DistortionModel skewed = Radial(2, false, false, true);
    skewed.params_rev_x = {20.0 / kCx, -10.0 / kCy, 0.02, 0.03, 0.1, 0.008, 0.002};
    skewed.params_fwd_x = {20.0 / kCx, -10.0 / kCy, 0.02, 0.03, 0.1, -0.008, -0.001};
    cases.push_back({"radial5 barrel off centre, stretched and lopsided", skewed, true});
    DistortionModel poly;
    poly.type = 3;
    poly.params_rev_x.assign(12, 0.0);
    poly.params_rev_y.assign(12, 0.0);
    poly.params_rev_x[0] = 0.8;
    poly.params_rev_y[0] = -0.6;
    // The x * r and y * r terms turn the lens back only near 1 / (2 * 5e-6) = 100000 px, far
    // beyond the walk below, so no fold is expected.
    poly.params_rev_x[10] = 5.0e-6;
    poly.params_rev_y[10] = 5.0e-6;
    poly.params_fwd_x = poly.params_rev_x;
    poly.params_fwd_y = poly.params_rev_y;
    cases.push_back({"poly3+radial", poly, false});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The reach is a distance on the plate, before the lens acts, so it is compared with r and
        // not with the shown radius.
        const double reach = PlateReachPx(c.lens, kCx, kCy, kMargin);
        ASSERT_TRUE(std::isfinite(reach));
        // Distances count from where the plate centre shows.
        double x0 = 0.0;
        double y0 = 0.0;
        ApplyDistortion(c.lens, kCx, kCy, x0, y0);
        int folded_in_image = 0;
        for (int direction = 0; direction < 36; ++direction) {
            const double angle = direction * 10.0 * std::acos(-1.0) / 180.0;
            // Below any real distance, so the first step cannot count as turning back.
            double last_radius = -1.0;
            bool turned = false;
            for (double r = 0.0; r <= 6000.0; r += 1.0) {
                double x = r * std::cos(angle);
                double y = r * std::sin(angle);
                ApplyDistortion(c.lens, kCx, kCy, x, y);
                const double radius = std::hypot(x - x0, y - y0);
                // Once set it stays set for this direction: a folded point that passes the centre
                // moves outwards again but is still folded.
                turned = turned || radius < last_radius;
                last_radius = radius;
                // The lower edges belong to the image and the upper ones do not. Points outside
                // are skipped, which leaves the reach free to lie anywhere between the last direct
                // point and the first folded one.
                const bool shows = x >= -kCx - kMargin && x < kCx + kMargin &&
                                   y >= -kCy - kMargin && y < kCy + kMargin;
                if (!shows) continue;
                if (turned) {
                    ++folded_in_image;
                    EXPECT_GT(r, reach) << "direction " << direction;
                } else {
                    EXPECT_LE(r, reach) << "direction " << direction;
                }
            }
        }
        // Guards the test itself: a lens listed as folding must bring at least one point back, or
        // the check on folded points never ran.
        EXPECT_EQ(folded_in_image > 0, c.folds);
    }

    DistortionModel broken = poly;
    broken.params_fwd_x[6] = std::numeric_limits<double>::quiet_NaN();
    // One NaN coefficient gives infinity, which means no limit. A NaN reach would make every
    // comparison with it false.
    EXPECT_EQ(PlateReachPx(broken, kCx, kCy, kMargin), std::numeric_limits<double>::infinity());
}

// Many points through one prepared model give ApplyDistortion's offsets to
// the last bit, and a radial model still evaluates the documented formula
// exactly: taking the asymmetry direction's sine and cosine once changes no
// result.
TEST(Distortion, PreparedModelGivesApplyDistortionsOffsetsBitForBit) {
    constexpr double kCx = 640.0;
    constexpr double kCy = 360.0;
    DistortionModel lopsided = Radial(2, false, false, true);
    lopsided.params_rev_x = {20.0 / kCx, -10.0 / kCy, 0.02, 0.03, 0.1, 0.008, 0.002};
    DistortionModel bare = Radial(2, true, true, false);
    // Left in the compact list without normalising, so the prepared model has to accept that form
    // as ApplyDistortion does.
    bare.params = {0.01, -0.002};
    DistortionModel poly;
    poly.type = 5;
    poly.params_rev_x.assign(14, 0.0);
    poly.params_rev_y.assign(14, 0.0);
    poly.params_rev_x[0] = 0.8;
    poly.params_rev_y[4] = 3e-7;
    poly.params_rev_x[10] = 5.0e-6;
    // Tiny, but multiplied by y * r^5: at the corner (-900, -500) of the grid it moves y by about
    // 0.58 px.
    poly.params_rev_y[13] = -1e-18;
    DistortionModel short_list = Radial(1, false, false, true);
    // These flags need six coefficients, so both ways must return the offsets unchanged.
    short_list.params_rev_x = {0.1, 0.1, 0.0};
    const std::vector<std::pair<std::string, DistortionModel>> lenses = {
        {"none", DistortionModel{}},
        {"radial5 off centre, stretched and lopsided", lopsided},
        {"bare compact radial5", bare},
        {"poly3+radial5", poly},
        {"too few coefficients", short_list}};
    for (const auto& [name, lens] : lenses) {
        SCOPED_TRACE(name);
        const PreparedDistortion prepared(lens, kCx, kCy);
        for (double x = -900.0; x <= 900.0; x += 37.5) {
            for (double y = -500.0; y <= 500.0; y += 41.25) {
                double ax = x;
                double ay = y;
                ApplyDistortion(lens, kCx, kCy, ax, ay);
                double px = x;
                double py = y;
                prepared.Apply(px, py);
                // Exact equality is the point, so no tolerance; the first difference ends the test
                // instead of reporting every later grid point.
                ASSERT_EQ(px, ax) << x << ", " << y;
                ASSERT_EQ(py, ay) << x << ", " << y;
            }
        }
    }

    // The lopsided lens by its formula, the direction's sine and cosine taken
    // at every point.
    const double sx = kCx;
    // The wrap into [-sx, sx), written out: 20 + 640 = 660 stays below 1280, and minus 640 gives
    // 20 again up to rounding. The detour is kept because the comparison below is exact, and a
    // shorter expression may round differently.
    const double x0 = std::fmod(20.0 / kCx * sx + sx, 2.0 * sx) - sx;
    const double y0 = std::fmod(-10.0 / kCy * kCy + kCy, 2.0 * kCy) - kCy;
    // 0.1 of a turn is 36 degrees, so unlike the quarter turn above both sine and cosine
    // contribute.
    const double angle = std::fmod(0.1 * 2.0 * std::acos(-1.0), 2.0 * std::acos(-1.0));
    for (double x = -900.0; x <= 900.0; x += 150.0) {
        for (double y = -500.0; y <= 500.0; y += 125.0) {
            const double rho = (std::sqrt(x * x + y * y) + 0.03 * y * std::cos(angle) -
                                0.03 * x * std::sin(angle)) /
                               sx;
            const double rho2 = rho * rho;
            const double scale = 1.0 - (0.008 * rho2 + 0.002 * rho2 * rho2);
            double ax = x;
            double ay = y;
            ApplyDistortion(lopsided, kCx, kCy, ax, ay);
            // These hold only while the order of the operations matches the implementation;
            // regrouping either side can change the last bit.
            EXPECT_EQ(ax, x * scale + x0);
            EXPECT_EQ(ay, y * scale / (1.0 + 0.02) + y0);
        }
    }
}

}  // namespace
