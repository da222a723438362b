// File scanning through the stream camera's scan_file: outputs, pictures,
// progress, cancellation and read errors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "log_capture.h"
#include "media_fixtures.h"
#include "plugin_harness.h"
#include "standard_clips.h"

namespace tw::avstream_test {
namespace {

const CamPluginApiV1& Api() {
    return CameraApi();
}

std::int64_t BirthSeconds(const std::string& path) {
    struct statx info {};
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &info) != 0 ||
        (info.stx_mask & STATX_BTIME) == 0)
        return 0;
    return info.stx_btime.tv_sec;
}

// Everything one scan_file call reported.
struct ScanResult {
    int status = -1;
    std::string error;
    double fps = -1.0;
    std::int64_t frame_count = -1;
    std::int64_t start_time = -1;
    std::vector<float> progress;
    std::vector<Picture> pictures;
};

struct ScanRun {
    PictureRecorder recorder;
    std::vector<float> progress;
    volatile std::int32_t cancel = 0;
    // Sets the cancel flag once this many pictures have arrived (0: never).
    std::size_t cancel_after = 0;

    static void OnPicture(void* user, const std::uint8_t* data, std::int32_t stride,
                          std::int32_t width, std::int32_t height, std::int32_t format) {
        auto* run = static_cast<ScanRun*>(user);
        PictureRecorder::Callback(&run->recorder, data, stride, width, height, format);
        // The plug-in's decoding thread reads the flag meanwhile.
        if (run->cancel_after != 0 && run->recorder.Count() >= run->cancel_after)
            __atomic_store_n(&run->cancel, 1, __ATOMIC_RELAXED);
    }
    static void OnProgress(void* user, float fraction) {
        static_cast<ScanRun*>(user)->progress.push_back(fraction);
    }
};

ScanResult Scan(const std::string& path, std::int32_t preset_cancel = 0,
                std::size_t cancel_after = 0) {
    CameraContext camera;
    ScanRun run;
    run.cancel = preset_cancel;
    run.cancel_after = cancel_after;
    ScanResult result;
    result.status =
        Api().scan_file(camera.get(), path.c_str(), ScanRun::OnPicture, &run, ScanRun::OnProgress,
                        &run, &run.cancel, &result.fps, &result.frame_count, &result.start_time);
    result.error = camera.LastError();
    result.progress = run.progress;
    result.pictures = run.recorder.Pictures();
    return result;
}

void ExpectNonDecreasingFromZeroToOne(const std::vector<float>& progress) {
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.front(), 0.0f);
    EXPECT_EQ(progress.back(), 1.0f);
    for (std::size_t i = 1; i < progress.size(); ++i)
        EXPECT_LE(progress[i - 1], progress[i]) << "report " << i;
}

TEST(ScanFile, DeliversEveryPictureWithRateCountAndBirthTime) {
    const std::string clip = TestsrcMp4();
    ASSERT_FALSE(HasFatalFailure());
    const ScanResult result = Scan(clip);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.error, "");
    EXPECT_DOUBLE_EQ(result.fps, 25.0);
    EXPECT_EQ(result.frame_count, 100);
    EXPECT_EQ(result.start_time, BirthSeconds(clip));
    ASSERT_EQ(result.pictures.size(), 100u);
    for (const Picture& picture : result.pictures) {
        EXPECT_EQ(picture.width, 320);
        EXPECT_EQ(picture.height, 240);
        EXPECT_EQ(picture.stride, 960);
        EXPECT_EQ(picture.format, 0);
    }
    EXPECT_NE(result.pictures[0].bytes, result.pictures[1].bytes)
        << "testsrc moves from picture to picture";
    ExpectNonDecreasingFromZeroToOne(result.progress);
}

// Progress is reported every (frame count / 200) pictures, at least every
// picture, and only when the container states a frame count.
struct ProgressCase {
    const char* name;
    int frames;
    const char* container_arguments;
    int step;  // 0: the container states no count
};

TEST(ScanFile, ProgressStepFollowsTheStatedFrameCount) {
    const ProgressCase cases[] = {
        {"progress_1000.mp4", 1000, "", 5},
        {"progress_300.mp4", 300, "", 1},
        {"progress_nocount.ts", 100, "mpegts", 0},
    };
    for (const ProgressCase& c : cases) {
        std::vector<std::string> arguments = {"-f",        "lavfi",
                                              "-i",        "testsrc=size=64x48:rate=25",
                                              "-frames:v", std::to_string(c.frames),
                                              "-c:v",      "libx264",
                                              "-preset",   "ultrafast"};
        if (std::string(c.container_arguments) != "")
            arguments.insert(arguments.end(), {"-f", c.container_arguments});
        const std::string clip = MakeClip(SharedClipPath(c.name), arguments);
        ASSERT_FALSE(HasFatalFailure());
        const ScanResult result = Scan(clip);
        ASSERT_EQ(result.status, 0) << c.name;
        EXPECT_EQ(result.pictures.size(), static_cast<std::size_t>(c.frames)) << c.name;
        ExpectNonDecreasingFromZeroToOne(result.progress);
        if (c.step == 0) {
            EXPECT_EQ(result.frame_count, 0) << c.name;
            EXPECT_EQ(result.progress, (std::vector<float>{0.0f, 1.0f})) << c.name;
            continue;
        }
        EXPECT_EQ(result.frame_count, c.frames) << c.name;
        // Between the first 0.0 and the last 1.0: count / frames at every
        // step-th picture that came out while reading (the pictures the
        // decoder held at the end come out uncounted).
        for (std::size_t i = 1; i + 1 < result.progress.size(); ++i) {
            const int count = static_cast<int>(i) * c.step;
            EXPECT_FLOAT_EQ(result.progress[i],
                            static_cast<float>(count) / static_cast<float>(c.frames))
                << c.name << " report " << i;
        }
        const std::size_t reports_while_reading = result.progress.size() - 2;
        EXPECT_LE(reports_while_reading, static_cast<std::size_t>(c.frames / c.step)) << c.name;
        EXPECT_GE(reports_while_reading, static_cast<std::size_t>(c.frames / c.step) - 20)
            << c.name;
    }
}

TEST(ScanFile, CancelBeforeTheCallOpensNothing) {
    // The path does not exist: a scan that opened it would fail with 4.
    const ScanResult result = Scan("/nonexistent/clip.mp4", 1);
    EXPECT_EQ(result.status, 5);
    EXPECT_EQ(result.error, "file scan cancelled");
    EXPECT_TRUE(result.pictures.empty());
    EXPECT_TRUE(result.progress.empty());
    EXPECT_EQ(result.fps, -1.0) << "outputs untouched";
}

TEST(ScanFile, CancelDuringTheScanStopsAtTheNextPacketAndStillEndsProgress) {
    const std::string clip = TestsrcMp4();
    ASSERT_FALSE(HasFatalFailure());
    const ScanResult result = Scan(clip, 0, 10);
    EXPECT_EQ(result.status, 5);
    EXPECT_EQ(result.error, "file scan cancelled");
    EXPECT_GE(result.pictures.size(), 10u);
    EXPECT_LE(result.pictures.size(), 11u) << "at most the pictures of the packet in hand";
    ExpectNonDecreasingFromZeroToOne(result.progress);
}

TEST(ScanFile, UnopenableFileFailsWithOutputsUntouched) {
    TempFolder folder;
    const std::string not_video = folder.File("notes.mp4");
    FILE* file = std::fopen(not_video.c_str(), "w");
    std::fputs("this is not a video file\n", file);
    std::fclose(file);
    const std::pair<std::string, std::string> cases[] = {
        {not_video, "Invalid data found when processing input"},
        {folder.File("missing.mp4"), "No such file or directory"},
    };
    for (const auto& [path, reason] : cases) {
        const ScanResult result = Scan(path);
        EXPECT_EQ(result.status, 4) << path;
        EXPECT_EQ(result.error, "failed to scan video file: " + reason) << path;
        EXPECT_EQ(result.fps, -1.0) << path;
        EXPECT_EQ(result.frame_count, -1) << path;
        EXPECT_EQ(result.start_time, -1) << path;
        EXPECT_TRUE(result.progress.empty()) << path;
    }
}

TEST(ScanFile, NullArgumentsAndOutputs) {
    const std::string clip = TestsrcMp4();
    ASSERT_FALSE(HasFatalFailure());
    CameraContext camera;
    PictureRecorder recorder;
    EXPECT_EQ(Api().scan_file(camera.get(), nullptr, PictureRecorder::Callback, &recorder, nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr),
              1);
    EXPECT_STREQ(camera.LastError(), "invalid scan_file arguments");
    EXPECT_EQ(Api().scan_file(camera.get(), clip.c_str(), nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr),
              1);
    EXPECT_EQ(Api().scan_file(nullptr, clip.c_str(), PictureRecorder::Callback, &recorder, nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr),
              1);
    EXPECT_STREQ(Api().get_last_error(nullptr), "invalid scan_file arguments");
    EXPECT_EQ(Api().scan_file(camera.get(), clip.c_str(), PictureRecorder::Callback, &recorder,
                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              0);
    EXPECT_STREQ(camera.LastError(), "");
    EXPECT_EQ(recorder.Count(), 100u);
}

TEST(ScanFile, ReadErrorInMidFileIsAFailureAfterThePicturesBeforeIt) {
    // The server announces the whole clip but hangs up after 60% of it.
    const std::string clip =
        MakeClip(SharedClipPath("cut_short.ts"),
                 {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-frames:v", "250", "-c:v",
                  "libx264", "-preset", "veryfast", "-g", "25"});
    ASSERT_FALSE(HasFatalFailure());
    BrokenHttpServer server(clip, std::filesystem::file_size(clip) * 6 / 10);
    const std::string url = server.Url("cut_short.ts");

    LogLines log;
    Api().set_log(LogLines::Callback, &log);
    const ScanResult result = Scan(url);
    Api().set_log(nullptr, nullptr);
    EXPECT_EQ(result.status, 4);
    EXPECT_EQ(result.error.rfind("failed to scan video file: ", 0), 0u) << result.error;
    EXPECT_GT(result.error.size(), std::string("failed to scan video file: ").size());
    EXPECT_GT(result.pictures.size(), 50u) << "the pictures before the error arrived";
    EXPECT_LT(result.pictures.size(), 250u);
    EXPECT_TRUE(log.Contains("[cam_avstream] read failed for " + url + " after ")) << log.Joined();
    ExpectNonDecreasingFromZeroToOne(result.progress);
}

TEST(ScanFile, AFileCutShortOfItsStatedFramesIsAFailureAfterThePicturesItHolds) {
    TempFolder folder;
    for (const ClipCut& c : IndexFirstMp4Cuts(folder)) {
        SCOPED_TRACE(c.name);
        const ScanResult result = Scan(c.path);
        ExpectNonDecreasingFromZeroToOne(result.progress);
        EXPECT_EQ(result.frame_count, 100);
        if (c.most_pictures == 100) {
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(result.pictures.size(), 100u);
            continue;
        }
        EXPECT_EQ(result.status, 4);
        EXPECT_EQ(result.error.rfind("failed to scan video file: the file ends ", 0), 0u)
            << result.error;
        EXPECT_NE(result.error.find(" of its 100"), std::string::npos) << result.error;
        EXPECT_LE(result.pictures.size(), static_cast<std::size_t>(c.most_pictures));
    }
}

TEST(ScanFile, APathThatIsNoRegularFileIsNotOpened) {
    TempFolder folder;
    const std::string fifo = folder.File("camera.mp4");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);  // no writer: opening it would block
    for (const std::string& path : {fifo, folder.Path().string(), std::string("/dev/zero")}) {
        const ScanResult result = Scan(path);
        EXPECT_EQ(result.status, 4) << path;
        EXPECT_EQ(result.error, "failed to scan video file: not a regular file") << path;
        EXPECT_TRUE(result.pictures.empty()) << path;
        EXPECT_EQ(result.frame_count, -1) << path;
    }
}

}  // namespace
}  // namespace tw::avstream_test
