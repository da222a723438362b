// The shipped library on this machine, loaded as the host loads it, with the
// real system calls. Build machines have no video-capture devices, so every
// device call must fail cleanly.

#include <dlfcn.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "plugin_api/cam_plugin_api.h"

namespace {

bool MachineHasVideoNodes() {
    for (const auto& entry : std::filesystem::directory_iterator("/dev")) {
        if (entry.path().filename().string().starts_with("video")) return true;
    }
    return false;
}

struct LoggedLines {
    std::vector<std::pair<int, std::string>> lines;
    static void Callback(void* user, std::int32_t level, const char* text) {
        static_cast<LoggedLines*>(user)->lines.emplace_back(level, text);
    }
};

class ShippedPlugin : public ::testing::Test {
protected:
    void SetUp() override {
        if (MachineHasVideoNodes()) GTEST_SKIP() << "this machine has video devices";
        handle = dlopen(TW_CAM_DEVNODE_PATH, RTLD_LAZY | RTLD_GLOBAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        info = reinterpret_cast<PluginInfoFn>(dlsym(handle, "plugin_info"));
        auto getter = reinterpret_cast<CamPluginGetApiV1Fn>(dlsym(handle, "cam_plugin_get_api_v1"));
        ASSERT_NE(info, nullptr);
        ASSERT_NE(getter, nullptr);
        api.struct_size = sizeof api;
        ASSERT_EQ(getter(PLUGIN_HOST_API_MINOR, &api), 0);
        api.set_log(LoggedLines::Callback, &logged);
        ASSERT_EQ(api.create(&ctx), 0);
    }

    void TearDown() override {
        if (ctx != nullptr) api.destroy(ctx);
        if (api.set_log != nullptr) api.set_log(nullptr, nullptr);
        if (handle != nullptr) dlclose(handle);
    }

    void* handle = nullptr;
    PluginInfoFn info = nullptr;
    CamPluginApiV1 api{};
    CamPluginCtx* ctx = nullptr;
    LoggedLines logged;
};

TEST_F(ShippedPlugin, DescribesItself) {
    EXPECT_STREQ(info(),
                 R"({"category":"camera","type":"V4L2","name":"V4L2 Camera","plugin_version":"1.0.0",)"
                 R"("api_major":1,"api_minor":2,"min_host_minor":0})");
}

TEST_F(ShippedPlugin, ListsNoDevicesAndCannotDescribeMissingOnes) {
    char* text = nullptr;
    ASSERT_EQ(api.list_devices(ctx, &text), 0);
    EXPECT_STREQ(text, "[]");
    api.free_string(text);

    text = nullptr;
    EXPECT_EQ(api.list_formats(ctx, "0", &text), 4);
    EXPECT_EQ(text, nullptr);
    EXPECT_STREQ(api.get_last_error(ctx), "failed to enumerate camera formats");
    EXPECT_EQ(api.list_controls(ctx, "0", &text), 4);
    EXPECT_EQ(text, nullptr);
    EXPECT_STREQ(api.get_last_error(ctx), "failed to enumerate camera controls");
    api.free_string(nullptr);
}

TEST_F(ShippedPlugin, OpeningAMissingDeviceFails) {
    EXPECT_EQ(api.open(ctx, "0", 640, 480, 30, "{}"), 4);
    EXPECT_STREQ(api.get_last_error(ctx), "failed to open camera device");
    const std::vector<std::pair<int, std::string>> expected = {{2, "[cam_devnode] Failed to open /dev/video0"}};
    EXPECT_EQ(logged.lines, expected);
    EXPECT_EQ(api.start(ctx, [](void*, const std::uint8_t*, std::int32_t, std::int32_t, std::int32_t,
                                std::int32_t) {}, nullptr),
              4);
    EXPECT_STREQ(api.get_last_error(ctx), "failed to start camera capture");
}

}  // namespace
