/*
 * Checks which option schemas ValidatePluginOptions accepts and how CopyPluginOptions turns a
 * plug-in's C records into PluginOption values. The validation cases share one parameterised test
 * that compares the first problem's exact message. The copy cases go through Describe, a getter
 * that replies with whatever g_answer holds, so a test must set g_answer before it calls the copy.
 * Copying and validating are separate steps: a schema with broken records is copied as it stands
 * and is refused only when it is passed to the validator.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "option_test_support.h"
#include "plugin_host/plugin_options.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// NaN makes every ordered comparison false, so a check written as min > max or step <= 0 would let
// it through. The NaNStep row guards against that.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Both values are lower case, which the ChoiceCaseSensitive row relies on when it uses F as its
// default.
const char* kChoices = R"([{"value":"f","label":"Fast"},{"value":"s","label":"Slow"}])";

// One schema with the message expected for it. The name becomes part of the GoogleTest case name,
// so it must be unique in the table and made of letters, digits or underscores.
struct SchemaCase {
    const char* name;
    std::vector<PluginOption> schema;
    const char* message;  // empty: valid
};

// The rows give option types as numbers: 0 takes a JSON boolean, 1 an integer, 2 any number, 3 and
// 5 a string, 4 one string from a list, and 6 is unknown. For type 4 the list must be a non-empty
// array of objects with string value and label. Values must be unique and the default must match
// one of them exactly, but labels may be empty or repeated.
class SchemaValidation : public testing::TestWithParam<SchemaCase> {};

// The error starts as stale text, so a valid schema passes only if the validator clears it. The
// second call shows that the verdict does not depend on having somewhere to write the message.
TEST_P(SchemaValidation, GivesTheFirstProblem) {
    std::string error = "stale";
    const bool valid = ValidatePluginOptions(GetParam().schema, &error);
    EXPECT_EQ(valid, std::string(GetParam().message).empty());
    EXPECT_EQ(error, GetParam().message);
    EXPECT_EQ(ValidatePluginOptions(GetParam().schema, nullptr), valid);
}

// Rows that break two rules fix the order of the checks: type before flags, numeric bounds before
// the kind of the default, and an option's own default before a later duplicate of its key. Bounds
// are inclusive, so 10 passes with a maximum of 10. The step must be valid but forms no grid: 3
// passes with minimum 0 and step 2. Flags 1 and 2 may be combined as 3, while 4 is refused. Types
// other than 1 and 2 ignore their bounds, even NaN ones.
INSTANTIATE_TEST_SUITE_P(
    Messages, SchemaValidation,
    testing::Values(
        SchemaCase{"Empty", {}, ""},
        SchemaCase{"EmptyKey", {MakeOption("", 0, "true")}, "plugin option key is empty"},
        SchemaCase{"DuplicateKey",
                   {MakeOption("a", 0, "true"), MakeOption("a", 0, "false")},
                   "duplicate plugin option key 'a'"},
        SchemaCase{"FirstOfDuplicatesTestedFirst",
                   {MakeOption("a", 0, ""), MakeOption("a", 0, "true")},
                   "option 'a' has invalid default JSON"},
        SchemaCase{"UnknownTypeBeforeFlags",
                   {MakeOption("a", 6, "true", 0, 0, 0, "", 4)},
                   "option 'a' has an unknown type"},
        SchemaCase{"UnknownFlags",
                   {MakeOption("a", 0, "true", 0, 0, 0, "", 4)},
                   "option 'a' has unknown flags"},
        SchemaCase{"AdvancedReadOnly", {MakeOption("a", 0, "true", 0, 0, 0, "", 3)}, ""},
        SchemaCase{"EmptyDefault", {MakeOption("a", 0, "")}, "option 'a' has invalid default JSON"},
        SchemaCase{
            "BrokenDefault", {MakeOption("a", 0, "tru")}, "option 'a' has invalid default JSON"},
        SchemaCase{"CommentInDefault",
                   {MakeOption("a", 0, "true // on")},
                   "option 'a' has invalid default JSON"},
        SchemaCase{"SpacesAroundDefault", {MakeOption("a", 0, " true\n")}, ""},
        SchemaCase{"BoolWithNumber",
                   {MakeOption("a", 0, "1")},
                   "option 'a' has an incompatible JSON value"},
        SchemaCase{"IntInside", {MakeOption("n", 1, "5", 0, 10, 1)}, ""},
        SchemaCase{"IntOnUpperBound", {MakeOption("n", 1, "10", 0, 10, 1)}, ""},
        SchemaCase{"IntNotMultipleOfStep", {MakeOption("n", 1, "3", 0, 10, 2)}, ""},
        SchemaCase{"IntAbove",
                   {MakeOption("n", 1, "11", 0, 10, 1)},
                   "option 'n' is outside its numeric bounds"},
        SchemaCase{"IntBelow",
                   {MakeOption("n", 1, "-1", 0, 10, 1)},
                   "option 'n' is outside its numeric bounds"},
        SchemaCase{"IntWrittenWithFraction",
                   {MakeOption("n", 1, "5.0", 0, 10, 1)},
                   "option 'n' has an incompatible JSON value"},
        SchemaCase{"IntWithFraction",
                   {MakeOption("n", 1, "2.5", 0, 10, 1)},
                   "option 'n' has an incompatible JSON value"},
        SchemaCase{"ZeroStep",
                   {MakeOption("n", 1, "5", 0, 10, 0)},
                   "option 'n' has invalid numeric bounds"},
        SchemaCase{"MinAboveMax",
                   {MakeOption("n", 2, "5", 10, 0, 1)},
                   "option 'n' has invalid numeric bounds"},
        SchemaCase{"InfiniteBound",
                   {MakeOption("n", 2, "5", 0, kInf, 1)},
                   "option 'n' has invalid numeric bounds"},
        SchemaCase{"NaNStep",
                   {MakeOption("n", 2, "5", 0, 10, kNaN)},
                   "option 'n' has invalid numeric bounds"},
        SchemaCase{"BoundsBeforeDefaultKind",
                   {MakeOption("n", 1, "\"x\"", 0, 10, 0)},
                   "option 'n' has invalid numeric bounds"},
        SchemaCase{"NumberWithInteger", {MakeOption("x", 2, "3", 0, 10, 0.5)}, ""},
        SchemaCase{"NumberAbove",
                   {MakeOption("x", 2, "10.5", 0, 10, 0.5)},
                   "option 'x' is outside its numeric bounds"},
        SchemaCase{"TextWithNumber",
                   {MakeOption("t", 3, "5")},
                   "option 't' has an incompatible JSON value"},
        SchemaCase{"SecondTextWithNumber",
                   {MakeOption("t", 5, "5")},
                   "option 't' has an incompatible JSON value"},
        SchemaCase{
            "TextWithEmptyString", {MakeOption("t", 3, "\"\""), MakeOption("u", 5, "\"\"")}, ""},
        SchemaCase{
            "BoundsIgnoredOutsideNumbers",
            {MakeOption("b", 0, "true", kNaN, -kInf, 0), MakeOption("t", 3, "\"\"", 5, 1, -1),
             MakeOption("c", 4, "\"f\"", kNaN, kNaN, kNaN, kChoices),
             MakeOption("u", 5, "\"\"", 9, 0, 0)},
            ""},
        SchemaCase{
            "ChoiceWithoutValues", {MakeOption("c", 4, "\"f\"")}, "enum option 'c' has no values"},
        SchemaCase{"ChoiceValuesObject",
                   {MakeOption("c", 4, "\"f\"", 0, 0, 0, "{}")},
                   "enum option 'c' has invalid values JSON"},
        SchemaCase{"ChoiceValuesEmptyArray",
                   {MakeOption("c", 4, "\"f\"", 0, 0, 0, "[]")},
                   "enum option 'c' has invalid values JSON"},
        SchemaCase{"ChoiceValuesBroken",
                   {MakeOption("c", 4, "\"f\"", 0, 0, 0, "[{")},
                   "enum option 'c' has invalid values JSON"},
        SchemaCase{"ChoiceNumberValue",
                   {MakeOption("c", 4, "\"f\"", 0, 0, 0, R"([{"value":1,"label":"One"}])")},
                   "enum option 'c' requires string value and label fields"},
        SchemaCase{"ChoiceMissingLabel",
                   {MakeOption("c", 4, "\"f\"", 0, 0, 0, R"([{"value":"f"}])")},
                   "enum option 'c' requires string value and label fields"},
        SchemaCase{"ChoiceEntryNotObject",
                   {MakeOption("c", 4, "\"f\"", 0, 0, 0, R"(["f"])")},
                   "enum option 'c' requires string value and label fields"},
        SchemaCase{"ChoiceDuplicateValues",
                   {MakeOption("c", 4, "\"f\"", 0, 0, 0,
                               R"([{"value":"f","label":"A"},{"value":"f","label":"B"}])")},
                   "enum option 'c' has duplicate values"},
        SchemaCase{"ChoiceDefaultNotListed",
                   {MakeOption("c", 4, "\"x\"", 0, 0, 0, kChoices)},
                   "enum option 'c' default is not listed"},
        SchemaCase{"ChoiceCaseSensitive",
                   {MakeOption("c", 4, "\"F\"", 0, 0, 0, kChoices)},
                   "enum option 'c' default is not listed"},
        SchemaCase{"ChoiceWithNumberDefault",
                   {MakeOption("c", 4, "1", 0, 0, 0, kChoices)},
                   "option 'c' has an incompatible JSON value"},
        SchemaCase{"ChoiceFreeLabels",
                   {MakeOption("c", 4, "\"s\"", 0, 0, 0,
                               R"([{"value":"f","label":""},{"value":"s","label":""}])")},
                   ""}),
    [](const testing::TestParamInfo<SchemaCase>& info) { return info.param.name; });

// A describe_options getter whose answer the test sets up.
struct DescribeAnswer {
    // Zero reports success; with any records present, a result of 1 must still give an empty
    // schema.
    std::uint32_t result = 0;
    // Not owned. The getter passes this pointer on, so the records must stay alive until the copy
    // returns; the tests use static storage for them.
    const PluginOptionDescV1* records = nullptr;
    std::uint32_t count = 0;
};
// The getter's signature has no context argument, so a global is the only way to hand it an
// answer. It keeps its value between tests, which is why each test assigns all three fields at
// once.
DescribeAnswer g_answer;

// Both outputs are filled even when the result reports failure, so the caller has to look at the
// result and cannot rely on a null array or a zero count.
std::uint32_t Describe(const PluginOptionDescV1** out_options, std::uint32_t* out_count) {
    *out_options = g_answer.records;
    *out_count = g_answer.count;
    return g_answer.result;
}

// After the null getter, each answer breaks just one condition: a null array with count 3, a
// failing result with a good record, and a good array with count 0. Dropping any one of these
// checks from the copy would therefore make its own case fail.
TEST(CopyPluginOptions, GivesNoSchemaWhenTheGetterGivesNoArray) {
    static const PluginOptionDescV1 record{"a", "A", 0, "true", 0, 0, 0, nullptr, 0};
    EXPECT_TRUE(CopyPluginOptions(nullptr).empty());
    g_answer = {0, nullptr, 3};
    EXPECT_TRUE(CopyPluginOptions(Describe).empty());
    g_answer = {1, &record, 1};
    EXPECT_TRUE(CopyPluginOptions(Describe).empty());
    g_answer = {0, &record, 0};
    EXPECT_TRUE(CopyPluginOptions(Describe).empty());
}

// Null strings become empty ones, except that a null label takes the key. Flags are carried over
// unchecked: 7 includes a bit the validator refuses, yet it arrives intact.
TEST(CopyPluginOptions, CopiesEveryRecordInOrderWithoutValidating) {
    // The fields are given by position: key, label, type, default JSON, minimum, maximum, step,
    // values JSON and flags. The last record is deliberately unusable, with neither key nor
    // default.
    static const PluginOptionDescV1 records[] = {
        {"q", nullptr, 1, "5", -1.5, 9.5, 0.5, nullptr, 1},
        {"e", "", 3, "\"x\"", 0, 0, 0, nullptr, 2},
        {nullptr, "Choice", 4, nullptr, 0, 0, 0, "[]", 7},
    };
    // The count must match the array, because the copy has no other way to know where the records
    // end.
    g_answer = {0, records, 3};
    const std::vector<PluginOption> options = CopyPluginOptions(Describe);
    ASSERT_EQ(options.size(), 3u);
    EXPECT_EQ(options[0].key, "q");
    EXPECT_EQ(options[0].label, "q");  // a null label becomes the key
    EXPECT_EQ(options[0].type, 1u);
    EXPECT_EQ(options[0].default_json, "5");
    EXPECT_EQ(options[0].min, -1.5);
    EXPECT_EQ(options[0].max, 9.5);
    EXPECT_EQ(options[0].step, 0.5);
    EXPECT_EQ(options[0].values_json, "");
    EXPECT_EQ(options[0].flags, 1u);
    EXPECT_EQ(options[1].label, "");  // an empty label stays empty
    EXPECT_EQ(options[1].flags, 2u);
    EXPECT_EQ(options[2].key, "");
    EXPECT_EQ(options[2].label, "Choice");
    EXPECT_EQ(options[2].default_json, "");
    EXPECT_EQ(options[2].values_json, "[]");
    EXPECT_EQ(options[2].flags, 7u);

    std::string error;
    // The third record also has an empty default and unknown flags, but its empty key is what gets
    // reported, so the key is checked before either of them.
    EXPECT_FALSE(ValidatePluginOptions(options, &error));
    EXPECT_EQ(error, "plugin option key is empty");
}

// Type 3 is a text type, for which the zero bounds and step do not matter. The option still cannot
// pass validation as it stands, because its key is empty; a caller has to fill in at least the key
// and a default such as "\"\"".
TEST(PluginOption, DefaultIsAnEmptyTextOption) {
    const PluginOption option;
    EXPECT_TRUE(option.key.empty());
    EXPECT_TRUE(option.label.empty());
    EXPECT_EQ(option.type, 3u);
    EXPECT_TRUE(option.default_json.empty());
    EXPECT_EQ(option.min, 0.0);
    EXPECT_EQ(option.max, 0.0);
    EXPECT_EQ(option.step, 0.0);
    EXPECT_EQ(option.flags, 0u);
}

}  // namespace
