// File scanning through the stream camera's scan_file: outputs, pictures,
// progress, cancellation, read errors and grey pictures in lent memory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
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

// The mask is checked as well as the return value because statx can succeed on a file system that
// records no birth time; it then leaves STATX_BTIME out of stx_mask. Both cases give 0, so the
// start_time check below expects a scan to report 0 there too.
std::int64_t BirthSeconds(const std::string& path) {
    struct statx info {};
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &info) != 0 ||
        (info.stx_mask & STATX_BTIME) == 0)
        return 0;
    return info.stx_btime.tv_sec;
}

// Everything one scan_file call reported.
struct ScanResult {
    // The numeric fields start at -1, which no test here expects from a successful scan. A field
    // still at -1 afterwards shows that scan_file did not write that output.
    int status = -1;
    std::string error;
    double fps = -1.0;
    std::int64_t frame_count = -1;
    std::int64_t start_time = -1;
    std::vector<float> progress;
    std::vector<Picture> pictures;
};

// Serves as the user pointer of both callbacks and owns the cancel flag whose address goes to
// scan_file, so it has to stay alive and in place until that call returns.
struct ScanRun {
    PictureRecorder recorder;
    std::vector<float> progress;
    volatile std::int32_t cancel = 0;
    // Sets the cancel flag once this many pictures have arrived (0: never).
    std::size_t cancel_after = 0;

    static void OnPicture(void* user, const std::uint8_t* data, std::int32_t stride,
                          std::int32_t width, std::int32_t height, std::int32_t format) {
        // The picture is recorded before the count is tested, so the current picture is included:
        // with cancel_after at 10 the flag goes up inside the callback of the tenth picture.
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

// Runs one scan on a camera of its own, so no error text or state carries over between calls. A
// preset_cancel of 1 raises the flag before scan_file is entered; cancel_after raises it from
// within the picture callback.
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
    // Copied into a string here because the camera is destroyed when this function returns.
    result.error = camera.LastError();
    result.progress = run.progress;
    result.pictures = run.recorder.Pictures();
    return result;
}

// Returns void because the ASSERT macros need it. A failed ASSERT leaves only this helper, and the
// calling test goes on.
void ExpectNonDecreasingFromZeroToOne(const std::vector<float>& progress) {
    // Guards front() and back() against an empty vector, and requires the opening and closing
    // reports to be two separate entries.
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.front(), 0.0f);
    EXPECT_EQ(progress.back(), 1.0f);
    for (std::size_t i = 1; i < progress.size(); ++i)
        EXPECT_LE(progress[i - 1], progress[i]) << "report " << i;
}

TEST(ScanFile, DeliversEveryPictureWithRateCountAndBirthTime) {
    const std::string clip = TestsrcMp4();
    // A fatal failure inside the clip helper returns only from that helper, so the test has to ask
    // for it and stop itself.
    ASSERT_FALSE(HasFatalFailure());
    const ScanResult result = Scan(clip);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.error, "");
    EXPECT_DOUBLE_EQ(result.fps, 25.0);
    EXPECT_EQ(result.frame_count, 100);
    // The expected value comes from the file system, not from anything stored in the clip.
    EXPECT_EQ(result.start_time, BirthSeconds(clip));
    ASSERT_EQ(result.pictures.size(), 100u);
    for (const Picture& picture : result.pictures) {
        EXPECT_EQ(picture.width, 320);
        EXPECT_EQ(picture.height, 240);
        // 960 is 320 pixels of 3 bytes each, with no padding at the end of a row.
        EXPECT_EQ(picture.stride, 960);
        EXPECT_EQ(picture.format, 0);
    }
    // Without this check, a scan that delivered the first picture a hundred times would pass the
    // size and count checks.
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
    // The steps follow from integer division: 1000 / 200 is 5, and 300 / 200 is 1. The transport
    // stream case has 100 pictures too, but its container gives no count to divide.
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
        // Each case has a clip name of its own, since the clips share a folder and must not be
        // taken for one another.
        const std::string clip = MakeClip(SharedClipPath(c.name), arguments);
        ASSERT_FALSE(HasFatalFailure());
        const ScanResult result = Scan(clip);
        ASSERT_EQ(result.status, 0) << c.name;
        EXPECT_EQ(result.pictures.size(), static_cast<std::size_t>(c.frames)) << c.name;
        ExpectNonDecreasingFromZeroToOne(result.progress);
        if (c.step == 0) {
            // An unknown count is reported as 0, not left at -1, and pictures still arrive in
            // full. With no total to divide by, only the two end reports remain.
            EXPECT_EQ(result.frame_count, 0) << c.name;
            EXPECT_EQ(result.progress, (std::vector<float>{0.0f, 1.0f})) << c.name;
            continue;
        }
        EXPECT_EQ(result.frame_count, c.frames) << c.name;
        // Between the first 0.0 and the last 1.0: count / frames at every
        // step-th picture that came out while reading (the pictures the
        // decoder held at the end come out uncounted).
        for (std::size_t i = 1; i + 1 < result.progress.size(); ++i) {
            // Report 0 is the opening 0.0, so report i stands for i steps: in the 1000 frame clip,
            // report 3 means 15 pictures and a fraction of 0.015.
            const int count = static_cast<int>(i) * c.step;
            EXPECT_FLOAT_EQ(result.progress[i],
                            static_cast<float>(count) / static_cast<float>(c.frames))
                << c.name << " report " << i;
        }
        // Leaves out the opening and closing reports. The allowance of 20 is for pictures that
        // come out of the decoder only after reading has ended: the 1000 frame clip may give 180
        // to 200 reports, the 300 frame clip 280 to 300.
        const std::size_t reports_while_reading = result.progress.size() - 2;
        EXPECT_LE(reports_while_reading, static_cast<std::size_t>(c.frames / c.step)) << c.name;
        EXPECT_GE(reports_while_reading, static_cast<std::size_t>(c.frames / c.step) - 20)
            << c.name;
    }
}

// A host that lends grey pictures memory with rows `padding` bytes longer
// than the picture's, or nothing at all, and keeps count: what it lent,
// what the frame callback received in lent memory, what came back.
class CountingLender {
  public:
    // kRowsTooShort still allocates memory and counts it as lent, so a plug-in that turns the
    // memory down has to give it back for the sums to balance.
    enum class Lends { kMemory, kNothing, kRowsTooShort };

    explicit CountingLender(Lends lends) : lends_(lends) {}
    // Frees what was neither handed over nor given back, so a failed balance check does not also
    // leak memory.
    ~CountingLender() {
        for (std::uint8_t* memory : outstanding_) std::free(memory);
    }

    // The record carries the lender's own address as its user pointer, so the lender must outlive
    // any use of the record. The test declares the lender before the camera, which makes the
    // camera go first.
    CamPictureLender record() { return {this, &CountingLender::Lend, &CountingLender::GiveBack}; }

    static std::uint8_t* Lend(void* user, std::int32_t width, std::int32_t height,
                              std::int32_t* out_stride) {
        auto& lender = *static_cast<CountingLender*>(user);
        if (lender.lends_ == Lends::kNothing) return nullptr;
        // For a picture 320 wide this gives rows of 352 bytes, or of 319 in the short case. The
        // padding makes the stride differ from the width, so code that ignored the stride would
        // put rows in the wrong place and fail the comparison.
        const std::int32_t stride = lender.lends_ == Lends::kRowsTooShort ? width - 1 : width + 32;
        auto* memory = static_cast<std::uint8_t*>(
            std::malloc(static_cast<std::size_t>(stride) * static_cast<std::size_t>(height)));
        *out_stride = stride;
        const std::lock_guard lock(lender.mutex_);
        ++lender.lent;
        lender.outstanding_.push_back(memory);
        return memory;
    }

    static void GiveBack(void* user, std::uint8_t* data) {
        auto& lender = *static_cast<CountingLender*>(user);
        // A pointer that is not outstanding, whether foreign or already returned, is neither
        // counted nor freed. This prevents a double free.
        if (!lender.Forget(data)) return;
        ++lender.given_back;
        std::free(data);
    }

    // The frame callback: a picture in lent memory is the host's from now
    // on; its rows are kept, packed, to compare with a scan without lending.
    static void OnPicture(void* user, const std::uint8_t* data, std::int32_t stride,
                          std::int32_t width, std::int32_t height, std::int32_t format) {
        auto& lender = *static_cast<CountingLender*>(user);
        // Bytes of picture data in one row, without padding: 320 for a grey picture 320 wide, 960
        // for one with three bytes per pixel.
        const int row = width * (format == FRAME_PIXEL_FORMAT_GRAY8 ? 1 : 3);
        std::vector<std::uint8_t>& packed = lender.pictures.emplace_back();
        for (int y = 0; y < height; ++y) {
            // The cast makes the offset a pointer-sized product instead of a 32-bit one. Stepping
            // by stride but copying only row bytes drops the padding, so pictures from memory with
            // different strides can be compared directly.
            const std::uint8_t* start = data + static_cast<std::ptrdiff_t>(y) * stride;
            packed.insert(packed.end(), start, start + row);
        }
        // Has to come after the rows are copied, because the memory is freed here. Forget matches
        // by address, so data must be the very pointer Lend returned; other memory is left alone,
        // as it does not belong to the host.
        if (lender.Forget(data)) {
            ++lender.handed_over;
            std::free(const_cast<std::uint8_t*>(data));
        }
        // The current picture is already in the list, so a cancel_after of 10 takes effect during
        // the tenth callback.
        if (lender.cancel_after != 0 && lender.pictures.size() >= lender.cancel_after)
            __atomic_store_n(&lender.cancel, 1, __ATOMIC_RELAXED);
    }

    int lent = 0;
    int handed_over = 0;
    int given_back = 0;
    std::vector<std::vector<std::uint8_t>> pictures;
    volatile std::int32_t cancel = 0;
    std::size_t cancel_after = 0;  // 0: never

  private:
    // Decides who owns a lent block. Searching and erasing happen under one lock, so for each loan
    // just one caller gets true, and that caller frees the memory.
    bool Forget(const std::uint8_t* data) {
        const std::lock_guard lock(mutex_);
        const auto it = std::find(outstanding_.begin(), outstanding_.end(), data);
        if (it == outstanding_.end()) return false;
        outstanding_.erase(it);
        return true;
    }

    Lends lends_;
    std::mutex mutex_;
    std::vector<std::uint8_t*> outstanding_;
};

// One host behaviour and its expected result. pictures_in_lent_memory asks for at least one
// picture handed over in lent memory; when false, there must be none.
struct LendingCase {
    const char* name;
    bool grey_clip;
    CountingLender::Lends lends;
    bool lending_ended;  // lend_pictures(NULL) before the scan
    std::size_t cancel_after;
    bool pictures_in_lent_memory;
};

TEST(ScanFile, GreyPicturesComeInLentMemoryWhereTheHostLendsItAndNothingLentIsLost) {
    // The filter drops the colour and then converts back to yuv420p, so the clip is stored in a
    // pixel format that colour clips use too. The format alone does not mark it as grey.
    const std::string grey =
        MakeClip(SharedClipPath("lent_grey.mp4"),
                 {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-frames:v", "40", "-vf",
                  "format=gray,format=yuv420p", "-c:v", "libx264", "-pix_fmt", "yuv420p"});
    const std::string colour = TestsrcMp4();
    ASSERT_FALSE(HasFatalFailure());
    using Lends = CountingLender::Lends;
    const LendingCase cases[] = {
        {"grey pictures in lent memory", true, Lends::kMemory, false, 0, true},
        {"a host with nothing to lend", true, Lends::kNothing, false, 0, false},
        {"lent rows too short for a picture", true, Lends::kRowsTooShort, false, 0, false},
        {"colour pictures are never lent for", false, Lends::kMemory, false, 0, false},
        {"lending ended before the scan", true, Lends::kMemory, true, 0, false},
        {"a cancel in mid-scan", true, Lends::kMemory, false, 10, true},
    };
    for (const LendingCase& c : cases) {
        const std::string& clip = c.grey_clip ? grey : colour;
        // Only records the reference pictures: its record is not passed to lend_pictures, so this
        // scan runs without lending.
        CountingLender plain(Lends::kNothing);
        CountingLender lender(c.lends);
        lender.cancel_after = c.cancel_after;
        double fps = 0.0;
        std::int64_t frames = 0;
        std::int64_t start = 0;
        {
            // The reference scan has a camera of its own, gone before the lending scan begins, so
            // nothing set on one can affect the other.
            CameraContext camera;
            ASSERT_EQ(Api().scan_file(camera.get(), clip.c_str(), CountingLender::OnPicture, &plain,
                                      nullptr, nullptr, nullptr, &fps, &frames, &start),
                      0)
                << c.name;
        }
        CameraContext camera;
        const CamPictureLender record = lender.record();
        Api().lend_pictures(camera.get(), &record);
        // Passing null withdraws the lender just installed. The scan must then behave as if there
        // had been none, with nothing handed over.
        if (c.lending_ended) Api().lend_pictures(camera.get(), nullptr);
        const int status =
            Api().scan_file(camera.get(), clip.c_str(), CountingLender::OnPicture, &lender, nullptr,
                            nullptr, &lender.cancel, &fps, &frames, &start);

        EXPECT_EQ(status, c.cancel_after != 0 ? 5 : 0) << c.name;
        // In the cancelled case this also covers memory that was lent but whose picture did not
        // reach the callback: it has to come back through GiveBack.
        EXPECT_EQ(lender.lent, lender.handed_over + lender.given_back)
            << c.name << ": everything lent came back or went to the host";
        EXPECT_EQ(lender.handed_over > 0, c.pictures_in_lent_memory) << c.name;
        // An uncancelled grey scan must use lent memory for each picture, not just for some. After
        // a cancel, only the looser check above applies.
        if (c.pictures_in_lent_memory && c.cancel_after == 0) {
            EXPECT_EQ(lender.handed_over, static_cast<int>(lender.pictures.size())) << c.name;
        }
        // Fatal on purpose: the loop below indexes plain.pictures with the lender's positions and
        // would run past its end otherwise. A cancelled scan is compared with the first pictures
        // of the full one.
        ASSERT_LE(lender.pictures.size(), plain.pictures.size()) << c.name;
        if (c.cancel_after == 0) {
            EXPECT_EQ(lender.pictures.size(), plain.pictures.size()) << c.name;
        }
        for (std::size_t i = 0; i < lender.pictures.size(); ++i)
            EXPECT_EQ(lender.pictures[i], plain.pictures[i]) << c.name << ", picture " << i;
    }
}

TEST(ScanFile, CancelBeforeTheCallOpensNothing) {
    // The path does not exist: a scan that opened it would fail with 4.
    const ScanResult result = Scan("/nonexistent/clip.mp4", 1);
    EXPECT_EQ(result.status, 5);
    EXPECT_EQ(result.error, "file scan cancelled");
    EXPECT_TRUE(result.pictures.empty());
    EXPECT_TRUE(result.progress.empty());
    // Still the initial value from ScanResult, as the cancel is seen before anything is written.
    EXPECT_EQ(result.fps, -1.0) << "outputs untouched";
}

TEST(ScanFile, CancelDuringTheScanStopsAtTheNextPacketAndStillEndsProgress) {
    const std::string clip = TestsrcMp4();
    ASSERT_FALSE(HasFatalFailure());
    // The flag starts at 0 and is raised from inside the tenth picture's callback, so at least ten
    // pictures have arrived when the scan notices it.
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
    // The reasons are FFmpeg's message for unrecognised data and the system's text for a missing
    // file; the scan puts its own prefix in front.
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
        // Even the opening 0.0 is absent: progress begins only once the file has been opened.
        EXPECT_TRUE(result.progress.empty()) << path;
    }
}

TEST(ScanFile, NullArgumentsAndOutputs) {
    const std::string clip = TestsrcMp4();
    ASSERT_FALSE(HasFatalFailure());
    CameraContext camera;
    PictureRecorder recorder;
    // Path, picture callback and camera are each left out in turn, and each omission gives status
    // 1. The remaining arguments are null throughout and do not count as errors.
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
    // With no camera to hold the message, it is read back by asking for the last error of a null
    // camera.
    EXPECT_STREQ(Api().get_last_error(nullptr), "invalid scan_file arguments");
    EXPECT_EQ(Api().scan_file(camera.get(), clip.c_str(), PictureRecorder::Callback, &recorder,
                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              0);
    // The same camera failed twice above, so the empty text shows that a successful scan clears
    // the earlier message.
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
    // The multiplication comes first; 6 / 10 on its own would be 0 in integer arithmetic.
    BrokenHttpServer server(clip, std::filesystem::file_size(clip) * 6 / 10);
    const std::string url = server.Url("cut_short.ts");

    LogLines log;
    Api().set_log(LogLines::Callback, &log);
    const ScanResult result = Scan(url);
    // Detached before log goes out of scope, since the plug-in was given its address.
    Api().set_log(nullptr, nullptr);
    EXPECT_EQ(result.status, 4);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix.
    // The reason after it is not fixed; the next check only requires that there is one.
    EXPECT_EQ(result.error.rfind("failed to scan video file: ", 0), 0u) << result.error;
    EXPECT_GT(result.error.size(), std::string("failed to scan video file: ").size());
    // Bytes do not map evenly to pictures, so the bounds are wide: 60% of 250 would be about 150,
    // well inside 50 to 250.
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
        // The cut files still state their full 100 frames, and that stated number is reported even
        // when fewer pictures can be delivered.
        EXPECT_EQ(result.frame_count, 100);
        // A cut that can still yield all 100 pictures has lost nothing the scan needs, so it must
        // succeed.
        if (c.most_pictures == 100) {
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(result.pictures.size(), 100u);
            continue;
        }
        EXPECT_EQ(result.status, 4);
        EXPECT_EQ(result.error.rfind("failed to scan video file: the file ends ", 0), 0u)
            << result.error;
        EXPECT_NE(result.error.find(" of its 100"), std::string::npos) << result.error;
        // Only an upper bound: the cut limits how many pictures the file can hold, and fewer may
        // come out.
        EXPECT_LE(result.pictures.size(), static_cast<std::size_t>(c.most_pictures));
    }
}

TEST(ScanFile, APathThatIsNoRegularFileIsNotOpened) {
    TempFolder folder;
    const std::string fifo = folder.File("camera.mp4");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);  // no writer: opening it would block
    // A pipe, a folder and a device that supplies bytes without end. They share one error text, so
    // the kind of file is what is refused, not its contents.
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
