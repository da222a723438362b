// Code shared by the two FFmpeg plug-ins: credential masking, FFmpeg's own
// log routing, frame-rate fallback, the full-range format map and the kinds
// of source.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "log_capture.h"
#include "plugins/avstream_common/ffmpeg_logging.h"
#include "plugins/avstream_common/frame_rate.h"
#include "plugins/avstream_common/network_source.h"
#include "plugins/avstream_common/scaler_colour.h"
#include "plugins/avstream_common/url_credentials.h"
#include "tests/support/temp_folder.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}

namespace tw::avstream {
namespace {

struct MaskCase {
    const char* text;
    const char* masked;
};

TEST(MaskUrlCredentials, HidesUserInfoOfEveryUrlAndNothingElse) {
    const MaskCase cases[] = {
        {"rtsp://admin:secret@192.168.1.20:554/stream1", "rtsp://***@192.168.1.20:554/stream1"},
        {"rtsp://admin@cam/x", "rtsp://***@cam/x"},
        // A password may hold "@"; the host begins after the last one.
        {"rtsp://admin:p@ss@cam:554/x", "rtsp://***@cam:554/x"},
        {"http://u:p@host?q=a@b", "http://***@host?q=a@b"},
        {"rtsp://cam/live@2x", "rtsp://cam/live@2x"},
        {"https://host:8443/path", "https://host:8443/path"},
        {"/video/clip@night.mp4", "/video/clip@night.mp4"},
        {"", ""},
        {"open_input(rtsp://a:b@h/x): Connection refused; retry rtmp://c:d@k/y",
         "open_input(rtsp://***@h/x): Connection refused; retry rtmp://***@k/y"},
        {"Opening 'http://u:pw@10.0.0.1/a.ts' for reading",
         "Opening 'http://***@10.0.0.1/a.ts' for reading"},
        {"trailing scheme://", "trailing scheme://"},
    };
    for (const MaskCase& c : cases) {
        EXPECT_EQ(MaskUrlCredentials(c.text), c.masked) << c.text;
    }
}

TEST(FfmpegLogging, FfmpegMessagesReachStderrMaskedAndFilteredByLevel) {
    ConfigureFfmpegLogging();
    EXPECT_EQ(av_log_get_level(), AV_LOG_WARNING);
    std::string text;
    {
        tw::avstream_test::StderrCapture capture;
        av_log(nullptr, AV_LOG_ERROR, "cannot open %s\n", "rtsp://admin:hunter2@cam.local/live");
        av_log(nullptr, AV_LOG_INFO, "too chatty %s\n", "rtsp://admin:hunter2@cam.local/live");
        text = capture.Text();
    }
    EXPECT_NE(text.find("cannot open rtsp://***@cam.local/live"), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_EQ(text.find("too chatty"), std::string::npos) << text;
}

struct RateCase {
    AVRational average;
    AVRational real_base;
    double expected;
};

TEST(ClassifySource, NetworkUrlsPipesAndDevicesAndEverythingElse) {
    tw::test::TempFolder folder;
    const std::string clip = folder.File("clip.ts");
    std::ofstream(clip) << "not really a clip";
    const std::string pipe = folder.File("camera.fifo");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    struct Case {
        std::string source;
        SourceKind kind;
        std::string local_path;
    };
    const Case cases[] = {
        {"udp://127.0.0.1:5000", SourceKind::kNetwork, ""},
        {"tcp://127.0.0.1:5000", SourceKind::kNetwork, ""},
        {"http://127.0.0.1/x.ts", SourceKind::kNetwork, ""},
        {"rtsp://cam/live", SourceKind::kNetwork, ""},
        {clip, SourceKind::kFile, clip},
        {"file:" + clip, SourceKind::kFile, clip},
        {"file://" + clip, SourceKind::kFile, clip},
        {folder.File("missing.ts"), SourceKind::kFile, folder.File("missing.ts")},
        {pipe, SourceKind::kLocalStream, pipe},
        {"file:" + pipe, SourceKind::kLocalStream, pipe},
        {"/dev/null", SourceKind::kLocalStream, "/dev/null"},
        {folder.PathString(), SourceKind::kLocalStream, folder.PathString()},
        // FFmpeg's own protocols and relative names.
        {"async:http://127.0.0.1/x.ts", SourceKind::kFile, ""},
        {"pipe:0", SourceKind::kFile, ""},
        {"night.mp4", SourceKind::kFile, "night.mp4"},
        {"", SourceKind::kFile, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ClassifySource(c.source), c.kind) << c.source;
        EXPECT_EQ(LocalPathOf(c.source), c.local_path) << c.source;
        EXPECT_EQ(IsLocalNonFile(c.source), c.kind == SourceKind::kLocalStream) << c.source;
    }
}

TEST(ResolveFps, PrefersAverageThenRealBaseThenFallback) {
    const RateCase cases[] = {
        {{30000, 1001}, {60, 1}, 30000.0 / 1001.0},
        {{0, 1}, {50, 1}, 50.0},
        {{25, 0}, {24, 1}, 24.0},
        {{0, 0}, {0, 0}, 25.0},
        {{-5, 1}, {-3, 1}, 25.0},
    };
    AVFormatContext* format = avformat_alloc_context();
    ASSERT_NE(format, nullptr);
    AVStream* stream = avformat_new_stream(format, nullptr);
    ASSERT_NE(stream, nullptr);
    for (const RateCase& c : cases) {
        stream->avg_frame_rate = c.average;
        stream->r_frame_rate = c.real_base;
        EXPECT_DOUBLE_EQ(ResolveFps(stream), c.expected) << c.average.num << "/" << c.average.den;
    }
    avformat_free_context(format);
    EXPECT_DOUBLE_EQ(ResolveFps(nullptr), 25.0);
}

TEST(ScalerSourceFor, FullRangeFormatsBecomePlainWithFullRange) {
    const std::pair<AVPixelFormat, ScalerSource> cases[] = {
        {AV_PIX_FMT_YUVJ420P, {AV_PIX_FMT_YUV420P, true}},
        {AV_PIX_FMT_YUVJ422P, {AV_PIX_FMT_YUV422P, true}},
        {AV_PIX_FMT_YUVJ444P, {AV_PIX_FMT_YUV444P, true}},
        {AV_PIX_FMT_YUVJ440P, {AV_PIX_FMT_YUV440P, true}},
        {AV_PIX_FMT_YUVJ411P, {AV_PIX_FMT_YUV411P, true}},
        {AV_PIX_FMT_YUV420P, {AV_PIX_FMT_YUV420P, false}},
        {AV_PIX_FMT_NV12, {AV_PIX_FMT_NV12, false}},
        {AV_PIX_FMT_GRAY8, {AV_PIX_FMT_GRAY8, false}},
    };
    for (const auto& [decoded, expected] : cases) {
        const ScalerSource source = ScalerSourceFor(decoded);
        EXPECT_EQ(source.format, expected.format) << av_get_pix_fmt_name(decoded);
        EXPECT_EQ(source.full_range, expected.full_range) << av_get_pix_fmt_name(decoded);
    }
}

}  // namespace
}  // namespace tw::avstream
