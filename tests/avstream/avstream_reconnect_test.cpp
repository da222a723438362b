// Reconnection of the stream camera to a real local stream: ffmpeg serves a
// live MPEG-TS stream over HTTP on the loopback interface and is stopped and
// started again under the camera.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "log_capture.h"
#include "media_fixtures.h"
#include "plugin_harness.h"
#include "standard_clips.h"

namespace tw::avstream_test {
namespace {

using namespace std::chrono_literals;

const CamPluginApiV1& Api() {
    return CameraApi();
}

std::unique_ptr<ChildProcess> ServeLiveStream(int port) {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{TW_FFMPEG_EXE,
                                 "-nostdin",
                                 "-hide_banner",
                                 "-loglevel",
                                 "quiet",
                                 "-re",
                                 "-f",
                                 "lavfi",
                                 "-i",
                                 "testsrc=size=320x240:rate=25",
                                 "-c:v",
                                 "libx264",
                                 "-preset",
                                 "ultrafast",
                                 "-g",
                                 "25",
                                 "-bf",
                                 "0",
                                 "-f",
                                 "mpegts",
                                 "-listen",
                                 "1",
                                 "http://127.0.0.1:" + std::to_string(port)});
}

TEST(StreamReconnection, LossWaitsGrowUntilTheServerIsBackAndStopEndsAWaitAtOnce) {
    LogLines log;
    Api().set_log(LogLines::Callback, &log);
    const int port = FreeLoopbackPort();
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    auto server = ServeLiveStream(port);

    CameraContext camera;
    PictureRecorder recorder;
    // The server needs a moment before it listens.
    int opened = -1;
    for (int attempt = 0; attempt < 50 && opened != 0; ++attempt) {
        opened = Api().open(camera.get(), url.c_str(), 0, 0, 0, "{}");
        if (opened != 0) std::this_thread::sleep_for(200ms);
    }
    ASSERT_EQ(opened, 0) << camera.LastError() << "\n" << log.Joined();
    ASSERT_EQ(Api().start(camera.get(), PictureRecorder::Callback, &recorder), 0);
    ASSERT_TRUE(recorder.WaitForCount(5, 10s));
    const Picture first = recorder.Pictures().front();
    EXPECT_EQ(first.width, 320);
    EXPECT_EQ(first.height, 240);
    EXPECT_EQ(first.stride, 960);
    EXPECT_EQ(first.format, 0);

    // Server gone: one read failure, then waits of 2 s and (the server still
    // being away at the first attempt) 5 s.
    server->Stop();
    ASSERT_TRUE(log.WaitFor("[cam_avstream] read failed for " + url + ": ", 10s)) << log.Joined();
    ASSERT_TRUE(log.WaitFor("[cam_avstream] stream lost for " + url + "; reconnecting in 2s", 5s))
        << log.Joined();
    ASSERT_TRUE(log.WaitFor("[cam_avstream] stream lost for " + url + "; reconnecting in 5s", 10s))
        << log.Joined();

    // Back again: the next attempt reconnects and pictures flow.
    server = ServeLiveStream(port);
    ASSERT_TRUE(log.WaitFor("[cam_avstream] reconnected " + url, 15s)) << log.Joined();
    const std::size_t before = recorder.Count();
    EXPECT_TRUE(recorder.WaitForCount(before + 5, 10s));

    // A later loss starts the schedule again at 2 s; stop ends that wait.
    log.Clear();
    server->Stop();
    ASSERT_TRUE(log.WaitFor("[cam_avstream] stream lost for " + url + "; reconnecting in 2s", 10s))
        << log.Joined();
    // Waiting the delay out would hold stop for about 2 s; a bound at half
    // of that tells the two apart however loaded the machine is.
    const auto stop_began = std::chrono::steady_clock::now();
    Api().stop(camera.get());
    const auto stop_took = std::chrono::steady_clock::now() - stop_began;
    EXPECT_LT(stop_took, 1s);
    EXPECT_FALSE(log.Contains("reconnecting in 5s"));

    // The loss released the source: start needs a new open.
    EXPECT_EQ(Api().start(camera.get(), PictureRecorder::Callback, &recorder), 4);
    EXPECT_STREQ(camera.LastError(), "failed to start video capture");
    Api().set_log(nullptr, nullptr);
}

TEST(StreamReconnection, StalledReadFailsAfterTwoSecondsAndCountsAsALoss) {
    const std::string clip =
        MakeClip(SharedClipPath("stalling.ts"),
                 {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-frames:v", "250", "-c:v",
                  "libx264", "-preset", "veryfast", "-g", "25"});
    ASSERT_FALSE(HasFatalFailure());
    BrokenHttpServer server(clip, std::filesystem::file_size(clip) * 6 / 10,
                            BrokenHttpServer::Ending::kStall);
    const std::string url = server.Url("stalling.ts");
    LogLines log;
    Api().set_log(LogLines::Callback, &log);

    CameraContext camera;
    PictureRecorder recorder;
    ASSERT_EQ(Api().open(camera.get(), url.c_str(), 0, 0, 0, "{}"), 0) << log.Joined();
    ASSERT_EQ(Api().start(camera.get(), PictureRecorder::Callback, &recorder), 0);
    ASSERT_TRUE(recorder.WaitForCount(50, 10s));
    // The pictures sent come at once; then the read waits for more until its
    // 2 s deadline aborts it through the interrupt test, which the camera
    // reports as the silence it is.
    ASSERT_TRUE(
        log.WaitFor("[cam_avstream] read failed for " + url + ": no answer within 2 s", 10s))
        << log.Joined();
    EXPECT_TRUE(log.WaitFor("[cam_avstream] stream lost for " + url + "; reconnecting in 2s", 5s))
        << log.Joined();
    // Waiting for the next attempt or already reopening, the reason is the
    // silence.
    char reason[128] = {};
    const auto asked = std::chrono::steady_clock::now();
    while (Api().get_capture_state(camera.get(), reason, sizeof(reason)) !=
               CAM_CAPTURE_RECONNECTING &&
           std::chrono::steady_clock::now() - asked < 5s)
        std::this_thread::sleep_for(5ms);
    EXPECT_NE(std::string(reason).find("no answer within 2 s"), std::string::npos) << reason;
    Api().stop(camera.get());
    Api().set_log(nullptr, nullptr);
}

}  // namespace
}  // namespace tw::avstream_test
