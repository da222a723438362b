// The host's loader finds both FFmpeg plug-ins in the build's plug-in folder.
#include <gtest/gtest.h>

#include <string>

#include "plugin_host/plugin_manager.h"
#include "tests/support/log_capture.h"

namespace {

TEST(PluginLoading, HostLoadsTheCameraAndTheVideoReader) {
    tw::test::LogCapture log;
    {
        PluginManager manager;
        manager.LoadDir(TW_PLUGIN_DIR);
        EXPECT_NE(log.Text().find("Loaded plugin [camera]: LIBAV"), std::string::npos)
            << log.Text();
        EXPECT_NE(log.Text().find("Loaded plugin [video_reader]: LIBAV"), std::string::npos)
            << log.Text();
        for (const std::string& error : manager.errors) {
            EXPECT_EQ(error.find("avstream"), std::string::npos) << error;
        }

        const auto* camera = manager.cameras.Get("LIBAV");
        ASSERT_NE(camera, nullptr);
        EXPECT_EQ(camera->descriptor.name, "FFmpeg/libav Camera");
        EXPECT_EQ(camera->descriptor.plugin_version, "1.0.0");
        EXPECT_EQ(camera->descriptor.path, TW_PLUGIN_DIR "/cam_avstream.so");
        EXPECT_TRUE(camera->descriptor.options.empty());
        EXPECT_EQ(camera->api.struct_size, 144u);

        const auto* reader = manager.video_readers.Get("LIBAV");
        ASSERT_NE(reader, nullptr);
        EXPECT_EQ(reader->descriptor.name, "libav Video Reader");
        EXPECT_EQ(reader->descriptor.path, TW_PLUGIN_DIR "/vreader_avstream.so");
        EXPECT_EQ(reader->api.struct_size, 96u);
    }
}

}  // namespace
