// The shipped library on this machine, loaded by the plug-in host from a
// folder and driven through the host's copy of its table, with the real
// system calls. Build machines have no video-capture devices, so every
// device call must fail cleanly.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "plugin_host/plugin_manager.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

using tw::test::LogCapture;
using tw::test::TempFolder;

namespace fs = std::filesystem;

namespace {

// Matches on the name's prefix alone, so a node counts whether or not it can capture.
bool MachineHasVideoNodes() {
    for (const auto& entry : fs::directory_iterator("/dev")) {
        if (entry.path().filename().string().starts_with("video")) return true;
    }
    return false;
}

class ShippedPlugin : public ::testing::Test {
  protected:
    void SetUp() override {
        // The skip returns from SetUp at once, but TearDown still runs; it copes because ctx and
        // entry are still null.
        if (MachineHasVideoNodes()) GTEST_SKIP() << "this machine has video devices";
        fs::copy_file(TW_CAM_DEVNODE_PATH, folder / "cam_devnode.so");
        // The capture exists before the manager does, so messages from loading are recorded.
        log = std::make_unique<LogCapture>();
        manager = std::make_unique<PluginManager>();
        manager->LoadDir(folder.PathString());
        entry = manager->cameras.Get("V4L2");
        ASSERT_NE(entry, nullptr) << log->Text();
        ASSERT_EQ(entry->api.create(&ctx), 0);
    }

    void TearDown() override {
        // The order matters: the context is destroyed while the manager still holds the table and
        // library, and the log goes last to catch messages from unloading.
        if (ctx != nullptr) entry->api.destroy(ctx);
        manager.reset();
        log.reset();
    }

    bool Logged(const std::string& line) const {
        // The added newline anchors the end of the line, so a text ending in "video0" does not
        // match "video01". The start is left open, allowing a prefix.
        return log->Text().find(line + "\n") != std::string::npos;
    }

    TempFolder folder;
    std::unique_ptr<LogCapture> log;
    std::unique_ptr<PluginManager> manager;
    const CameraRegistry::Entry* entry = nullptr;
    CamPluginCtx* ctx = nullptr;
};

TEST_F(ShippedPlugin, LoadsAsTheV4l2Camera) {
    EXPECT_TRUE(Logged("info Loaded plugin [camera]: V4L2"));
    EXPECT_TRUE(manager->errors.empty());
    EXPECT_EQ(entry->api.struct_size, 144u);
    EXPECT_TRUE(entry->descriptor.options.empty());
    ASSERT_EQ(manager->handles.size(), 1u);
    // Looking the symbol up through the host's handle checks the library that was loaded, not a
    // linked copy.
    const auto info = reinterpret_cast<PluginInfoFn>(manager->handles[0].lib.Symbol("plugin_info"));
    ASSERT_NE(info, nullptr);
    // The two adjacent literals join into one string, so key order and spacing must match exactly.
    EXPECT_STREQ(
        info(),
        R"({"category":"camera","type":"V4L2","name":"V4L2 Camera","plugin_version":"1.0.0",)"
        R"("api_major":1,"api_minor":2,"min_host_minor":0})");
}

TEST_F(ShippedPlugin, ListsNoDevicesAndCannotDescribeMissingOnes) {
    const CamPluginApiV1& api = entry->api;
    char* text = nullptr;
    ASSERT_EQ(api.list_devices(ctx, &text), 0);
    // No devices is a success with an empty JSON array, which still has to be released.
    EXPECT_STREQ(text, "[]");
    api.free_string(text);

    // Freeing leaves the old address in the variable; resetting it lets the null checks below show
    // that failed calls hand out no text.
    text = nullptr;
    EXPECT_EQ(api.list_formats(ctx, "0", &text), 4);
    EXPECT_EQ(text, nullptr);
    EXPECT_STREQ(api.get_last_error(ctx), "failed to enumerate camera formats");
    EXPECT_EQ(api.list_controls(ctx, "0", &text), 4);
    EXPECT_EQ(text, nullptr);
    EXPECT_STREQ(api.get_last_error(ctx), "failed to enumerate camera controls");
    // Releasing null must be harmless.
    api.free_string(nullptr);
}

TEST_F(ShippedPlugin, OpeningAMissingDeviceFails) {
    const CamPluginApiV1& api = entry->api;
    // The bare index "0" stands for /dev/video0, as the log line below confirms.
    EXPECT_EQ(api.open(ctx, "0", 640, 480, 30, "{}"), 4);
    EXPECT_STREQ(api.get_last_error(ctx), "failed to open camera device");
    EXPECT_TRUE(Logged("info [cam_devnode] Failed to open /dev/video0")) << log->Text();
    // Starting after a failed open is refused as well, and its message replaces the one from open.
    EXPECT_EQ(api.start(
                  ctx,
                  [](void*, const std::uint8_t*, std::int32_t, std::int32_t, std::int32_t,
                     std::int32_t) {},
                  nullptr),
              4);
    EXPECT_STREQ(api.get_last_error(ctx), "failed to start camera capture");
}

}  // namespace
