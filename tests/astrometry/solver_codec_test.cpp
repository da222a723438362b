// Conversions between the host's solution and the solver boundary's record.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <numeric>
#include <vector>

#include "astrometry/diduvu_solver_plugin_codec.h"

namespace {

// Turns a host solution into the solver boundary's fixed-size record and back, and checks what
// survives. One test stays within the record's capacities, one exceeds them and inspects the bytes
// that no value fills, and one edits counts and flags in the record by hand before reading it
// back. Whole records are compared byte by byte, so these tests hold only while the conversion
// leaves the padding zeroed.
std::vector<double> Ramp(std::size_t n, double start) {
    std::vector<double> v(n);
    std::iota(v.begin(), v.end(), start);
    return v;
}

// The nineteen doubles get distinct values, 0.5, 1.75 and so on up to 23.0, so one field copied in
// another's place shows as a different number. These are multiples of 0.25, exact in binary, and
// can be compared with plain equality.
PlateCalibSolution FullSolution() {
    PlateCalibSolution s;
    double v = 0.5;
    for (double* field :
         {&s.pointing.ra0_rad, &s.pointing.dec0_rad, &s.pointing.roll_rad, &s.pointing.scale_x,
          &s.pointing.scale_y, &s.pointing.ref_time_unix, &s.pointing.pos_angle_ref_rad,
          &s.pointing.rotation_from_horiz_rad, &s.pointing.az_center_rad,
          &s.pointing.alt_center_rad, &s.pointing.hour_angle_ref_rad,
          &s.pointing.f_scale_px_per_deg, &s.rms_px, &s.rms_arcsec, &s.mag_lev, &s.vignetting_coeff,
          &s.mag_lev_stddev, &s.gamma_est, &s.color_term}) {
        *field = v;
        v += 1.25;
    }
    s.distortion.type = 4;
    // The starts lie 100 apart, so no number occurs in two lists, and the lengths 26 and 13 stay
    // below the capacities of 32 and 16.
    s.distortion.params = Ramp(26, 100.0);
    s.distortion.params_fwd_x = Ramp(13, 200.0);
    s.distortion.params_fwd_y = Ramp(13, 300.0);
    s.distortion.params_rev_x = Ramp(13, 400.0);
    s.distortion.params_rev_y = Ramp(13, 500.0);
    // The five flags are set opposite to a default solution, so a copied flag can be told from one
    // left at its default.
    s.distortion.equal_aspect = false;
    s.distortion.force_distortion_centre = true;
    s.distortion.asymmetry_corr = true;
    s.inliers = 17;
    s.total = 21;
    s.converged = true;
    s.photom_valid = true;
    return s;
}

bool AllZero(const void* bytes, std::size_t count) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    for (std::size_t i = 0; i < count; ++i) {
        if (p[i] != 0) return false;
    }
    return true;
}

TEST(SolverCodec, ASolutionWithinTheCapacitiesRoundTripsExactly) {
    const PlateCalibSolution s = FullSolution();
    const PlateCalibSolution back =
        DidUvuSolverPluginCodec::ToInternal(DidUvuSolverPluginCodec::ToPlugin(s));
    // A field that ToPlugin dropped would be absent from both records alike, so the checks after
    // the memcmp go back to the host's own values.
    const SfsolveSolution a = DidUvuSolverPluginCodec::ToPlugin(s);
    const SfsolveSolution b = DidUvuSolverPluginCodec::ToPlugin(back);
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
    EXPECT_EQ(back.distortion.params, s.distortion.params);
    EXPECT_EQ(back.distortion.params_rev_y, s.distortion.params_rev_y);
    EXPECT_EQ(back.pointing.f_scale_px_per_deg, s.pointing.f_scale_px_per_deg);
    EXPECT_EQ(back.inliers, 17);
    EXPECT_TRUE(back.converged);
    EXPECT_FALSE(back.distortion.equal_aspect);
    EXPECT_TRUE(back.distortion.asymmetry_corr);
}

TEST(SolverCodec, LongListsAreCutAndEverythingUnfilledIsZero) {
    PlateCalibSolution s = FullSolution();
    s.distortion.params = Ramp(40, 1.0);
    s.distortion.params_fwd_x = Ramp(20, 1.0);
    s.distortion.params_rev_y = Ramp(3, 1.0);
    const SfsolveSolution r = DidUvuSolverPluginCodec::ToPlugin(s);
    EXPECT_EQ(r.distortion.n_params, 32);
    // The ramp starts at 1, so slot i holds i + 1, and 32.0 in the last slot means the cut dropped
    // the tail of the 40 values.
    EXPECT_EQ(r.distortion.params[31], 32.0);
    EXPECT_EQ(r.distortion.params_fwd_x.count, 16);
    EXPECT_EQ(r.distortion.params_fwd_x.values[15], 16.0);
    EXPECT_EQ(r.distortion.params_rev_y.count, 3);
    // Three of the 16 slots are filled, which leaves 13 that must be zero.
    EXPECT_TRUE(AllZero(&r.distortion.params_rev_y.values[3], 13 * sizeof(double)));
    EXPECT_EQ(s.distortion.params.size(), 40u);  // the host's lists stay as they are
    // Padding of every level.
    EXPECT_TRUE(AllZero(r.padding0, sizeof r.padding0));
    EXPECT_TRUE(AllZero(r.padding1, sizeof r.padding1));
    EXPECT_TRUE(AllZero(r.distortion.padding0, sizeof r.distortion.padding0));
    EXPECT_EQ(r.distortion.params_fwd_x.padding0, 0u);
    EXPECT_EQ(r.distortion.params_rev_y.padding0, 0u);
    // Bytes 96 to 991 of a default solution hold only what the defaults say.
    const SfsolveSolution d = DidUvuSolverPluginCodec::ToPlugin(PlateCalibSolution{});
    SfsolveSolution expected{};
    // Pointing is taken from the result itself, so the memcmp below tests only the bytes outside
    // it.
    std::memcpy(&expected.pointing, &d.pointing, sizeof d.pointing);
    expected.distortion.equal_aspect = 1;
    expected.vignetting_coeff = 0.001;
    expected.gamma_est = 1.0;
    EXPECT_EQ(std::memcmp(&d, &expected, sizeof d), 0);
}

TEST(SolverCodec, CountsFromAPluginAreClampedAndFlagBytesReadAsTrueWhenNotZero) {
    SfsolveSolution r = DidUvuSolverPluginCodec::ToPlugin(FullSolution());
    struct Case {
        std::int32_t count;
        std::size_t params;
        std::size_t axis;
    };
    // Both lists get the same count but differ in capacity: 17 fits among 32 parameters and is cut
    // to 16 on the axis.
    for (const Case c : {Case{-3, 0, 0}, Case{0, 0, 0}, Case{17, 17, 16}, Case{99, 32, 16}}) {
        r.distortion.n_params = c.count;
        r.distortion.params_rev_x.count = c.count;
        const DistortionModel m = DidUvuSolverPluginCodec::ToInternal(r.distortion);
        EXPECT_EQ(m.params.size(), c.params) << c.count;
        EXPECT_EQ(m.params_rev_x.size(), c.axis) << c.count;
    }
    r.distortion.n_params = 99;
    // A count of 99 reads the 32 slots there are: 100 to 125 from FullSolution, then six zeros.
    EXPECT_EQ(DidUvuSolverPluginCodec::ToInternal(r.distortion).params,
              std::vector<double>(r.distortion.params, r.distortion.params + 32));

    // The values 2 and 255 tell a test against zero from a comparison with 1.
    for (const std::uint8_t byte : {0, 1, 2, 255}) {
        r.converged = byte;
        r.photom_valid = byte;
        r.distortion.equal_aspect = byte;
        r.distortion.force_distortion_centre = byte;
        r.distortion.asymmetry_corr = byte;
        r.distortion.type = 77;  // taken as it comes
        const PlateCalibSolution s = DidUvuSolverPluginCodec::ToInternal(r);
        EXPECT_EQ(s.converged, byte != 0);
        EXPECT_EQ(s.photom_valid, byte != 0);
        EXPECT_EQ(s.distortion.equal_aspect, byte != 0);
        EXPECT_EQ(s.distortion.force_distortion_centre, byte != 0);
        EXPECT_EQ(s.distortion.asymmetry_corr, byte != 0);
        EXPECT_EQ(s.distortion.type, 77);
    }
}

}  // namespace
