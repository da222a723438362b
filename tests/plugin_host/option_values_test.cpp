/*
 * Tests the JSON text side of plugin options: parsing, validating against a schema, filling in
 * defaults, merging overrides and writing the compact form. Schema() supplies the shared entries,
 * and results are mostly compared as dumped text, which is stable because nlohmann::json keeps
 * object keys sorted. Outputs and error strings are often pre-filled, so a test sees whether a
 * call cleared, wrote or left them. Functions without an error string are checked through
 * std::invalid_argument, through an empty-object result or through the captured log.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "option_test_support.h"
#include "plugin_host/plugin_options.h"
#include "tests/support/log_capture.h"

using tw::test::LogCapture;

namespace {

using nlohmann::json;

constexpr const char* kNotAnObject = "plugin options must be a top-level JSON object";

// Defaults are JSON text, so string defaults carry their own quotes. The entry n accepts 0 to 10,
// and mode accepts the values f and s; the cases below depend on these limits.
std::vector<PluginOption> Schema() {
    return {MakeOption("on", 0, "true"), MakeOption("n", 1, "5", 0, 10, 1),
            MakeOption("mode", 4, "\"f\"", 0, 0, 0,
                       R"([{"value":"f","label":"Fast"},{"value":"s","label":"Slow"}])"),
            MakeOption("name", 3, "\"cam\"")};
}

struct ParseCase {
    const char* text;
    bool ok;
    const char* object;  // compact form of the result when ok
};

class ParseOptions : public testing::TestWithParam<ParseCase> {};

// Success has to clear the stale error, and failure has to leave the pre-filled array in place.
TEST_P(ParseOptions, AcceptsOnlyOneObject) {
    json out = json::array({"untouched"});
    std::string error = "stale";
    EXPECT_EQ(ParsePluginOptionsJson(GetParam().text, &out, &error), GetParam().ok);
    if (GetParam().ok) {
        EXPECT_EQ(error, "");
        EXPECT_EQ(out.dump(), GetParam().object);
    } else {
        EXPECT_EQ(error, kNotAnObject);
        EXPECT_EQ(out, json::array({"untouched"}));
    }
}

// Empty text counts as an empty object, but blanks alone are refused. The second case comes back
// with a before b because keys are sorted, and the last one shows that text after the closing
// brace is an error, even a comment.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseOptions,
    testing::Values(ParseCase{"", true, "{}"},
                    ParseCase{" {\"b\":1, \"a\":{}} ", true, "{\"a\":{},\"b\":1}"},
                    ParseCase{"   ", false, ""}, ParseCase{"[]", false, ""},
                    ParseCase{"null", false, ""}, ParseCase{"5", false, ""},
                    ParseCase{"\"{}\"", false, ""}, ParseCase{"true", false, ""},
                    ParseCase{"{\"a\":1", false, ""}, ParseCase{"{\"a\":1} // note", false, ""}));

// The text is valid, so the null pointer alone causes the failure.
TEST(ParseOptions, RejectsANullOutput) {
    std::string error;
    EXPECT_FALSE(ParsePluginOptionsJson("{}", nullptr, &error));
    EXPECT_EQ(error, "plugin options output is null");
}

struct ValuesCase {
    const char* text;
    const char* message;  // empty: valid
};

class ValidateValues : public testing::TestWithParam<ValuesCase> {};

// The expected message also decides the expected result: an empty one means the call returns true
// and clears the stale error.
TEST_P(ValidateValues, ChecksTheMembersTheSchemaNames) {
    std::string error = "stale";
    EXPECT_EQ(ValidatePluginOptionsJson(Schema(), GetParam().text, &error),
              std::string(GetParam().message).empty());
    EXPECT_EQ(error, GetParam().message);
}

// Members the schema doesn't name pass unchecked. The upper bound is inclusive: n may be 10 but
// not 11. With both on and n wrong, on is reported because it comes first in the schema, although
// n sorts first in the parsed object.
INSTANTIATE_TEST_SUITE_P(
    Texts, ValidateValues,
    testing::Values(ValuesCase{"", ""}, ValuesCase{R"({"other":[1],"x":null})", ""},
                    ValuesCase{R"({"on":false,"n":10,"mode":"s","name":""})", ""},
                    ValuesCase{R"({"n":2.5})", "option 'n' has an incompatible JSON value"},
                    ValuesCase{R"({"n":11})", "option 'n' is outside its numeric bounds"},
                    ValuesCase{R"({"mode":"x"})", "enum option 'mode' default is not listed"},
                    ValuesCase{R"({"on":"yes","n":99})",
                               "option 'on' has an incompatible JSON value"},
                    ValuesCase{"[]", kNotAnObject}));

// Both arguments are wrong here, and the message shows which check comes first.
TEST(ValidateValues, ReportsAnInvalidSchemaBeforeTheText) {
    std::string error;
    EXPECT_FALSE(ValidatePluginOptionsJson({MakeOption("a", 0, "true"), MakeOption("a", 0, "true")},
                                           "[]", &error));
    EXPECT_EQ(error, "duplicate plugin option key 'a'");
}

TEST(MergeOptionDefaults, AddsMissingDefaultsAndKeepsEveryPresentMember) {
    // The four defaults join zz, and the dump lists all five members alphabetically rather than in
    // schema order.
    EXPECT_EQ(MergePluginOptionDefaults(Schema(), R"({"zz":1})").dump(),
              R"({"mode":"f","n":5,"name":"cam","on":true,"zz":1})");
    // Present members stay even where they break the schema.
    EXPECT_EQ(MergePluginOptionDefaults(Schema(), R"({"n":"seven","mode":"x"})").dump(),
              R"({"mode":"x","n":"seven","name":"cam","on":true})");
    EXPECT_EQ(MergePluginOptionDefaults({}, "").dump(), "{}");
}

TEST(MergeOptionDefaults, ThrowsTheMessageOfABadSchemaOrText) {
    // Turns the outcome into text; a call that fails to throw yields "no exception", which matches
    // neither expected message.
    const auto message_of = [](const std::vector<PluginOption>& schema, const char* text) {
        try {
            MergePluginOptionDefaults(schema, text);
        } catch (const std::invalid_argument& e) {
            return std::string(e.what());
        }
        return std::string("no exception");
    };
    EXPECT_EQ(message_of({MakeOption("", 0, "true")}, "{}"), "plugin option key is empty");
    EXPECT_EQ(message_of(Schema(), "null"), kNotAnObject);
}

TEST(MergeOptionsJson, OverridesReplaceWholeMembers) {
    std::string out;
    std::string error = "stale";
    ASSERT_TRUE(MergePluginOptionsJson(R"({"a":1,"b":2})", json{{"b", 3}, {"c", 4}}, &out, &error));
    EXPECT_EQ(out, R"({"a":1,"b":3,"c":4})");
    EXPECT_EQ(error, "");

    // The merge isn't recursive: o becomes {"x":5} and its former member y is gone.
    ASSERT_TRUE(
        MergePluginOptionsJson(R"({"o":{"x":1,"y":2}})", json{{"o", {{"x", 5}}}}, &out, nullptr));
    EXPECT_EQ(out, R"({"o":{"x":5}})");

    std::string same = R"({ "k" : "v" })";
    // Input and output are the same string here, so the base must be read completely before the
    // result is written. Even without overrides the text is rewritten in compact form.
    ASSERT_TRUE(MergePluginOptionsJson(same, json::object(), &same, nullptr));
    EXPECT_EQ(same, R"({"k":"v"})");

    ASSERT_TRUE(MergePluginOptionsJson("", json{{"s", "流星"}}, &out, nullptr));
    EXPECT_EQ(out, "{\"s\":\"流星\"}");
}

struct MergeFailure {
    const char* base;
    json overrides;
    const char* message;
};

class MergeOptionsJsonFailure : public testing::TestWithParam<MergeFailure> {};

TEST_P(MergeOptionsJsonFailure, LeavesTheOutputAlone) {
    std::string out = "untouched";
    std::string error;
    EXPECT_FALSE(MergePluginOptionsJson(GetParam().base, GetParam().overrides, &out, &error));
    EXPECT_EQ(out, "untouched");
    // Compares just the start of the message, so further detail may follow it.
    EXPECT_EQ(error.rfind(GetParam().message, 0), 0u) << error;
}

// The bytes ff and fe can't occur in UTF-8. A json value stores them without complaint, so that
// failure appears only when the merged object is written out.
INSTANTIATE_TEST_SUITE_P(
    Messages, MergeOptionsJsonFailure,
    testing::Values(
        MergeFailure{"{}", json::array({1}), "plugin option overrides must be a JSON object"},
        MergeFailure{"{}", json("x"), "plugin option overrides must be a JSON object"},
        MergeFailure{"{broken", json::object(), kNotAnObject},
        MergeFailure{"{}", json{{"bad", "\xff\xfe"}}, "plugin options are not valid UTF-8"}));

TEST(MergeOptionsJson, RejectsANullOutput) {
    std::string error;
    EXPECT_FALSE(MergePluginOptionsJson("{}", json::object(), nullptr, &error));
    EXPECT_EQ(error, "merged plugin options output is null");
}

TEST(SerializeOptions, WritesTheCompactFormOfObjectsOnly) {
    EXPECT_EQ(SerializePluginOptions(json::object()), "{}");
    EXPECT_EQ(SerializePluginOptions(json{{"z", 0.1}, {"a", {1, 2}}, {"m", "é"}}),
              "{\"a\":[1,2],\"m\":\"é\",\"z\":0.1}");
    EXPECT_THROW(SerializePluginOptions(json::array()), std::invalid_argument);
    // EXPECT_THROW checks the exception type alone; catching it by hand gives access to the
    // message.
    try {
        SerializePluginOptions(json(5));
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), kNotAnObject);
    }
}

// c3 opens a two-byte sequence that is never completed, and ff is invalid as a key too. The
// library's own exception for this isn't a std::invalid_argument, so it has to be converted.
TEST(SerializeOptions, TurnsInvalidUtf8IntoInvalidArgument) {
    EXPECT_THROW(SerializePluginOptions(json{{"k", "\xc3"}}), std::invalid_argument);
    EXPECT_THROW(SerializePluginOptions(json{{"\xff", 1}}), std::invalid_argument);
}

TEST(NormalizeOptions, GivesTheCompactObjectOrAnEmptyOne) {
    EXPECT_EQ(NormalizePluginOptionsJson("{ \"b\": 1,\n \"a\": [1, 2] }"), R"({"a":[1,2],"b":1})");
    // Text that is already compact comes back unchanged.
    EXPECT_EQ(NormalizePluginOptionsJson(R"({"a":[1,2],"b":1})"), R"({"a":[1,2],"b":1})");
    // Unlike the parser, this function reports no error: broken text and non-objects simply become
    // {}.
    for (const char* other : {"", " ", "{broken", "[]", "null", "\"x\"", "3"}) {
        EXPECT_EQ(NormalizePluginOptionsJson(other), "{}") << other;
    }
}

TEST(MergeDescriptorDefaults, CompletesTheTextInCompactForm) {
    PluginDescriptor descriptor;
    descriptor.type = "T";
    descriptor.options = Schema();
    std::string text = R"({ "n" : 7 })";
    MergeDescriptorDefaults(descriptor, &text);
    EXPECT_EQ(text, R"({"mode":"f","n":7,"name":"cam","on":true})");
    // A null text pointer has to be tolerated.
    MergeDescriptorDefaults(descriptor, nullptr);
}

TEST(MergeDescriptorDefaults, WarnsAndKeepsTheTextWhenItCannotMerge) {
    PluginDescriptor descriptor;
    descriptor.type = "T";
    descriptor.options = {MakeOption("a", 0, "true"), MakeOption("a", 0, "true")};
    std::string text = "{ \"x\" : 1 }";
    {
        // Each failure gets its own capture, and the whole log is compared, so one warning and
        // nothing else may be written.
        LogCapture log;
        MergeDescriptorDefaults(descriptor, &text);
        EXPECT_EQ(
            log.Text(),
            "warning Cannot merge defaults for plugin 'T': duplicate plugin option key 'a'\n");
    }
    EXPECT_EQ(text, "{ \"x\" : 1 }");

    descriptor.options = Schema();
    text = "[1]";
    {
        LogCapture log;
        MergeDescriptorDefaults(descriptor, &text);
        EXPECT_EQ(log.Text(), std::string("warning Cannot merge defaults for plugin 'T': ") +
                                  kNotAnObject + "\n");
    }
    EXPECT_EQ(text, "[1]");
}

// With no options to add, the text isn't even reformatted: blanks and the order b, a survive, and
// nothing is logged.
TEST(MergeDescriptorDefaults, LeavesTheTextUntouchedForAnEmptySchema) {
    PluginDescriptor descriptor;
    std::string text = " { \"b\" : 1 , \"a\" : 2 } ";
    LogCapture log;
    MergeDescriptorDefaults(descriptor, &text);
    EXPECT_EQ(text, " { \"b\" : 1 , \"a\" : 2 } ");
    EXPECT_EQ(log.Text(), "");
}

}  // namespace
