// Pictures without colour taken as grey pictures in a file scan: the grey
// value of every pixel must be the value that the BGR24 conversion gives
// all three of its channels, for every picture of clips in the formats a
// monochrome recording comes in; a picture with colour stays BGR24.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "media_fixtures.h"
#include "plugins/cam_avstream/bgr_decoder.h"
#include "plugins/cam_avstream/cam_context.h"
#include "plugins/cam_avstream/source_open.h"
#include "standard_clips.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace tw::cam_avstream {
namespace {

using tw::avstream_test::MakeClip;
using tw::avstream_test::SharedClipPath;

struct OpenedSource {
    CamPluginCtx ctx;
    ~OpenedSource() { ReleaseSource(&ctx); }
};

// One decoded picture, rows packed.
struct Decoded {
    int format = -1;
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
};

Decoded Packed(const DecodedPicture& picture) {
    Decoded decoded;
    decoded.format = picture.format;
    decoded.width = picture.width;
    decoded.height = picture.height;
    const int row = picture.width * (picture.format == FRAME_PIXEL_FORMAT_BGR24 ? 3 : 1);
    for (int y = 0; y < picture.height; ++y) {
        const std::uint8_t* start = picture.data + static_cast<std::ptrdiff_t>(y) * picture.stride;
        decoded.pixels.insert(decoded.pixels.end(), start, start + row);
    }
    return decoded;
}

std::vector<Decoded> DecodeAll(const std::string& clip, bool neutral_as_grey) {
    std::vector<Decoded> pictures;
    OpenedSource source;
    CamPluginCtx* ctx = &source.ctx;
    ctx->source = clip;
    EXPECT_TRUE(open_av(ctx, clip));
    if (ctx->format == nullptr) return pictures;
    DecodeBuffers buffers;
    buffers.DeliverNeutralAsGrey(neutral_as_grey);
    auto keep = [&](const DecodedPicture& picture) { pictures.push_back(Packed(picture)); };
    AVPacket* packet = buffers.packet();
    while (av_read_frame(ctx->format, packet) >= 0) {
        if (packet->stream_index == ctx->video_stream_index)
            decode_frame_bgr(ctx, packet, buffers, keep);
        av_packet_unref(packet);
    }
    if (SendPacket(ctx, nullptr, buffers, keep)) {
        while (ReceivePicture(ctx, buffers, keep) != Received::kNothing) {
        }
    }
    return pictures;
}

// The BGR24 picture's three channels are equal at every pixel and equal to
// the grey picture's value there.
bool GreyOfEqualChannels(const Decoded& bgr, const Decoded& grey) {
    if (bgr.pixels.size() != 3 * grey.pixels.size()) return false;
    for (std::size_t i = 0; i < grey.pixels.size(); ++i) {
        const std::uint8_t* pixel = &bgr.pixels[3 * i];
        if (pixel[0] != grey.pixels[i] || pixel[1] != grey.pixels[i] || pixel[2] != grey.pixels[i])
            return false;
    }
    return true;
}

enum class Expect { kAllGrey, kNoneGrey, kSomeOfEach, kEither };

struct ClipCase {
    const char* name;
    const char* file;
    std::vector<std::string> arguments;
    Expect expect;
};

std::vector<std::string> Testsrc(const std::string& size, const std::string& filter,
                                 const std::vector<std::string>& codec) {
    std::vector<std::string> arguments = {
        "-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=25", "-frames:v", "50", "-vf", filter};
    arguments.insert(arguments.end(), codec.begin(), codec.end());
    return arguments;
}

TEST(NeutralGrey, GreyPicturesHoldTheValueTheColourConversionGivesEveryChannel) {
    const std::vector<std::string> h264 = {"-c:v", "libx264", "-preset", "veryfast", "-g", "10"};
    const ClipCase cases[] = {
        {"grey, limited range", "grey_tv.mp4",
         Testsrc("320x240", "format=gray,format=yuv420p", h264), Expect::kAllGrey},
        {"grey, full range", "grey_pc.mp4", Testsrc("320x240", "format=gray,format=yuvj420p", h264),
         Expect::kAllGrey},
        {"grey in 4:4:4", "grey_444.mp4", Testsrc("320x240", "format=gray,format=yuv444p", h264),
         Expect::kAllGrey},
        {"a grey-only format", "grey_only.mkv", Testsrc("320x240", "format=gray", {"-c:v", "ffv1"}),
         Expect::kAllGrey},
        {"colour", "colour.mp4", Testsrc("320x240", "format=yuv420p", h264), Expect::kNoneGrey},
        {"colour, then its colour taken away", "fading.mp4",
         Testsrc("320x240", "format=yuv420p,hue=s=0:enable='gte(n,25)'", h264),
         Expect::kSomeOfEach},
        // Rows that a vector loop cannot cover whole; the scaler may then
        // give one luma value different results along a row, and the
        // pictures stay BGR24.
        {"grey, width not a multiple of 16", "grey_330.mp4",
         Testsrc("330x240", "format=gray,format=yuv420p", h264), Expect::kEither},
        {"grey, smaller than one pass over every luma value", "grey_tiny.mkv",
         Testsrc("16x8", "format=gray", {"-c:v", "ffv1"}), Expect::kNoneGrey},
    };
    for (const ClipCase& c : cases) {
        const std::string clip = MakeClip(SharedClipPath(c.file), c.arguments);
        ASSERT_FALSE(HasFatalFailure()) << c.name;
        const std::vector<Decoded> colour = DecodeAll(clip, false);
        const std::vector<Decoded> scanned = DecodeAll(clip, true);
        ASSERT_EQ(colour.size(), 50u) << c.name;
        ASSERT_EQ(scanned.size(), colour.size()) << c.name;
        std::size_t grey = 0;
        for (std::size_t i = 0; i < scanned.size(); ++i) {
            ASSERT_EQ(colour[i].format, FRAME_PIXEL_FORMAT_BGR24) << c.name << ", picture " << i;
            EXPECT_EQ(scanned[i].width, colour[i].width) << c.name;
            EXPECT_EQ(scanned[i].height, colour[i].height) << c.name;
            if (scanned[i].format == FRAME_PIXEL_FORMAT_GRAY8) {
                ++grey;
                EXPECT_TRUE(GreyOfEqualChannels(colour[i], scanned[i]))
                    << c.name << ", picture " << i;
            } else {
                EXPECT_EQ(scanned[i].format, FRAME_PIXEL_FORMAT_BGR24) << c.name;
                EXPECT_EQ(scanned[i].pixels, colour[i].pixels) << c.name << ", picture " << i;
            }
        }
        switch (c.expect) {
            case Expect::kAllGrey:
                EXPECT_EQ(grey, scanned.size()) << c.name;
                break;
            case Expect::kNoneGrey:
                EXPECT_EQ(grey, 0u) << c.name;
                break;
            case Expect::kSomeOfEach:
                EXPECT_GT(grey, 0u) << c.name;
                EXPECT_LT(grey, scanned.size()) << c.name;
                break;
            case Expect::kEither:
                break;
        }
    }
}

// A neutral picture of `format` whose luma runs through every value at every
// place of a row (each row starts 7 values further on).
FramePtr LumaRamp(AVPixelFormat format, AVColorRange range, int width, int height) {
    FramePtr frame(av_frame_alloc());
    frame->format = format;
    frame->width = width;
    frame->height = height;
    frame->color_range = range;
    EXPECT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            frame->data[0][static_cast<std::ptrdiff_t>(y) * frame->linesize[0] + x] =
                static_cast<std::uint8_t>(x + 7 * y);
    for (int plane = 1; plane < AV_NUM_DATA_POINTERS && frame->data[plane] != nullptr; ++plane) {
        const int rows = plane < 3 ? (height + 1) / 2 : height;
        std::memset(frame->data[plane], 128,
                    static_cast<std::size_t>(frame->linesize[plane]) * rows);
    }
    return frame;
}

Decoded Converted(AVFrame& frame, bool neutral_as_grey) {
    CamPluginCtx ctx;
    DecodeBuffers buffers;
    buffers.DeliverNeutralAsGrey(neutral_as_grey);
    Decoded decoded;
    if (ConvertFrame(&ctx, frame, buffers)) decoded = Packed(buffers.Output());
    ReleaseSource(&ctx);
    return decoded;
}

Decoded Converted(AVPixelFormat format, AVColorRange range, int width, int height,
                  bool neutral_as_grey) {
    const FramePtr frame = LumaRamp(format, range, width, height);
    return Converted(*frame, neutral_as_grey);
}

TEST(NeutralGrey, EveryLumaValueAtEveryPlaceOfARowGetsTheColourConversionsGrey) {
    // Widths that leave the vector loops a tail of each length class.
    const struct {
        const char* name;
        AVPixelFormat format;
        AVColorRange range;
        int width;
    } cases[] = {
        {"limited range", AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG, 512},
        {"limited range, a tail of 31", AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG, 543},
        {"full range", AV_PIX_FMT_YUV420P, AVCOL_RANGE_JPEG, 512},
        {"full range, a tail of 16", AV_PIX_FMT_YUV420P, AVCOL_RANGE_JPEG, 528},
        {"grey only", AV_PIX_FMT_GRAY8, AVCOL_RANGE_MPEG, 520},
    };
    constexpr int kHeight = 64;
    for (const auto& c : cases) {
        const Decoded colour = Converted(c.format, c.range, c.width, kHeight, false);
        const Decoded grey = Converted(c.format, c.range, c.width, kHeight, true);
        ASSERT_EQ(colour.format, FRAME_PIXEL_FORMAT_BGR24) << c.name;
        ASSERT_EQ(grey.format, FRAME_PIXEL_FORMAT_GRAY8) << c.name;
        EXPECT_TRUE(GreyOfEqualChannels(colour, grey)) << c.name;
    }
}

TEST(NeutralGrey, OneChromaSampleOffNeutralAnywhereKeepsThePictureInColour) {
    // 4:2:0 at a width of 543: chroma rows of 272 samples, eight steps of 32
    // and a tail of 16.
    constexpr int kWidth = 543;
    constexpr int kHeight = 64;
    const struct {
        const char* name;
        int plane;
        int x;
        int y;
    } cases[] = {
        {"first sample", 1, 0, 0},
        {"inside a step", 2, 45, 7},
        {"last sample of the steps", 1, 255, 20},
        {"in the tail", 2, 260, 31},
        {"last sample of the picture", 1, 271, 31},
    };
    for (const auto& c : cases) {
        const FramePtr frame = LumaRamp(AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG, kWidth, kHeight);
        frame->data[c.plane][static_cast<std::ptrdiff_t>(c.y) * frame->linesize[c.plane] + c.x] =
            129;
        EXPECT_EQ(Converted(*frame, true).format, FRAME_PIXEL_FORMAT_BGR24) << c.name;
    }
}

}  // namespace
}  // namespace tw::cam_avstream
