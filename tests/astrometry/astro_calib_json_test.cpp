/*
 * Checks how pointing and distortion models become JSON text and are read back. The builders write
 * a normalised copy and leave the caller's model alone; the readers fill a model in place, then
 * normalise it. Two levels behave differently on bad input: the object readers throw
 * json::type_error and keep what they had taken so far, while ReadCalibrationParamsJson, which
 * reads the whole stored text, returns normally and leaves the rest of the models as they were.
 * Exact text is compared where the stored form matters, and exact doubles where precision does.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "astrometry/diduvu_calibration_json.h"
#include "astrometry/diduvu_distortion.h"

namespace {

using nlohmann::json;

// The exact bytes for a default model, keys in alphabetical order as nlohmann::json sorts them.
// Two tests share it, so a new or renamed member changes both expectations.
constexpr const char* kDefaultDistortionText =
    R"({"asymmetry_corr":false,"equal_aspect":true,"force_distortion_centre":false,)"
    R"("params":[],"params_fwd_x":[],"params_fwd_y":[],"params_rev_x":[],"params_rev_y":[],"type":0})";

// These values are exact in binary and print as short decimals, which keeps the expected text
// readable. The derived members stay unset, so what a test finds in them came from normalisation.
PlatePointingModel SamplePointing() {
    PlatePointingModel m;
    m.ra0_rad = 1.5;
    m.dec0_rad = -0.25;
    m.roll_rad = 0.5;
    m.scale_x = m.scale_y = 20.0;
    return m;
}

TEST(CalibrationJson, PointingObjectIsTheNormalisedModelInKeyOrder) {
    const PlatePointingModel m = SamplePointing();
    // Normalisation fills two members here: pos_angle_ref_rad takes the roll of 0.5, and
    // f_scale_px_per_deg is 3600 / 20 = 180.
    EXPECT_EQ(
        BuildPointingJson(m).dump(),
        R"({"alt_center_rad":0.0,"az_center_rad":0.0,"dec0_rad":-0.25,"f_scale_px_per_deg":180.0,)"
        R"("hour_angle_ref_rad":0.0,"pos_angle_ref_rad":0.5,"ra0_rad":1.5,"ref_time_unix":0.0,)"
        R"("roll_rad":0.5,"rotation_from_horiz_rad":0.0,"scale_x":20.0,"scale_y":20.0})");
    EXPECT_EQ(m.pos_angle_ref_rad, 0.0);  // the caller's model is not changed
    EXPECT_EQ(m.f_scale_px_per_deg, 0.0);
}

TEST(CalibrationJson, DoublesReadBackBitExact) {
    PlatePointingModel m = SamplePointing();
    // The sum is 0.30000000000000004, not 0.3, so a writer that drops digits is caught.
    m.ra0_rad = 0.1 + 0.2;
    m.dec0_rad = -1.0e-5;
    m.ref_time_unix = 1710079200.123456789;
    m.az_center_rad = 1e15;
    m.alt_center_rad = 123456789012345.0;
    const std::string text = BuildPointingJson(m).dump();
    // These three pin where the number format changes: 1e15 and 1e-5 go to exponent form, while a
    // whole number of 15 digits is still written out with a trailing .0.
    EXPECT_NE(text.find(R"("dec0_rad":-1e-05)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("az_center_rad":1e+15)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("alt_center_rad":123456789012345.0)"), std::string::npos) << text;

    PlatePointingModel back;
    LoadPointingFromJson(back, json::parse(text), nullptr, 0, 0, nullptr);
    EXPECT_EQ(back.ra0_rad, m.ra0_rad);
    EXPECT_EQ(back.dec0_rad, m.dec0_rad);
    EXPECT_EQ(back.ref_time_unix, m.ref_time_unix);
    EXPECT_EQ(back.az_center_rad, m.az_center_rad);
    // The model's own hour angle was left unset, so the value read back is compared with the
    // normalised one that the builder writes.
    EXPECT_EQ(back.hour_angle_ref_rad, BuildPointingJson(m)["hour_angle_ref_rad"].get<double>());
}

TEST(CalibrationJson, NaNIsWrittenAsNullAndRefusedOnReading) {
    PlatePointingModel m = SamplePointing();
    m.scale_x = std::numeric_limits<double>::quiet_NaN();
    // JSON has no NaN, and nlohmann::json dumps it as null. The trip through text is needed to see
    // that, because the object in memory still holds the NaN.
    const json stored = json::parse(BuildPointingJson(m).dump());
    EXPECT_TRUE(stored["scale_x"].is_null());
    EXPECT_EQ(stored["scale_y"], 20.0);

    PlatePointingModel target;
    // A marker: normalisation would replace the 5 with a value derived from the scale.
    target.f_scale_px_per_deg = 5.0;
    EXPECT_THROW(LoadPointingFromJson(target, stored, nullptr, 0, 0, nullptr), json::type_error);
    // Members before the bad one were taken; the normalisation did not run.
    EXPECT_EQ(target.ra0_rad, 1.5);
    EXPECT_EQ(target.scale_x, 1.0);
    EXPECT_EQ(target.f_scale_px_per_deg, 5.0);
}

TEST(CalibrationJson, PointingReaderKeepsAbsentFieldsAndNormalises) {
    PlatePointingModel m;
    m.ra0_rad = 2.0;
    m.scale_x = 0.0;
    m.scale_y = 0.0;
    // Only scale_x and roll_rad are taken. The zero scale_y then copies scale_x, the position
    // angle copies the roll, the factor becomes 3600 / 30 = 120, and the unknown member is ignored
    // although it is a string.
    LoadPointingFromJson(m, json::parse(R"({"scale_x":30,"roll_rad":1.0,"unknown":"x"})"), nullptr,
                         0, 0, nullptr);
    EXPECT_EQ(m.ra0_rad, 2.0);
    EXPECT_EQ(m.scale_y, 30.0);
    EXPECT_EQ(m.pos_angle_ref_rad, 1.0);
    EXPECT_EQ(m.f_scale_px_per_deg, 120.0);

    ProjectionContext ctx;
    ctx.jd = 2451545.0;
    // An empty object is valid and changes no stored member, but normalisation still runs. It
    // turns the context's Julian date into Unix time: (2451545.0 - 2440587.5) * 86400 = 946728000.
    LoadPointingFromJson(m, json::object(), &ctx, 0, 0, nullptr);
    EXPECT_EQ(m.ref_time_unix, 946728000.0);

    EXPECT_THROW(LoadPointingFromJson(m, json::array(), nullptr, 0, 0, nullptr), json::type_error);
}

TEST(CalibrationJson, DistortionObjectOfADefaultModel) {
    EXPECT_EQ(BuildDistortionJson(DistortionModel{}).dump(), kDefaultDistortionText);
}

TEST(CalibrationJson, DistortionObjectIsNormalised) {
    DistortionModel m;
    m.type = 3;
    m.params = std::vector<double>(24, 0.25);
    // Type 3 takes 12 coefficients per axis, so the 24 compact values split into the two reverse
    // lists. The forward lists stay empty, as a polynomial is not mirrored into them.
    const json object = BuildDistortionJson(m);
    EXPECT_EQ(object["params_rev_x"].size(), 12u);
    EXPECT_EQ(object["params_fwd_x"].size(), 0u);
    EXPECT_EQ(object["params"].size(), 24u);
    EXPECT_TRUE(m.params_rev_x.empty());  // the caller's model is not changed
}

TEST(CalibrationJson, DistortionReaderCases) {
    struct Case {
        const char* label;
        const char* text;
        int type;
        std::vector<double> fwd_x;
        std::vector<double> rev_x;
        bool force_centre;
    };
    // The first case has two coefficients where type 2 with a free centre needs four, so they are
    // read as bare k1 and k2 and the centre becomes forced. The third has the full three for type
    // 1 and keeps its centre free.
    const Case cases[] = {
        {"fractional type truncates",
         R"({"type":2.9,"params":[0.1,0.2]})",
         2,
         {0.1, 0.2},
         {0.1, 0.2},
         true},
        {"no type means none", R"({"params":[1,2,3],"params_rev_x":[4]})", 0, {}, {}, false},
        {"radial from the compact list",
         R"({"type":1,"force_distortion_centre":false,"params":[0.001,0.002,-0.3]})",
         1,
         {0.001, 0.002, -0.3},
         {0.001, 0.002, -0.3},
         false},
        {"per-axis lists win over params",
         R"({"type":1,"params":[9,9,9],"params_fwd_x":[0.1,0.2,0.3]})",
         1,
         {0.1, 0.2, 0.3},
         {0.1, 0.2, 0.3},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        DistortionModel m;
        // Starting from another type shows that an absent type resets the model to 0 instead of
        // keeping the old one.
        m.type = 4;
        m.params_fwd_y = {5.0};  // a list missing from the object ends up empty
        LoadDistortionFromJson(m, json::parse(c.text));
        EXPECT_EQ(m.type, c.type);
        EXPECT_EQ(m.params_fwd_x, c.fwd_x);
        EXPECT_EQ(m.params_rev_x, c.rev_x);
        // A radial model uses only the x lists, so the compact list equals the reverse x list
        // alone; the 9s of the last case must be gone.
        EXPECT_EQ(m.params, c.rev_x);
        EXPECT_TRUE(m.params_fwd_y.empty());
        EXPECT_EQ(m.force_distortion_centre, c.force_centre);
    }
}

TEST(CalibrationJson, DistortionReaderRefusesMalformedMembers) {
    // Types are strict both ways: true is no number for type, and 1 is no boolean for
    // equal_aspect. The last entry fails at the root, before a member is read.
    const char* bad[] = {
        R"({"type":"radial3"})",
        R"({"type":true})",
        R"({"type":1,"equal_aspect":1})",
        R"({"type":1,"params":[0.1,"x"]})",
        R"({"type":1,"params_rev_x":0.5})",
        R"([1,2])",
    };
    for (const char* text : bad) {
        DistortionModel m;
        EXPECT_THROW(LoadDistortionFromJson(m, json::parse(text)), json::type_error) << text;
    }
    // What was read before the bad member stays, the rest is left alone.
    DistortionModel m;
    // A completed read would empty this list, since the object lacks it; the 7 survives only
    // because the exception comes first.
    m.params_rev_y = {7.0};
    EXPECT_THROW(LoadDistortionFromJson(
                     m, json::parse(R"({"type":5,"asymmetry_corr":true,"params_fwd_y":null})")),
                 json::type_error);
    EXPECT_EQ(m.type, 5);
    EXPECT_TRUE(m.asymmetry_corr);
    EXPECT_EQ(m.params_rev_y, std::vector<double>{7.0});
}

TEST(CalibrationJson, StoredParameterTextOfAPointingOnlyCalibration) {
    // The text holds the distortion twice, as the full object and as the compact type and list,
    // and both are written even when there is no distortion.
    const std::string text = BuildCalibrationParamsJson(SamplePointing(), DistortionModel{});
    EXPECT_EQ(text, std::string(R"({"distortion":)") + kDefaultDistortionText +
                        R"(,"distortion_params":[],"distortion_type":0,"pointing":)" +
                        BuildPointingJson(SamplePointing()).dump() + "}");
}

TEST(CalibrationJson, StoredParameterTextRoundTrip) {
    PlatePointingModel pointing = SamplePointing();
    pointing.ref_time_unix = 1710079200.5;
    DistortionModel distortion;
    distortion.type = 5;
    InitializeDistortionModel(distortion, 960, 540, false);
    // One third has no finite binary or decimal form and the other value is tiny, so lost digits
    // or rounding to zero would show. Index 13 is the last of the 14 coefficients of type 5.
    distortion.params_rev_x[3] = 1.0 / 3.0;
    distortion.params_fwd_y[13] = -2e-17;
    const std::string text = BuildCalibrationParamsJson(pointing, distortion);

    PlatePointingModel pointing_back;
    DistortionModel distortion_back;
    ReadCalibrationParamsJson(text, pointing_back, distortion_back);
    EXPECT_EQ(BuildPointingJson(pointing_back), BuildPointingJson(pointing));
    EXPECT_EQ(distortion_back.params_rev_x, distortion.params_rev_x);
    EXPECT_EQ(distortion_back.params_fwd_y, distortion.params_fwd_y);
    // The edit above left the compact list of the original out of step with its reverse list.
    // Comparing the built objects normalises both sides; comparing the params members directly
    // would fail.
    EXPECT_EQ(BuildDistortionJson(distortion_back), BuildDistortionJson(distortion));
}

TEST(CalibrationJson, StoredParameterTextInItsOlderForms) {
    const double k1 = -0.0123, k2 = 0.0045;
    struct Case {
        const char* label;
        std::string text;
        int type;
        std::vector<double> rev_x;
        double ra0;
    };
    const Case cases[] = {
        {"compact form only",
         R"({"distortion_type":2,"distortion_params":[-0.0123,0.0045]})",
         2,
         {k1, k2},
         9.0},
        {"distortion that is not an object",
         R"({"distortion":[1],"distortion_type":2,"distortion_params":[-0.0123,0.0045],"pointing":{"ra0_rad":0.5}})",
         2,
         {k1, k2},
         0.5},
        {"pointing only", R"({"pointing":{"ra0_rad":0.25}})", 0, {}, 0.25},
        {"array root changes nothing", R"([{"distortion_type":2}])", 4, {}, 9.0},
        {"text that does not parse", "{\"pointing\":", 4, {}, 9.0},
        {"empty text", "", 4, {}, 9.0},
        {"wrong member type ends the reading",
         R"({"pointing":{"ra0_rad":0.75},"distortion_type":"x"})",
         4,
         {},
         0.75},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The 9.0 and type 4 are markers: a case that expects them says the reader did not touch
        // that model. Pointing without distortion does touch it and resets the type to 0.
        PlatePointingModel pointing;
        pointing.ra0_rad = 9.0;
        DistortionModel distortion;
        distortion.type = 4;
        ReadCalibrationParamsJson(c.text, pointing, distortion);
        EXPECT_EQ(distortion.type, c.type);
        EXPECT_EQ(distortion.params_rev_x, c.rev_x);
        EXPECT_EQ(pointing.ra0_rad, c.ra0);
        if (c.type == 2) {
            // Two values for type 2 are the bare form, which forces the centre and is mirrored
            // into the forward list.
            EXPECT_TRUE(distortion.force_distortion_centre);
            EXPECT_EQ(distortion.params_fwd_x, c.rev_x);
        }
    }
}

TEST(CalibrationJson, ModelNames) {
    // Numbers outside 1 to 5, such as 7 and -1, fall back to the name of type 0.
    const std::pair<int, const char*> names[] = {
        {0, "pointing_only"}, {1, "radial3"},       {2, "radial5"},       {3, "poly3+radial"},
        {4, "poly3+radial3"}, {5, "poly3+radial5"}, {7, "pointing_only"}, {-1, "pointing_only"},
    };
    for (const auto& [type, name] : names) EXPECT_EQ(CalibrationModelName(type), name);
}

}  // namespace
