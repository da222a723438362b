/*
 * Checks the registries that map a type string to an entry made of a descriptor and a function
 * table. Entries go in through Register, which refuses a type it already holds, and come out
 * through Get and Has. Two tests also read the public entries map directly to see its size and its
 * order. Each test builds its own objects, so no state passes from one to the next.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin_host/plugin_registry.h"

namespace {

CameraRegistry::Entry MakeEntry(const std::string& type, const std::string& path) {
    CameraRegistry::Entry entry;
    entry.type = type;
    entry.descriptor.type = type;
    entry.descriptor.path = path;
    entry.api.struct_size = sizeof(CamPluginApiV1);
    return entry;
}

TEST(PluginRegistry, FindsOnlyTheExactType) {
    CameraRegistry registry;
    ASSERT_TRUE(registry.Register("V4L2", MakeEntry("V4L2", "/p/cam_a.so")));
    ASSERT_NE(registry.Get("V4L2"), nullptr);
    EXPECT_TRUE(registry.Has("V4L2"));
    for (const char* other : {"v4l2", "", "V4L", "LIBAV"}) {
        EXPECT_EQ(registry.Get(other), nullptr) << other;
        EXPECT_FALSE(registry.Has(other)) << other;
    }
}

TEST(PluginRegistry, KeepsTheFirstEntryOfAType) {
    CameraRegistry registry;
    ASSERT_TRUE(registry.Register("V4L2", MakeEntry("V4L2", "/p/cam_a.so")));
    // The pointer is kept across the refused call below, so comparing it shows the stored entry
    // was neither replaced nor moved.
    const CameraRegistry::Entry* first = registry.Get("V4L2");
    EXPECT_FALSE(registry.Register("V4L2", MakeEntry("V4L2", "/p/cam_b.so")));
    EXPECT_EQ(registry.Get("V4L2"), first);
    EXPECT_EQ(first->descriptor.path, "/p/cam_a.so");
    EXPECT_EQ(registry.entries.size(), 1u);
}

TEST(PluginRegistry, WalksTypesInByteOrder) {
    VideoExporterRegistry registry;
    for (const char* type : {"OPENCV", "LIBAV", "DEFAULT", "av"}) {
        VideoExporterRegistry::Entry entry;
        entry.type = type;
        registry.Register(type, entry);
    }
    std::vector<std::string> order;
    // Byte order puts upper case before lower case: 'O' is 79 and 'a' is 97, so "av" comes last.
    for (const auto& [type, entry] : registry.entries) order.push_back(entry.type);
    EXPECT_EQ(order, (std::vector<std::string>{"DEFAULT", "LIBAV", "OPENCV", "av"}));
}

TEST(PluginRegistry, DefaultEntryIsEmpty) {
    // There are no braces here, so the empty values must come from the types' own initialisers.
    const DidUvuSolverRegistry::Entry entry;
    EXPECT_TRUE(entry.type.empty());
    EXPECT_EQ(entry.descriptor.api_major, 0u);
    EXPECT_EQ(entry.api.struct_size, 0u);
    EXPECT_EQ(entry.api.solve_pointing_fixed_scale, nullptr);
}

}  // namespace
