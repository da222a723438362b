// Capture from a video file through the stream camera's start and stop:
// picture order, the thread's own end, and what start and open answer then.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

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

class FileCapture : public ::testing::Test {
  protected:
    void SetUp() override {
        clip_ = TestsrcMp4();
        ASSERT_FALSE(HasFatalFailure());
        Api().set_log(LogLines::Callback, &log_);
        CameraContext scanner;
        PictureRecorder scanned;
        ASSERT_EQ(Api().scan_file(scanner.get(), clip_.c_str(), PictureRecorder::Callback, &scanned,
                                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
                  0);
        scanned_ = scanned.Pictures();
        ASSERT_EQ(scanned_.size(), 100u);
    }
    void TearDown() override { Api().set_log(nullptr, nullptr); }

    // Waits for the `nth` end of a capture thread by itself, announced in
    // the log.
    bool WaitForCaptureEnd(int nth) {
        return log_.WaitFor("[cam_avstream] capture ended for " + clip_ + ": end of file", 20s,
                            nth);
    }

    // Every captured picture equals the scanned picture at its position.
    void ExpectScanOrder(const std::vector<Picture>& captured) {
        ASSERT_LE(captured.size(), scanned_.size());
        for (std::size_t i = 0; i < captured.size(); ++i) {
            EXPECT_EQ(captured[i].format, 0);
            EXPECT_EQ(captured[i].stride, 960);
            EXPECT_TRUE(captured[i].bytes == scanned_[i].bytes) << "picture " << i;
        }
    }

    std::string clip_;
    LogLines log_;
    std::vector<Picture> scanned_;
};

TEST_F(FileCapture, PlaysTheFileFromItsFirstPictureAndEndsByItself) {
    CameraContext camera;
    PictureRecorder recorder;
    ASSERT_EQ(Api().open(camera.get(), clip_.c_str(), 0, 0, 0, "{}"), 0) << camera.LastError();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(Api().start(camera.get(), PictureRecorder::Callback, &recorder), 0);
    ASSERT_TRUE(WaitForCaptureEnd(1)) << log_.Joined();
    const auto played = std::chrono::steady_clock::now() - started;

    const std::vector<Picture> captured = recorder.Pictures();
    // Pictures the decoder still holds at the end of the file are not
    // drained, so a few may be missing at the end only.
    EXPECT_GE(captured.size(), 80u);
    ExpectScanOrder(captured);
    // At the file's own 25 per second, as a camera would deliver them, not
    // at decoding speed (a slow machine may only take longer).
    EXPECT_GE(played, (captured.size() - 1) * 40ms - 100ms) << captured.size() << " pictures";

    // The thread ended but was not joined: the camera still counts as busy.
    EXPECT_EQ(Api().start(camera.get(), PictureRecorder::Callback, &recorder), 3);
    EXPECT_STREQ(camera.LastError(), "camera is already running");
    EXPECT_EQ(Api().open(camera.get(), clip_.c_str(), 0, 0, 0, "{}"), 3);
    Api().stop(camera.get());
    EXPECT_STREQ(camera.LastError(), "");

    // The source stays open at its end: a new start ends at once.
    recorder.Clear();
    ASSERT_EQ(Api().start(camera.get(), PictureRecorder::Callback, &recorder), 0);
    ASSERT_TRUE(WaitForCaptureEnd(2)) << log_.Joined();
    Api().stop(camera.get());
    EXPECT_EQ(recorder.Count(), 0u);

    // open plays the file again from its first picture.
    ASSERT_EQ(Api().open(camera.get(), clip_.c_str(), 0, 0, 0, "{}"), 0);
    ASSERT_EQ(Api().start(camera.get(), PictureRecorder::Callback, &recorder), 0);
    ASSERT_TRUE(WaitForCaptureEnd(3)) << log_.Joined();
    Api().close(camera.get());
    ASSERT_FALSE(recorder.Pictures().empty());
    ExpectScanOrder(recorder.Pictures());
}

TEST_F(FileCapture, StopEndsCaptureAndNoPictureFollows) {
    CameraContext camera;
    PictureRecorder recorder;
    ASSERT_EQ(Api().open(camera.get(), clip_.c_str(), 0, 0, 0, "{}"), 0);
    ASSERT_EQ(Api().start(camera.get(), PictureRecorder::Callback, &recorder), 0);
    EXPECT_EQ(Api().start(camera.get(), PictureRecorder::Callback, &recorder), 3);
    EXPECT_EQ(Api().open(camera.get(), clip_.c_str(), 0, 0, 0, "{}"), 3);
    ASSERT_TRUE(recorder.WaitForCount(1, 10s));
    Api().stop(camera.get());
    const std::size_t at_stop = recorder.Count();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(recorder.Count(), at_stop);
    ExpectScanOrder(recorder.Pictures());
}

TEST_F(FileCapture, DestroyWhileCapturingStopsTheThreadFirst) {
    PictureRecorder recorder;
    {
        CameraContext camera;
        ASSERT_EQ(Api().open(camera.get(), clip_.c_str(), 0, 0, 0, "{}"), 0);
        ASSERT_EQ(Api().start(camera.get(), PictureRecorder::Callback, &recorder), 0);
        ASSERT_TRUE(recorder.WaitForCount(1, 10s));
    }
    const std::size_t at_destroy = recorder.Count();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(recorder.Count(), at_destroy);
}

TEST_F(FileCapture, RunOfReadErrorsEndsTheThreadWithALogLine) {
    // Behind the "async:" protocol prefix an HTTP stream counts as a file, so
    // its failing reads are retried instead of reconnected.
    const std::string clip =
        MakeClip(SharedClipPath("capture_cut_short.ts"),
                 {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-frames:v", "250", "-c:v",
                  "libx264", "-preset", "veryfast", "-g", "25"});
    ASSERT_FALSE(HasFatalFailure());
    BrokenHttpServer server(clip, std::filesystem::file_size(clip) * 6 / 10);
    const std::string source = "async:" + server.Url("capture_cut_short.ts");

    CameraContext camera;
    PictureRecorder recorder;
    ASSERT_EQ(Api().open(camera.get(), source.c_str(), 0, 0, 0, "{}"), 0) << log_.Joined();
    ASSERT_EQ(Api().start(camera.get(), PictureRecorder::Callback, &recorder), 0);
    // 30 failed reads are retried 100 ms apart; the 31st ends the thread.
    EXPECT_TRUE(log_.WaitFor(
        "[cam_avstream] capture ended for " + source + " after 31 read errors in a row: ", 15s))
        << log_.Joined();
    EXPECT_EQ(Api().start(camera.get(), PictureRecorder::Callback, &recorder), 3);
    Api().close(camera.get());
    EXPECT_GT(recorder.Count(), 50u);
}

}  // namespace
}  // namespace tw::avstream_test
