/*
 * Tests the help texts shown for camera settings and plugin options. Camera captions are looked up
 * by exact key in the fixed table kCameraHelp. Plugin tooltips are composed: a known or generic
 * sentence first, then lines for key, default, range, step, choices and flags taken from the
 * PluginOption. The tests compare that opening sentence and those lines separately or as one whole
 * text, in English and Chinese, and also cover how numbers are written.
 */
#include "plugin_host/parameter_help.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "option_test_support.h"

namespace {

TEST(CameraHelp, HasOneRowPerCaptionOfTheSettingsPage) {
    // The comparison goes index by index, so the order of this list matters as well as its
    // content. Adding, removing or moving a row in kCameraHelp needs the same change here.
    const std::vector<std::string> keys = {"Name",
                                           "Type",
                                           "Camera Options",
                                           "Device",
                                           "Format",
                                           "Resolution",
                                           "Width",
                                           "Height",
                                           "Auto Exposure",
                                           "Exposure (ms)",
                                           "Auto Gain",
                                           "Gain",
                                           "Detector",
                                           "Detector Options",
                                           "Video Exporter",
                                           "Video Exporter Options",
                                           "Mask",
                                           "Automatic Recalibration",
                                           "FOV (deg)",
                                           "Azimuth",
                                           "Elevation",
                                           "Color",
                                           "MaxDetSize",
                                           "brightThreshold",
                                           "regionWidthThresh",
                                           "ObjectsLimit",
                                           "motionChainLimit",
                                           "motionChainHeadingTol",
                                           "speedLimit",
                                           "minLength",
                                           "timeLimit",
                                           "linkAngleThresh",
                                           "SingleThd",
                                           "Denoise",
                                           "accumFrames",
                                           "adaptiveThreshK",
                                           "maxDeviationRatio",
                                           "accumBeforeBinarize",
                                           "daytimeDetect",
                                           "timeDelay",
                                           "downscale",
                                           "bufferTime",
                                           "dark",
                                           "flat",
                                           "strictConnectivity",
                                           "minAspectRatio",
                                           "bboxDominance",
                                           "bboxMinRatio",
                                           "monotonicMaxBacktrack",
                                           "speedCVMax",
                                           "persistenceAngleTol",
                                           "hitAccumIncrement",
                                           "hitAccumDecay",
                                           "hitAccumDecayInterval",
                                           "hitSuppressThreshold",
                                           "Min stars",
                                           "Min inliers",
                                           "Min inlier ratio",
                                           "Min grid cells",
                                           "Initial radius (px)",
                                           "Final radius (px)",
                                           "Min improvement",
                                           "Max center shift (px)",
                                           "Max edge shift (px)",
                                           "Max masked fraction",
                                           "Min candidates",
                                           "Min span (minutes)",
                                           "Cluster radius (px)",
                                           "Cluster majority",
                                           "Queue capacity"};
    // Stops the test on a size mismatch, because the loop uses one index for both lists.
    ASSERT_EQ(kCameraHelp.size(), keys.size());
    // Holds views into the table's own text and catches an English description that was pasted
    // under a second key.
    std::set<std::string_view> englishes;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(kCameraHelp[i].key, keys[i]);
        // Sizes are in bytes. A Chinese character usually takes three in UTF-8, so the same limit
        // of more than 60 bytes means only about 21 characters there.
        EXPECT_GT(kCameraHelp[i].english.size(), 60u) << keys[i];
        EXPECT_GT(kCameraHelp[i].chinese.size(), 60u) << keys[i];
        EXPECT_NE(kCameraHelp[i].english, kCameraHelp[i].chinese) << keys[i];
        // insert() returns false in second when an equal text is already in the set.
        EXPECT_TRUE(englishes.insert(kCameraHelp[i].english).second)
            << "text repeated at " << keys[i];
    }
}

TEST(CameraHelp, LooksUpExactKeysInTheChosenLanguage) {
    const std::string_view chinese = GetCameraParameterHelp("Queue capacity", 1);
    // Compares the first clause, up to the full-width comma; without a comma, find() gives npos
    // and the whole text would be compared.
    EXPECT_EQ(chinese.substr(0, chinese.find("，")), "等待自动重标定处理的事件图像队列容量");
    EXPECT_EQ(GetCameraParameterHelp("Queue capacity", 0).substr(0, 22), "Maximum number of even");
    // Index 11 is the row of Gain in the list above. Language 1 selects Chinese, while 0 and the
    // unlisted value 2 both give English.
    EXPECT_EQ(GetCameraParameterHelp("Gain", 1), kCameraHelp[11].chinese);
    EXPECT_EQ(GetCameraParameterHelp("Gain", 2), kCameraHelp[11].english);
    EXPECT_EQ(GetCameraParameterHelp("Gain", 0), kCameraHelp[11].english);
    // Keys must match exactly: different case, a trailing blank or an empty key gives an empty
    // text instead of an error.
    EXPECT_TRUE(GetCameraParameterHelp("gain", 1).empty());
    EXPECT_TRUE(GetCameraParameterHelp("Gain ", 0).empty());
    EXPECT_TRUE(GetCameraParameterHelp("", 0).empty());
}

TEST(PluginHelp, UsesTheKnownTextOnlyUnderItsEditor) {
    ASSERT_EQ(kPluginHelp.size(), 18u);
    const PluginOption crf = MakeOption("crf", 1, "23", 0, 51, 1);
    // The same option is asked for under two editors. Under exporter-options crf has its own text;
    // under detector-options the key gets the generic sentence, so a known text can't leak to an
    // unrelated plugin that reuses the name.
    const std::string known = BuildPluginParameterHelp("exporter-options", crf, 0);
    // rfind with position 0 can match only at the start, which makes it a prefix test; the schema
    // lines that follow are ignored.
    EXPECT_EQ(known.rfind("Constant Rate Factor quality control for H.264-style encoders.", 0), 0u)
        << known;
    const std::string known_chinese = BuildPluginParameterHelp("exporter-options", crf, 1);
    EXPECT_EQ(known_chinese.rfind("H.264 类编码器的恒定质量系数。", 0), 0u) << known_chinese;
    const std::string generic = BuildPluginParameterHelp("detector-options", crf, 0);
    EXPECT_EQ(generic.rfind("This parameter (“crf”) is provided by the plugin.", 0), 0u) << generic;
}

TEST(PluginHelp, ComposesTheWholeTooltip) {
    // Flags 3 produces both the advanced and the read-only line, whereas flags 2 in the table
    // further down produces read-only alone.
    PluginOption option = MakeOption("q", 1, "5", 0, 100, 1, "", 3);
    // A label different from the key shows where each is used: the sentence quotes the label, the
    // Key line shows q.
    option.label = "Quality";
    EXPECT_EQ(BuildPluginParameterHelp("PluginOptions", option, 0),
              "This parameter (“Quality”) is provided by the plugin. Its exact algorithmic effect "
              "is defined by that "
              "plugin; consult the plugin documentation before changing it.\n\nKey: q\nDefault: "
              "5\nRange: 0 to "
              "100\nStep: 1\nType: advanced option\nState: read-only");
    // With an empty label the sentence falls back to the key.
    option.label = "";
    EXPECT_EQ(BuildPluginParameterHelp("PluginOptions", option, 1),
              "这是由插件提供的“q”参数。其具体算法作用由插件实现决定，修改前请参考插件说明。\n\n参"
              "数键：q\n默认值：5"
              "\n范围：0 到 100\n步长：1\n类型：高级参数\n状态：只读");
}

// The name becomes the suffix of the generated test, so it must be unique and limited to
// characters GoogleTest accepts there, such as letters and digits.
struct LineCase {
    const char* name;
    PluginOption option;
    const char* lines;  // everything after the generic sentence
};

class PluginHelpLines : public testing::TestWithParam<LineCase> {};

TEST_P(PluginHelpLines, FollowTheSchemaEntry) {
    const std::string help = BuildPluginParameterHelp("camera-options", GetParam().option, 0);
    // The blank line before Key separates the sentence from the schema lines. The assertion has to
    // stop the test when it isn't found, since substr(npos) would throw.
    const std::size_t lines = help.find("\n\nKey: ");
    ASSERT_NE(lines, std::string::npos) << help;
    EXPECT_EQ(help.substr(lines), GetParam().lines);
}

// A string default loses its outer quotes but keeps its backslashes. The bool entry has bounds 1,
// 2 and 3, yet shows neither range nor step. A choice shows its label, or its value when the label
// is empty or absent; entries that are no objects or have neither are skipped, and unparsable
// choices drop the whole line. An empty default still gets its Default line.
INSTANTIATE_TEST_SUITE_P(
    Schema, PluginHelpLines,
    testing::Values(
        LineCase{"QuotedDefault", MakeOption("t", 3, "\"night\""), "\n\nKey: t\nDefault: night"},
        LineCase{"EscapesKept", MakeOption("t", 5, R"("say \"hi\"")"),
                 "\n\nKey: t\nDefault: say \\\"hi\\\""},
        LineCase{"BoolDefault", MakeOption("b", 0, "true", 1, 2, 3), "\n\nKey: b\nDefault: true"},
        LineCase{"NumberStep", MakeOption("x", 2, "0.5", 0, 1, 0.05),
                 "\n\nKey: x\nDefault: 0.5\nRange: 0 to 1\nStep: 0.05"},
        LineCase{"Choices",
                 MakeOption("c", 4, "\"f\"", 0, 0, 0,
                            R"([{"value":"f","label":"Fast"},{"value":"s","label":""}])"),
                 "\n\nKey: c\nDefault: f\nChoices: Fast, s"},
        LineCase{"ChoicesSkipNonObjects",
                 MakeOption("c", 4, "\"f\"", 0, 0, 0, R"(["x",{"value":"f"},{}])"),
                 "\n\nKey: c\nDefault: f\nChoices: f"},
        LineCase{"ChoicesUnparsable", MakeOption("c", 4, "\"f\"", 0, 0, 0, "{bad"),
                 "\n\nKey: c\nDefault: f"},
        LineCase{"ReadOnlyOnly", MakeOption("r", 3, "\"\"", 0, 0, 0, "", 2),
                 "\n\nKey: r\nDefault: \nState: read-only"}),
    [](const testing::TestParamInfo<LineCase>& info) { return info.param.name; });

struct NumberCase {
    double value;
    const char* text;
};

class HelpNumbers : public testing::TestWithParam<NumberCase> {};

TEST_P(HelpNumbers, AreWrittenWithAtMostSixDecimals) {
    // The tested number is the minimum; the maximum of 1e30 lies above each finite value in the
    // table.
    const PluginOption option = MakeOption("x", 2, "0", GetParam().value, 1e30, 1);
    const std::string help = BuildPluginParameterHelp("camera-options", option, 0);
    // Including " to " pins the end of the number, so an expected 0 can't match the start of
    // 0.000123.
    const std::string expected = std::string("\nRange: ") + GetParam().text + " to ";
    EXPECT_NE(help.find(expected), std::string::npos) << help;
}

// Six decimals turn 0.0001234 into 0.000123 and 1e-7 into 0.000000, which is trimmed to 0. The
// sign survives that rounding, so -1e-7 becomes -0. Trimming must not touch the zeros of whole
// numbers such as 10, large values appear without an exponent, and infinity and NaN become a
// question mark.
INSTANTIATE_TEST_SUITE_P(
    Values, HelpNumbers,
    testing::Values(NumberCase{0.5, "0.5"}, NumberCase{10, "10"}, NumberCase{0.0001234, "0.000123"},
                    NumberCase{1e-7, "0"}, NumberCase{2.5e-7, "0"}, NumberCase{-0.0, "-0"},
                    NumberCase{-1e-7, "-0"}, NumberCase{-2.5, "-2.5"},
                    NumberCase{1e20, "100000000000000000000"},
                    NumberCase{std::numeric_limits<double>::infinity(), "?"},
                    NumberCase{std::numeric_limits<double>::quiet_NaN(), "?"}));

// German number formatting uses a decimal comma, so locale-dependent output would read 1234,5
// instead of 1234.5.
TEST(HelpNumbers, IgnoreTheLocale) {
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    // Copied at once, because the next setlocale call may overwrite the string behind the returned
    // pointer.
    const std::string saved = previous ? previous : "C";
    // A failed setlocale changes nothing, so skipping here needs no restore.
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) GTEST_SKIP() << "no German locale installed";
    const std::string help =
        BuildPluginParameterHelp("x", MakeOption("x", 2, "0", 0, 1234.5, 0.25), 0);
    // The locale belongs to the whole process. It is restored before the check so that later tests
    // don't inherit it.
    std::setlocale(LC_NUMERIC, saved.c_str());
    EXPECT_NE(help.find("Range: 0 to 1234.5\nStep: 0.25"), std::string::npos) << help;
}

}  // namespace
