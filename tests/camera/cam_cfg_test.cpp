// The per-camera record: runtime defaults, accessors and normalisation.

#include "config/cam_cfg.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

// Pins how a camera's settings behave from construction to use. A fresh record holds fixed
// starting values, the tested setters store what they are given, and NormalizeCameraConfig is the
// later step that pulls recalibration numbers into range and rewrites the option texts. Each test
// builds its own records, so no state passes from one to the next. The range cases form a table of
// closures: one writes a value, normalisation runs, and the other judges the outcome, twice over.
// The last test carries the recalibration settings into EventRecalibrationConfig and back, with
// values that differ within each group of counts, ratios and pixel distances, so that a swapped
// pair shows.
TEST(CamCfg, RuntimeDefaults) {
    const CamCfg camera;
    EXPECT_EQ(camera.id, -1);
    EXPECT_EQ(camera.fps, 30);
    EXPECT_EQ(camera.width, 0);
    EXPECT_TRUE(camera.exposureAuto);
    EXPECT_EQ(camera.exposureMs, 10.0);
    EXPECT_EQ(camera.brightThreshold, 15);
    EXPECT_EQ(camera.regionWidthThresh, 5);
    EXPECT_EQ(camera.speedLimit, 15.0f);
    EXPECT_EQ(camera.timeLimit, 5.0f);
    EXPECT_EQ(camera.downscale, 0.0f);
    EXPECT_FALSE(camera.color);
    EXPECT_TRUE(camera.strictConnectivity);
    EXPECT_EQ(camera.accumFrames, 2);
    // Joining the three texts lets one comparison cover them: each contributes an empty JSON
    // object, two characters of the six.
    EXPECT_EQ(
        camera.camera_plugin_options + camera.detector_options + camera.video_exporter_options,
        "{}{}{}");
    EXPECT_EQ(camera.activeCalibrationId, -1);
    EXPECT_EQ(camera.fovHorizDeg, 90.0);
    EXPECT_EQ(camera.elevationDeg, 45.0);
    EXPECT_EQ(camera.embeddedCalibration.version, 1);
    // Fails if either flag is set, so a new record must claim neither a valid calibration nor a
    // solved one.
    EXPECT_FALSE(camera.embeddedCalibration.valid || camera.embeddedCalibration.solved);
    EXPECT_EQ(camera.embeddedCalibration.solution.pointing.scale_x, 1.0);
    EXPECT_EQ(camera.embeddedCalibration.solution.vignetting_coeff, 0.001);
    EXPECT_EQ(camera.embeddedCalibration.solution.gamma_est, 1.0);
    EXPECT_TRUE(camera.embeddedCalibration.solution.distortion.equal_aspect);
    EXPECT_EQ(camera.GetAutoRecalibrationMinStars(), 20);
    // 0.6 has no exact binary form, so this equality needs a double set from the same decimal. Had
    // the value passed through a float it would come back as about 0.60000002 and fail.
    EXPECT_EQ(camera.GetAutoRecalibrationClusterMajority(), 0.6);
}

// Neither -4 stars nor a ratio of 1.7 is refused or corrected here. Whoever uses a setter must
// still run NormalizeCameraConfig before relying on a range; for stars that step turns values
// below 1 into 1.
TEST(CamCfg, SettersStoreValuesUnchecked) {
    CamCfg camera;
    camera.SetAutoRecalibrationMinStars(-4);
    camera.SetAutoRecalibrationMinInlierRatio(1.7);
    camera.SetAutoRecalibrationEnabled(true);
    // Read from the field itself, while the next two go through their getters, so setter, field
    // and getter are shown to belong together.
    EXPECT_EQ(camera.autoRecalibrationMinStars, -4);
    EXPECT_EQ(camera.GetAutoRecalibrationMinInlierRatio(), 1.7);
    EXPECT_TRUE(camera.GetAutoRecalibrationEnabled());
}

TEST(CamCfg, NormalisationBringsRecalibrationSettingsIntoRange) {
    // Every ordered comparison with NaN is false, so a clamp written with plain < and > would let
    // it through unchanged. The NaN cases prove that it is caught separately.
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    // One row of the table. `set` works on a default record, so the settings it doesn't write keep
    // their defaults. The members are std::function because some closures capture `nan` or `inf`,
    // and a capturing lambda cannot become a plain function pointer.
    struct Case {
        const char* name;
        std::function<void(CamCfg&)> set;
        std::function<bool(const CamCfg&)> holds;
    };
    // Two kinds of repair appear. Some values move to the nearest bound: grid cells 12 becomes 9,
    // ratio -0.2 becomes 0.0. Others are replaced by a fixed value: majority 0 or NaN becomes 0.6,
    // an infinite improvement becomes 0.1. Zero is not treated alike everywhere: it stays for the
    // improvement but is replaced for the majority.
    const std::vector<Case> cases = {
        {"grid 0", [](CamCfg& c) { c.autoRecalibrationMinGridCells = 0; },
         [](const CamCfg& c) { return c.autoRecalibrationMinGridCells == 1; }},
        {"grid 12", [](CamCfg& c) { c.autoRecalibrationMinGridCells = 12; },
         [](const CamCfg& c) { return c.autoRecalibrationMinGridCells == 9; }},
        {"stars 0", [](CamCfg& c) { c.autoRecalibrationMinStars = 0; },
         [](const CamCfg& c) { return c.autoRecalibrationMinStars == 1; }},
        {"inliers -3", [](CamCfg& c) { c.autoRecalibrationMinInliers = -3; },
         [](const CamCfg& c) { return c.autoRecalibrationMinInliers == 1; }},
        {"candidates 1", [](CamCfg& c) { c.autoRecalibrationMinCandidates = 1; },
         [](const CamCfg& c) { return c.autoRecalibrationMinCandidates == 3; }},
        {"span -5", [](CamCfg& c) { c.autoRecalibrationMinSpanMinutes = -5; },
         [](const CamCfg& c) { return c.autoRecalibrationMinSpanMinutes == 0; }},
        {"queue 0", [](CamCfg& c) { c.autoRecalibrationQueueCapacity = 0; },
         [](const CamCfg& c) { return c.autoRecalibrationQueueCapacity == 1; }},
        {"final above initial",
         [](CamCfg& c) {
             // Both radii are valid alone, but the final one may not exceed the initial one, so 8
             // is cut to 5.
             c.autoRecalibrationInitialRadiusPx = 5;
             c.autoRecalibrationFinalRadiusPx = 8;
         },
         [](const CamCfg& c) { return c.autoRecalibrationFinalRadiusPx == 5; }},
        {"radii not positive",
         [](CamCfg& c) {
             // Neither radius is positive, so each gets its replacement, 12 and 4. As 4 is below
             // 12, the cap does not act afterwards.
             c.autoRecalibrationInitialRadiusPx = -1;
             c.autoRecalibrationFinalRadiusPx = 0;
         },
         [](const CamCfg& c) {
             return c.autoRecalibrationInitialRadiusPx == 12 &&
                    c.autoRecalibrationFinalRadiusPx == 4;
         }},
        {"final capped by corrected initial",
         [=](CamCfg& c) {
             // Fixes the order of the two repairs: the NaN must become 12 first, and then 30 is
             // capped to 12. Capping first would compare 30 with NaN, which is never true, and
             // could leave the 30 in place.
             c.autoRecalibrationInitialRadiusPx = nan;
             c.autoRecalibrationFinalRadiusPx = 30;
         },
         [](const CamCfg& c) { return c.autoRecalibrationFinalRadiusPx == 12; }},
        {"majority 1.5", [](CamCfg& c) { c.autoRecalibrationClusterMajority = 1.5; },
         [](const CamCfg& c) { return c.autoRecalibrationClusterMajority == 1.0; }},
        {"majority 0", [](CamCfg& c) { c.autoRecalibrationClusterMajority = 0; },
         [](const CamCfg& c) { return c.autoRecalibrationClusterMajority == 0.6; }},
        {"majority NaN", [=](CamCfg& c) { c.autoRecalibrationClusterMajority = nan; },
         [](const CamCfg& c) { return c.autoRecalibrationClusterMajority == 0.6; }},
        {"ratio -0.2", [](CamCfg& c) { c.autoRecalibrationMinInlierRatio = -0.2; },
         [](const CamCfg& c) { return c.autoRecalibrationMinInlierRatio == 0.0; }},
        {"ratio NaN", [=](CamCfg& c) { c.autoRecalibrationMinInlierRatio = nan; },
         [](const CamCfg& c) { return c.autoRecalibrationMinInlierRatio == 0.6; }},
        {"improvement 0 stays", [](CamCfg& c) { c.autoRecalibrationMinImprovement = 0; },
         [](const CamCfg& c) { return c.autoRecalibrationMinImprovement == 0.0; }},
        {"improvement infinite", [=](CamCfg& c) { c.autoRecalibrationMinImprovement = inf; },
         [](const CamCfg& c) { return c.autoRecalibrationMinImprovement == 0.1; }},
        {"masked 2", [](CamCfg& c) { c.autoRecalibrationMaxMaskedFraction = 2; },
         [](const CamCfg& c) { return c.autoRecalibrationMaxMaskedFraction == 1.0; }},
        {"shifts",
         [=](CamCfg& c) {
             // Zero and minus infinity are both replaced by 20. 1e-310 lies below the smallest
             // normal double, yet it is positive and finite, so it must stay: the rule is "greater
             // than zero", not a minimum size.
             c.autoRecalibrationMaxCenterShiftPx = 0;
             c.autoRecalibrationMaxEdgeShiftPx = -inf;
             c.autoRecalibrationClusterRadiusPx = 1e-310;
         },
         [](const CamCfg& c) {
             return c.autoRecalibrationMaxCenterShiftPx == 20 &&
                    c.autoRecalibrationMaxEdgeShiftPx == 20 &&
                    c.autoRecalibrationClusterRadiusPx == 1e-310;
         }},
    };
    for (const Case& c : cases) {
        // Adds the case name to a failure message. The checks are EXPECTs, so one failing row does
        // not hide the rows after it.
        SCOPED_TRACE(c.name);
        CamCfg camera;
        c.set(camera);
        NormalizeCameraConfig(camera);
        EXPECT_TRUE(c.holds(camera));
        // The second run starts from an already normalised record and is judged by the row's own
        // condition; the other members are not compared.
        CamCfg again = camera;
        NormalizeCameraConfig(again);
        EXPECT_TRUE(c.holds(again));  // idempotent
    }
}

TEST(CamCfg, NormalisationCompactsOptionTextsAndTouchesNothingElse) {
    CamCfg camera;
    // Parsing and writing again drops the whitespace and sorts the keys, so "b" comes before
    // "width" although it was written second. The stored text can therefore differ from what was
    // typed while meaning the same.
    camera.camera_plugin_options = "{\n  \"width\": 1920,\n  \"b\": [1, 2]\n}";
    // Valid JSON, but an array at the top level. Options must be an object, so the text is
    // replaced by {} and its content is lost.
    camera.detector_options = "[1]";
    camera.video_exporter_options = "";
    // The name keeps its outer spaces and the threshold its 200, far from the default 15:
    // normalisation neither trims nor clamps them.
    camera.name = "  spaced  ";
    camera.brightThreshold = 200;
    NormalizeCameraConfig(camera);
    EXPECT_EQ(camera.camera_plugin_options, "{\"b\":[1,2],\"width\":1920}");
    EXPECT_EQ(camera.detector_options, "{}");
    EXPECT_EQ(camera.video_exporter_options, "{}");
    EXPECT_EQ(camera.name, "  spaced  ");
    EXPECT_EQ(camera.brightThreshold, 200);
}

TEST(CamCfg, CopiesAreDeep) {
    CamCfg source;
    // The parameters live in a container inside nested structs. If a copy shared that storage,
    // writing 9.0 through `copy` would show up in `source`, and editing one camera would change
    // another.
    source.embeddedCalibration.solution.distortion.params = {1.0, 2.0};
    CamCfg copy = source;
    copy.embeddedCalibration.solution.distortion.params[0] = 9.0;
    copy.name = "copy";
    EXPECT_EQ(source.embeddedCalibration.solution.distortion.params[0], 1.0);
    EXPECT_EQ(source.name, "");
}

TEST(CamCfg, RecalibrationSettingsConvertMemberForMember) {
    CamCfg camera;
    camera.autoRecalibrationEnabled = true;
    camera.autoRecalibrationMinStars = 21;
    camera.autoRecalibrationMinInliers = 16;
    camera.autoRecalibrationMinInlierRatio = 0.61;
    camera.autoRecalibrationMinGridCells = 5;
    camera.autoRecalibrationInitialRadiusPx = 13.0;
    camera.autoRecalibrationFinalRadiusPx = 4.5;
    camera.autoRecalibrationMinImprovement = 0.11;
    camera.autoRecalibrationMaxCenterShiftPx = 21.0;
    camera.autoRecalibrationMaxEdgeShiftPx = 22.0;
    camera.autoRecalibrationMaxMaskedFraction = 0.21;
    camera.autoRecalibrationMinCandidates = 4;
    camera.autoRecalibrationMinSpanMinutes = 11;
    camera.autoRecalibrationClusterRadiusPx = 3.1;
    camera.autoRecalibrationClusterMajority = 0.62;
    camera.autoRecalibrationQueueCapacity = 7;

    const EventRecalibrationConfig config = EventRecalibrationConfigOf(camera);
    EXPECT_TRUE(config.enabled);
    EXPECT_EQ(config.min_stars, 21);
    EXPECT_EQ(config.min_inliers, 16);
    // The ratios are compared exactly, which holds only while they stay doubles all the way
    // through the conversion.
    EXPECT_EQ(config.min_inlier_ratio, 0.61);
    EXPECT_EQ(config.min_grid_cells, 5);
    EXPECT_EQ(config.initial_radius_px, 13.0);
    EXPECT_EQ(config.final_radius_px, 4.5);
    EXPECT_EQ(config.min_improvement, 0.11);
    EXPECT_EQ(config.max_center_shift_px, 21.0);
    EXPECT_EQ(config.max_edge_shift_px, 22.0);
    EXPECT_EQ(config.max_masked_fraction, 0.21);
    EXPECT_EQ(config.min_candidates, 4);
    EXPECT_EQ(config.min_span_minutes, 11);
    EXPECT_EQ(config.cluster_radius_px, 3.1);
    EXPECT_EQ(config.cluster_majority, 0.62);
    EXPECT_EQ(config.queue_capacity, 7);

    // `other` starts from defaults, so a value found in it below must have come through the
    // config. The way out of a record is pinned member by member above, hence a mistake in the way
    // back cannot cancel out against it for the members sampled here.
    CamCfg other;
    ApplyEventRecalibrationConfig(other, config);
    const EventRecalibrationConfig back = EventRecalibrationConfigOf(other);
    EXPECT_EQ(back.min_inlier_ratio, 0.61);
    EXPECT_EQ(back.max_edge_shift_px, 22.0);
    EXPECT_EQ(back.cluster_majority, 0.62);
    EXPECT_EQ(back.queue_capacity, 7);
    EXPECT_TRUE(other.autoRecalibrationEnabled);
    EXPECT_EQ(other.autoRecalibrationMinSpanMinutes, 11);
}
