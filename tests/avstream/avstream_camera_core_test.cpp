// The FFmpeg core of the stream camera: source classification and demuxer
// options, the I/O interrupt test, the output-size guard and decoder
// back-pressure.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <memory>
#include <string>

#include "plugins/cam_avstream/bgr_decoder.h"
#include "plugins/cam_avstream/cam_context.h"
#include "plugins/cam_avstream/live_pacing.h"
#include "plugins/cam_avstream/source_open.h"
#include "standard_clips.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/time.h>
}

namespace tw::cam_avstream {
namespace {

struct SourceCase {
    const char* source;
    bool network;
    bool rtsp_options;
};

std::string OptionValue(const AVDictionary* options, const char* key) {
    const AVDictionaryEntry* entry = av_dict_get(options, key, nullptr, 0);
    return entry != nullptr ? entry->value : "";
}

TEST(SourceOptions, NetworkSchemesAndRtspOptionsFollowTheExactPrefix) {
    const SourceCase cases[] = {
        {"rtsp://cam/stream", true, true},
        {"rtsps://cam/stream", true, true},
        {"rtmp://server/live", true, false},
        {"http://127.0.0.1:8080/clip.ts", true, false},
        {"https://server/clip.ts", true, false},
        // Scheme matching is case-sensitive: these are files.
        {"RTSP://cam/stream", false, false},
        {"Http://server/x", false, false},
        {"/videos/night.mp4", false, false},
        {"file:/videos/night.mp4", false, false},
        {"udp://239.0.0.1:1234", true, false},
        {"tcp://127.0.0.1:9000", true, false},
        {"async:http://server/clip.ts", false, false},
    };
    for (const SourceCase& c : cases) {
        EXPECT_EQ(is_network_source(c.source), c.network) << c.source;
        AVDictionary* options = BuildDemuxerOptions(c.source);
        EXPECT_EQ(OptionValue(options, "analyzeduration"), "3000000") << c.source;
        EXPECT_EQ(OptionValue(options, "probesize"), "5000000") << c.source;
        EXPECT_EQ(OptionValue(options, "rtsp_transport"), c.rtsp_options ? "tcp" : "") << c.source;
        EXPECT_EQ(OptionValue(options, "stimeout"), c.rtsp_options ? "5000000" : "") << c.source;
        // FFmpeg 5.1's RTSP demuxer knows its socket timeout only as "timeout".
        EXPECT_EQ(OptionValue(options, "timeout"), c.rtsp_options ? "5000000" : "") << c.source;
        EXPECT_EQ(av_dict_count(options), c.rtsp_options ? 5 : 2) << c.source;
        av_dict_free(&options);
    }
}

TEST(IoInterrupt, AbortsOnStopRequestOrPassedDeadline) {
    EXPECT_EQ(io_interrupt_cb(nullptr), 0);
    CamPluginCtx ctx;
    EXPECT_EQ(io_interrupt_cb(&ctx), 0) << "no deadline, no stop";
    ctx.deadline = av_gettime_relative() + 60'000'000;
    EXPECT_EQ(io_interrupt_cb(&ctx), 0) << "deadline ahead";
    ctx.deadline = av_gettime_relative() - 1;
    EXPECT_EQ(io_interrupt_cb(&ctx), 1) << "deadline passed";
    ctx.deadline = 0;
    ctx.open_interrupted = true;
    EXPECT_EQ(io_interrupt_cb(&ctx), 0) << "a request waiting for the next open ends no read";
    ctx.opening = true;
    EXPECT_EQ(io_interrupt_cb(&ctx), 1) << "open interrupted";
    ctx.opening = false;
    volatile std::int32_t cancel = 0;
    ctx.scan_cancel = &cancel;
    EXPECT_EQ(io_interrupt_cb(&ctx), 0) << "scan going on";
    cancel = 1;
    EXPECT_EQ(io_interrupt_cb(&ctx), 1) << "scan cancelled";
    ctx.scan_cancel = nullptr;
    ctx.stop_requested = true;
    EXPECT_EQ(io_interrupt_cb(&ctx), 1) << "stop requested";

    ArmDeadline(&ctx, kPacketReadDeadlineUs);
    EXPECT_GT(ctx.deadline.load(), av_gettime_relative());
}

TEST(WaitFailure, ADeadlineReadsAsSilenceEverythingElseAsFfmpegSaysIt) {
    CamPluginCtx ctx;
    ArmDeadline(&ctx, kOpenInputDeadlineUs);
    EXPECT_EQ(io_interrupt_cb(&ctx), 0);
    EXPECT_EQ(WaitFailureText(&ctx, AVERROR_EXIT), "Immediate exit requested")
        << "no deadline aborted a call";
    ctx.deadline = av_gettime_relative() - 1;
    EXPECT_EQ(io_interrupt_cb(&ctx), 1);
    EXPECT_EQ(WaitFailureText(&ctx, AVERROR_EXIT), "no answer within 8 s");
    EXPECT_EQ(WaitFailureText(&ctx, AVERROR(ECONNREFUSED)), "Connection refused");
    // The error FFmpeg keeps from the aborted read comes back at the next
    // read, under a fresh deadline: still the silence.
    ArmDeadline(&ctx, kPacketReadDeadlineUs);
    EXPECT_EQ(WaitFailureText(&ctx, AVERROR_EXIT), "no answer within 8 s");
    ctx.stop_requested = true;
    EXPECT_EQ(io_interrupt_cb(&ctx), 1);
    EXPECT_EQ(WaitFailureText(&ctx, AVERROR_EXIT), "Immediate exit requested") << "a stop";
}

TEST(LivePacer, HandsPicturesOverAtTheirOwnTimesAndStartsAgainAfterAJump) {
    LivePacer pacer(25.0);
    // Stamped 40 ms apart from 10 s on, asked at 100 s on the caller's clock.
    EXPECT_DOUBLE_EQ(pacer.DelayFor(10.00, 100.000), 0.0) << "the first picture at once";
    EXPECT_NEAR(pacer.DelayFor(10.04, 100.001), 0.039, 1e-9);
    EXPECT_NEAR(pacer.DelayFor(10.08, 100.041), 0.039, 1e-9);
    EXPECT_DOUBLE_EQ(pacer.DelayFor(10.12, 100.200), 0.0) << "late: at once, no catching up";
    EXPECT_NEAR(pacer.DelayFor(std::nan(""), 100.150), 0.01, 1e-9) << "unstamped: one frame on";
    // More than a second behind: the schedule starts again here.
    EXPECT_DOUBLE_EQ(pacer.DelayFor(10.20, 102.000), 0.0);
    EXPECT_NEAR(pacer.DelayFor(10.24, 102.000), 0.04, 1e-9);
    // Timestamps that go back (a loop, a new segment) or leap ahead start it again too.
    EXPECT_DOUBLE_EQ(pacer.DelayFor(3.00, 102.010), 0.0);
    EXPECT_NEAR(pacer.DelayFor(3.04, 102.010), 0.04, 1e-9);
    EXPECT_DOUBLE_EQ(pacer.DelayFor(60.0, 102.020), 0.0);
}

TEST(HardwareFormat, TakesTheHardwareFormatWhenOfferedElseTheFirstOffer) {
    CamPluginCtx ctx;
    ctx.hw_pixel_format = AV_PIX_FMT_VAAPI;
    AVCodecContext decoder{};
    decoder.opaque = &ctx;
    const AVPixelFormat none[] = {AV_PIX_FMT_NONE};
    const AVPixelFormat with_hardware[] = {AV_PIX_FMT_YUV420P, AV_PIX_FMT_VAAPI, AV_PIX_FMT_NONE};
    const AVPixelFormat software_only[] = {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12, AV_PIX_FMT_NONE};
    EXPECT_EQ(get_hw_format(&decoder, none), AV_PIX_FMT_NONE);
    EXPECT_EQ(get_hw_format(&decoder, with_hardware), AV_PIX_FMT_VAAPI);
    EXPECT_EQ(get_hw_format(&decoder, software_only), AV_PIX_FMT_YUV420P);
}

TEST(DecodeBuffers, RefusesOutputSizesThatOverflowBeforeAllocating) {
    DecodeBuffers buffers;
    EXPECT_TRUE(buffers.ReserveOutput(320, 240));
    EXPECT_EQ(buffers.Output().stride, 960);
    const std::uint8_t* first = buffers.Output().data;
    EXPECT_TRUE(buffers.ReserveOutput(320, 240));
    EXPECT_EQ(buffers.Output().data, first) << "same size reuses the buffer";
    EXPECT_FALSE(buffers.ReserveOutput(100'000, 100'000)) << "30 GB does not fit an int";
    EXPECT_FALSE(buffers.ReserveOutput(0x7fffffff, 1));
    EXPECT_FALSE(buffers.ReserveOutput(-1, 240));
    EXPECT_TRUE(buffers.ReserveOutput(64, 48));
    EXPECT_EQ(buffers.Output().stride, 192);
}

// Releases an opened context at the end of a test.
struct OpenedSource {
    CamPluginCtx ctx;
    ~OpenedSource() { ReleaseSource(&ctx); }
};

TEST(DecodeBackPressure, PacketRefusedWithEagainIsResentAfterTakingPendingPictures) {
    const std::string clip = tw::avstream_test::TestsrcMp4();
    ASSERT_FALSE(HasFatalFailure());
    OpenedSource source;
    CamPluginCtx* ctx = &source.ctx;
    ctx->source = clip;
    ASSERT_TRUE(open_av(ctx, clip));

    DecodeBuffers buffers;
    AVPacket* packet = buffers.packet();
    int pictures = 0;
    auto count = [&](const DecodedPicture& picture) {
        EXPECT_EQ(picture.width, 320);
        EXPECT_EQ(picture.stride, 960);
        ++pictures;
    };

    // Fill the decoder without taking anything out until it refuses a packet.
    bool refused = false;
    while (!refused && av_read_frame(ctx->format, packet) >= 0) {
        if (packet->stream_index == ctx->video_stream_index) {
            const int sent = avcodec_send_packet(ctx->decoder, packet);
            if (sent == AVERROR(EAGAIN)) {
                refused = true;
                EXPECT_TRUE(decode_frame_bgr(ctx, packet, buffers, count));
                EXPECT_GE(pictures, 1);
            } else {
                ASSERT_GE(sent, 0);
            }
        }
        av_packet_unref(packet);
    }
    ASSERT_TRUE(refused) << "the decoder never pushed back";

    while (av_read_frame(ctx->format, packet) >= 0) {
        if (packet->stream_index == ctx->video_stream_index)
            decode_frame_bgr(ctx, packet, buffers, count);
        av_packet_unref(packet);
    }
    ASSERT_TRUE(SendPacket(ctx, nullptr, buffers, count));
    while (ReceivePicture(ctx, buffers, count) != Received::kNothing) {
    }
    EXPECT_EQ(pictures, 100) << "every packet was decoded";
}

}  // namespace
}  // namespace tw::cam_avstream
