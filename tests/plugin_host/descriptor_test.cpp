/*
 * Checks how plug-in descriptor JSON becomes a PluginDescriptor and which host API versions a
 * parsed descriptor may ask for. Refused texts run through a table that pairs each with its exact
 * message, while accepted texts are checked member by member. The version cases first parse a
 * descriptor built from a fixed start plus extra members, then pass the result to
 * CheckHostApiVersion, so a text that fails to parse stops the case before the version rule is
 * reached. The tests share no state: each builds its own output and error string.
 */
#include <gtest/gtest.h>

#include <string>

#include "plugin_host/plugin_descriptor.h"

namespace {

// One row of the rejection table. A null text is a legal row, because the parser takes a C string
// and reports null itself.
struct RejectedText {
    const char* text;
    const char* message;
};

class RejectedDescriptor : public testing::TestWithParam<RejectedText> {};

// The sentinel type shows that a refused text does not overwrite the output. The second call shows
// that the error pointer may be null and that the text is still refused.
TEST_P(RejectedDescriptor, GivesItsMessageAndLeavesTheOutputAlone) {
    PluginDescriptor out;
    out.type = "unchanged";
    std::string error;
    EXPECT_FALSE(ParsePluginDescriptor(GetParam().text, &out, &error));
    EXPECT_EQ(error, GetParam().message);
    EXPECT_EQ(out.type, "unchanged");
    EXPECT_FALSE(ParsePluginDescriptor(GetParam().text, &out, nullptr));
}

// Messages are compared whole, so rewording one in the parser breaks its row. A null category has
// the wrong kind, while an empty one counts as missing. Version members must be written as JSON
// integers: 1.0 and 1e0 are refused although their value is whole. 4294967296 is an integer but
// one more than 32 unsigned bits can hold, so it gets the range message instead. Line breaks, tabs
// and the DEL character make a text unprintable even when they arrive as JSON escapes.
INSTANTIATE_TEST_SUITE_P(
    Messages, RejectedDescriptor,
    testing::Values(
        RejectedText{nullptr, "plugin_info is null"},
        RejectedText{"{}", "plugin_info missing category/type"},
        RejectedText{"[]", "invalid plugin_info JSON"},
        RejectedText{"not json", "invalid plugin_info JSON"},
        RejectedText{"{\"category\":\"camera\",\"type\":\"X\"} // note",
                     "invalid plugin_info JSON"},
        RejectedText{"{\"category\":\"camera\",\"type\":5}",
                     "plugin_info field 'type' must be a string"},
        RejectedText{"{\"category\":null,\"type\":\"X\"}",
                     "plugin_info field 'category' must be a string"},
        RejectedText{"{\"category\":\"\",\"type\":\"X\"}", "plugin_info missing category/type"},
        RejectedText{"{\"category\":\"camera\",\"type\":\"X\",\"name\":1}",
                     "plugin_info field 'name' must be a string"},
        RejectedText{"{\"category\":\"camera\",\"type\":\"X\",\"plugin_version\":null}",
                     "plugin_info field 'plugin_version' must be a string"},
        RejectedText{"{\"category\":\"camera\",\"type\":\"X\",\"api_major\":-1}",
                     "plugin_info field 'api_major' must be a non-negative integer"},
        RejectedText{"{\"category\":\"camera\",\"type\":\"X\",\"api_major\":1.5}",
                     "plugin_info field 'api_major' must be a non-negative integer"},
        RejectedText{"{\"category\":\"camera\",\"type\":\"X\",\"api_minor\":1.0}",
                     "plugin_info field 'api_minor' must be a non-negative integer"},
        RejectedText{"{\"category\":\"camera\",\"type\":\"X\",\"min_host_minor\":1e0}",
                     "plugin_info field 'min_host_minor' must be a non-negative integer"},
        RejectedText{"{\"category\":\"camera\",\"type\":\"X\",\"api_major\":\"1\"}",
                     "plugin_info field 'api_major' must be a non-negative integer"},
        RejectedText{"{\"category\":\"camera\",\"type\":\"X\",\"api_major\":4294967296}",
                     "plugin_info field 'api_major' is out of range"},
        RejectedText{"{\"category\":\"camera\",\"type\":\"X\\nLoaded plugin [camera]: Y\"}",
                     "plugin_info field 'type' must be printable text of at most 64 bytes"},
        RejectedText{"{\"category\":\"camera\",\"type\":\"X\\tY\"}",
                     "plugin_info field 'type' must be printable text of at most 64 bytes"},
        RejectedText{"{\"category\":\"camera\",\"type\":\"X\\u007f\"}",
                     "plugin_info field 'type' must be printable text of at most 64 bytes"},
        RejectedText{"{\"category\":\"camera\",\"type\":"
                     "\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\"}",
                     "plugin_info field 'type' must be printable text of at most 64 bytes"},
        RejectedText{"{\"category\":\"camera\\r\",\"type\":\"X\"}",
                     "plugin_info field 'category' must be printable text of at most 64 bytes"}));

// The limit counts bytes, not characters. 64 letters just fit, and the last name holds two
// characters of three UTF-8 bytes each, so bytes above 0x7f have to pass as printable.
TEST(ParsePluginDescriptor, AcceptsTypeNamesUpToSixtyFourPrintableBytes) {
    for (const std::string& type :
         {std::string(64, 'A'), std::string("QRV NATIVE-2.0"), std::string("\u76f8\u673a")}) {
        PluginDescriptor out;
        std::string error;
        EXPECT_TRUE(ParsePluginDescriptor(
            ("{\"category\":\"camera\",\"type\":\"" + type + "\"}").c_str(), &out, &error))
            << type << ": " << error;
    }
}

// The output is filled with old data first, because a successful parse must clear path and options
// even though this JSON says nothing about them. A missing name falls back to the type, which is
// why X is expected twice.
TEST(ParsePluginDescriptor, FillsDefaultsForMissingMembersAndIgnoresUnknownOnes) {
    PluginDescriptor out;
    out.path = "stale";
    out.options.push_back(PluginOption{});
    std::string error = "stale";
    ASSERT_TRUE(ParsePluginDescriptor("{\"category\":\"camera\",\"type\":\"X\",\"extra\":[1,2]}",
                                      &out, &error));
    EXPECT_EQ(out.category, "camera");
    EXPECT_EQ(out.type, "X");
    EXPECT_EQ(out.name, "X");
    EXPECT_EQ(out.plugin_version, "");
    EXPECT_EQ(out.api_major, 1u);
    EXPECT_EQ(out.api_minor, 0u);
    EXPECT_EQ(out.min_host_minor, 0u);
    EXPECT_TRUE(out.path.empty());
    EXPECT_TRUE(out.options.empty());
}

// The name differs from the type and api_minor differs from its default of 0, so a member that was
// skipped and defaulted would show up here.
TEST(ParsePluginDescriptor, ReadsTheDescriptorOfAShippedPlugin) {
    PluginDescriptor out;
    ASSERT_TRUE(ParsePluginDescriptor(
        R"({"category":"video_reader","type":"LIBAV","name":"libav Video Reader","plugin_version":"1.0.0","api_major":1,"api_minor":2,"min_host_minor":0})",
        &out, nullptr));
    EXPECT_EQ(out.category, "video_reader");
    EXPECT_EQ(out.type, "LIBAV");
    EXPECT_EQ(out.name, "libav Video Reader");
    EXPECT_EQ(out.plugin_version, "1.0.0");
    EXPECT_EQ(out.api_major, 1u);
    EXPECT_EQ(out.api_minor, 2u);
    EXPECT_EQ(out.min_host_minor, 0u);
}

// A null output gets the same message as a null text, although the JSON here is valid.
TEST(ParsePluginDescriptor, RejectsANullOutput) {
    std::string error;
    EXPECT_FALSE(
        ParsePluginDescriptor("{\"category\":\"camera\",\"type\":\"X\"}", nullptr, &error));
    EXPECT_EQ(error, "plugin_info is null");
}

// The members text is inserted just before the closing brace, so a non-empty one must start with a
// comma. An empty problem means the version is accepted.
struct VersionCase {
    const char* members;
    const char* problem;
};

class HostApiVersion : public testing::TestWithParam<VersionCase> {};

TEST_P(HostApiVersion, AcceptsMajorOneUpToMinorTwo) {
    const std::string text =
        std::string("{\"category\":\"camera\",\"type\":\"X\"") + GetParam().members + "}";
    PluginDescriptor descriptor;
    ASSERT_TRUE(ParsePluginDescriptor(text.c_str(), &descriptor, nullptr));
    EXPECT_EQ(CheckHostApiVersion(descriptor), GetParam().problem);
}

// The major version must equal 1, and min_host_minor may be at most 2. The plug-in's own api_minor
// is not limited, so 7 passes. The last row breaks both rules and expects the major message, which
// fixes the order of the two checks. 4294967295 is the largest 32-bit unsigned value and must be
// printed without turning negative.
INSTANTIATE_TEST_SUITE_P(
    Rule, HostApiVersion,
    testing::Values(VersionCase{"", ""}, VersionCase{",\"min_host_minor\":2", ""},
                    VersionCase{",\"api_minor\":7", ""},
                    VersionCase{",\"min_host_minor\":3", "min_host_minor 3 above host api_minor 2"},
                    VersionCase{",\"api_major\":2",
                                "api_major 2 incompatible with host api_major 1"},
                    VersionCase{",\"api_major\":4294967295",
                                "api_major 4294967295 incompatible with host api_major 1"},
                    VersionCase{",\"api_major\":0,\"min_host_minor\":9",
                                "api_major 0 incompatible with host api_major 1"}));

}  // namespace
