// The video-reader plug-in: descriptor and table, opening errors, pictures
// with their presentation times, end of stream and colour range.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "media_fixtures.h"
#include "plugin_harness.h"
#include "standard_clips.h"

namespace tw::avstream_test {
namespace {

const VReaderPluginApiV1& Api() {
    return ReaderApi();
}

TEST(ReaderPlugin, DescribesItselfAndServesTheWholeTable) {
    Api();  // loads the plug-ins
    void* library = dlopen(TW_PLUGIN_DIR "/vreader_avstream.so", RTLD_LAZY | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr) << "the host loaded the plug-in";
    const auto plugin_info = reinterpret_cast<const char* (*)()>(dlsym(library, "plugin_info"));
    const auto getter =
        reinterpret_cast<VReaderPluginGetApiV1Fn>(dlsym(library, "vreader_plugin_get_api_v1"));
    ASSERT_NE(plugin_info, nullptr);
    ASSERT_NE(getter, nullptr);
    EXPECT_STREQ(
        plugin_info(),
        R"({"category":"video_reader","type":"LIBAV","name":"libav Video Reader","plugin_version":"1.0.0","api_major":1,"api_minor":2,"min_host_minor":0})");

    VReaderPluginApiV1 table{};
    table.struct_size = 7;
    EXPECT_EQ(getter(2, &table), 1);
    EXPECT_STREQ(Api().get_last_error(nullptr), "invalid libav reader API output table");
    table.struct_size = sizeof table;
    ASSERT_EQ(getter(2, &table), 0);
    EXPECT_STREQ(Api().get_last_error(nullptr), "");
    EXPECT_EQ(table.struct_size, 96u);
    EXPECT_EQ(table.api_minor, 2u);
    EXPECT_NE(table.read_frame, nullptr);
    EXPECT_NE(table.fps, nullptr);
    EXPECT_EQ(table.describe_options, nullptr);
}

TEST(ReaderPlugin, ReadsEveryPictureWithItsTimeThenEndOfStream) {
    const std::string clip = TestsrcWithoutBFramesMp4();
    ASSERT_FALSE(HasFatalFailure());
    ReaderContext reader;
    ASSERT_EQ(Api().open(reader.get(), clip.c_str(), "{}"), 0) << reader.LastError();
    EXPECT_EQ(Api().width(reader.get()), 320);
    EXPECT_EQ(Api().height(reader.get()), 240);
    EXPECT_DOUBLE_EQ(Api().fps(reader.get()), 25.0);

    VReaderFrame frame;
    const std::uint8_t* buffer = nullptr;
    std::vector<std::uint8_t> first_picture;
    for (int k = 0; k < 100; ++k) {
        ASSERT_EQ(Api().read_frame(reader.get(), &frame), 0)
            << "picture " << k << ": " << reader.LastError();
        EXPECT_NEAR(frame.pts, k * 0.04, 0.001) << "picture " << k;
        EXPECT_EQ(frame.width, 320);
        EXPECT_EQ(frame.height, 240);
        EXPECT_EQ(frame.stride, 960);
        EXPECT_EQ(frame.pixel_format, 0);
        ASSERT_NE(frame.data, nullptr);
        if (k == 0) {
            buffer = frame.data;
            first_picture.assign(frame.data, frame.data + 960 * 240);
        } else {
            EXPECT_EQ(frame.data, buffer) << "the picture buffer is reused";
        }
    }
    EXPECT_FALSE(std::equal(first_picture.begin(), first_picture.end(), frame.data))
        << "pictures differ";
    for (int again = 0; again < 3; ++again) {
        EXPECT_EQ(Api().read_frame(reader.get(), &frame), 7);
        EXPECT_EQ(frame.data, nullptr) << "the record is zeroed";
        EXPECT_STREQ(reader.LastError(), "");
    }

    Api().close(reader.get());
    EXPECT_EQ(Api().width(reader.get()), 0);
    EXPECT_EQ(Api().height(reader.get()), 0);
    EXPECT_DOUBLE_EQ(Api().fps(reader.get()), 25.0);
    EXPECT_EQ(Api().read_frame(reader.get(), &frame), 1);
    EXPECT_STREQ(reader.LastError(), "reader is not open");

    // A closed reader opens again from the start.
    ASSERT_EQ(Api().open(reader.get(), clip.c_str(), "{}"), 0);
    ASSERT_EQ(Api().read_frame(reader.get(), &frame), 0);
    EXPECT_NEAR(frame.pts, 0.0, 0.001);
    EXPECT_TRUE(std::equal(first_picture.begin(), first_picture.end(), frame.data));
}

struct OpenCase {
    const char* name;
    std::string path;
    int status;
    const char* error_prefix;
};

TEST(ReaderPlugin, OpeningErrorsCarryStatusAndFfmpegText) {
    TempFolder folder;
    const std::string not_video = folder.File("notes.txt");
    FILE* file = std::fopen(not_video.c_str(), "w");
    std::fputs("this is not a video file\n", file);
    std::fclose(file);
    const std::string audio_only =
        MakeClip(folder.File("tone.wav"), {"-f", "lavfi", "-i", "sine=duration=0.2"});
    ASSERT_FALSE(HasFatalFailure());
    const std::string fifo = folder.File("fifo.mp4");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);  // no writer: opening it would block

    const OpenCase cases[] = {
        {"empty path", "", 1, "invalid video path"},
        {"missing file", folder.File("missing.mp4"), 4,
         "avformat_open_input failed: No such file or directory"},
        {"unreadable data", not_video, 4, "avformat_open_input failed: "},
        {"no video stream", audio_only, 2, "no supported video stream found"},
        {"FIFO without a writer", fifo, 4, "avformat_open_input failed: not a regular file"},
        {"folder", folder.PathString(), 4, "avformat_open_input failed: not a regular file"},
        {"endless device", "/dev/zero", 4, "avformat_open_input failed: not a regular file"},
    };
    for (const OpenCase& c : cases) {
        ReaderContext reader;
        EXPECT_EQ(Api().open(reader.get(), c.path.c_str(), "{}"), c.status) << c.name;
        const std::string error = reader.LastError();
        EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << c.name << ": " << error;
        EXPECT_EQ(Api().width(reader.get()), 0) << c.name;
        EXPECT_DOUBLE_EQ(Api().fps(reader.get()), 25.0) << c.name;
        VReaderFrame frame;
        EXPECT_EQ(Api().read_frame(reader.get(), &frame), 1)
            << c.name << ": a failed open leaves it closed";
    }
    ReaderContext reader;
    EXPECT_EQ(Api().open(reader.get(), nullptr, "{}"), 1);
    EXPECT_STREQ(reader.LastError(), "invalid video path");
    EXPECT_EQ(Api().open(nullptr, not_video.c_str(), "{}"), 1);
}

TEST(ReaderPlugin, NullArgumentsAndCreation) {
    EXPECT_EQ(Api().create(nullptr), 1);
    EXPECT_STREQ(Api().get_last_error(nullptr), "create output is null");
    ReaderContext reader;
    EXPECT_STREQ(Api().get_last_error(nullptr), "") << "create empties the creation error";
    EXPECT_EQ(Api().read_frame(reader.get(), nullptr), 1);
    EXPECT_STREQ(reader.LastError(), "invalid reader read_frame arguments");
    VReaderFrame frame;
    std::memset(&frame, 0xAB, sizeof frame);
    EXPECT_EQ(Api().read_frame(nullptr, &frame), 1);
    EXPECT_EQ(frame.data, nullptr) << "zeroed even without a context";
    EXPECT_EQ(Api().width(nullptr), 0);
    EXPECT_EQ(Api().height(nullptr), 0);
    EXPECT_EQ(Api().fps(nullptr), 0.0);
    Api().close(nullptr);
    Api().destroy(nullptr);
}

TEST(ReaderPlugin, FullRangeMjpegGivesBlackAndWhite) {
    struct ColourCase {
        const char* colour;
        int expected;
    };
    const ColourCase cases[] = {{"white", 255}, {"black", 0}, {"0x404040", 64}};
    for (const ColourCase& c : cases) {
        const std::string clip = MjpegColourClip(c.colour);
        ASSERT_FALSE(HasFatalFailure());
        ReaderContext reader;
        ASSERT_EQ(Api().open(reader.get(), clip.c_str(), "{}"), 0) << c.colour;
        VReaderFrame frame;
        int pictures = 0;
        while (Api().read_frame(reader.get(), &frame) == 0) {
            ++pictures;
            for (int channel = 0; channel < 3; ++channel) {
                EXPECT_NEAR(frame.data[24 * frame.stride + 32 * 3 + channel], c.expected, 1)
                    << c.colour;
            }
        }
        EXPECT_EQ(pictures, 5) << c.colour;
    }
}

TEST(ReaderPlugin, PictureSizeChangeFollowsIntoWidthHeightAndStride) {
    TempFolder folder;
    // Two parts of different sizes joined into one MPEG-TS stream.
    const std::string small =
        MakeClip(folder.File("small.ts"), {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25",
                                           "-frames:v", "5", "-c:v", "mpeg2video"});
    const std::string large =
        MakeClip(folder.File("large.ts"), {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
                                           "-frames:v", "5", "-c:v", "mpeg2video"});
    ASSERT_FALSE(HasFatalFailure());
    const std::string joined = folder.File("joined.ts");
    {
        FILE* out = std::fopen(joined.c_str(), "wb");
        for (const std::string& part : {small, large}) {
            FILE* in = std::fopen(part.c_str(), "rb");
            char block[4096];
            std::size_t got;
            while ((got = std::fread(block, 1, sizeof block, in)) > 0)
                std::fwrite(block, 1, got, out);
            std::fclose(in);
        }
        std::fclose(out);
    }
    ReaderContext reader;
    ASSERT_EQ(Api().open(reader.get(), joined.c_str(), "{}"), 0) << reader.LastError();
    VReaderFrame frame;
    std::vector<int> widths;
    while (Api().read_frame(reader.get(), &frame) == 0) {
        widths.push_back(frame.width);
        EXPECT_EQ(frame.stride, frame.width * 3);
        EXPECT_EQ(Api().width(reader.get()), frame.width);
        EXPECT_EQ(Api().height(reader.get()), frame.height);
    }
    ASSERT_FALSE(widths.empty());
    EXPECT_EQ(widths.front(), 160);
    EXPECT_EQ(widths.back(), 320);
}

TEST(ReaderPlugin, AFileCutShortOfItsStatedFramesIsAFailedReadAfterThePicturesItHolds) {
    TempFolder folder;
    for (const ClipCut& c : IndexFirstMp4Cuts(folder)) {
        SCOPED_TRACE(c.name);
        ReaderContext reader;
        ASSERT_EQ(Api().open(reader.get(), c.path.c_str(), "{}"), 0) << reader.LastError();
        // A failed read leaves the reader open for the next picture; read on
        // to the end of the stream and keep the last failure.
        VReaderFrame frame;
        int pictures = 0;
        std::string last_failure;
        std::int32_t status = 0;
        for (int call = 0; call < 300 && (status = Api().read_frame(reader.get(), &frame)) != 7;
             ++call) {
            if (status == 0) {
                ++pictures;
            } else {
                EXPECT_EQ(status, 4) << reader.LastError();
                last_failure = reader.LastError();
            }
        }
        ASSERT_EQ(status, 7);
        EXPECT_STREQ(reader.LastError(), "");
        if (c.most_pictures == 100) {
            EXPECT_EQ(pictures, 100);
            EXPECT_EQ(last_failure, "");
            continue;
        }
        EXPECT_EQ(last_failure.rfind("av_read_frame failed: the file ends ", 0), 0u)
            << last_failure;
        EXPECT_NE(last_failure.find(" of its 100"), std::string::npos) << last_failure;
        EXPECT_LE(pictures, c.most_pictures);
        EXPECT_EQ(Api().read_frame(reader.get(), &frame), 7) << "the failure is told once";
    }
}

TEST(ReaderPlugin, AStalledServerEndsTheReadAtItsDeadline) {
    const std::string clip =
        MakeClip(SharedClipPath("reader_stalling.ts"),
                 {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-frames:v", "250", "-c:v",
                  "libx264", "-preset", "veryfast", "-g", "25"});
    ASSERT_FALSE(HasFatalFailure());
    // Sends 60% of the clip, then keeps the connection open and silent.
    BrokenHttpServer server(clip, std::filesystem::file_size(clip) * 6 / 10,
                            BrokenHttpServer::Ending::kStall);
    ReaderContext reader;
    ASSERT_EQ(Api().open(reader.get(), server.Url("reader_stalling.ts").c_str(), "{}"), 0)
        << reader.LastError();
    VReaderFrame frame;
    int pictures = 0;
    std::int32_t status = 0;
    const auto start = std::chrono::steady_clock::now();
    while ((status = Api().read_frame(reader.get(), &frame)) == 0) ++pictures;
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(status, 4);
    EXPECT_STREQ(reader.LastError(), "av_read_frame failed: Immediate exit requested");
    EXPECT_GT(pictures, 50) << "the pictures sent arrived first";
    EXPECT_LT(waited, std::chrono::seconds(30)) << "the read gave up instead of waiting for good";
}

}  // namespace
}  // namespace tw::avstream_test
