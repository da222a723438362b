// The relay between a file scan's decoding thread and the scanning thread:
// order, contents and the counted flag of every frame, the end of the
// frames, and a stop that frees a decoder waiting for a slot.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "plugins/cam_avstream/picture_relay.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace tw::cam_avstream {
namespace {

FramePtr NewFrame() {
    FramePtr frame(av_frame_alloc());
    if (!frame) throw std::bad_alloc();
    return frame;
}

// Makes `frame` a small grey frame whose every byte is `value`, as if it had
// just come out of the decoder.
void Decode(AVFrame& frame, int value) {
    frame.format = AV_PIX_FMT_GRAY8;
    frame.width = 8 + value % 3;
    frame.height = 4;
    ASSERT_EQ(av_frame_get_buffer(&frame, 0), 0);
    std::memset(frame.data[0], value, static_cast<std::size_t>(frame.linesize[0]) * 4);
}

TEST(PictureRelay, FramesArriveInOrderIntactAndWithTheirFlag) {
    for (const std::size_t slots : {1u, 4u}) {
        SCOPED_TRACE(slots);
        constexpr int kFrames = 60;
        PictureRelay relay(slots);
        std::thread decoder([&relay] {
            const FramePtr frame = NewFrame();
            for (int i = 0; i < kFrames; ++i) {
                Decode(*frame, i);
                EXPECT_TRUE(relay.Put(*frame, i % 2 == 0));
                EXPECT_EQ(frame->data[0], nullptr) << "the reference moved into the relay";
            }
            relay.Close();
        });
        int taken = 0;
        const FramePtr frame = NewFrame();
        bool counted = false;
        while (relay.Take(*frame, counted)) {
            EXPECT_EQ(frame->width, 8 + taken % 3);
            EXPECT_EQ(frame->height, 4);
            EXPECT_EQ(counted, taken % 2 == 0);
            for (int i = 0; i < frame->linesize[0] * frame->height; ++i)
                ASSERT_EQ(frame->data[0][i], taken) << "frame " << taken << " byte " << i;
            av_frame_unref(frame.get());
            ++taken;
        }
        decoder.join();
        EXPECT_EQ(taken, kFrames);
    }
}

TEST(PictureRelay, StoppingFreesADecoderWaitingForASlot) {
    PictureRelay relay(1);
    std::atomic<bool> first_put{false};
    bool second_put = true;
    std::thread decoder([&] {
        const FramePtr frame = NewFrame();
        Decode(*frame, 1);
        first_put = relay.Put(*frame, true);
        Decode(*frame, 2);
        second_put = relay.Put(*frame, true);  // waits: the one slot is full
        EXPECT_NE(frame->data[0], nullptr) << "a frame refused stays with the decoder";
        relay.Close();
    });
    while (!first_put) std::this_thread::yield();
    relay.Stop();
    decoder.join();
    EXPECT_FALSE(second_put);
    EXPECT_TRUE(relay.Stopped());
    const FramePtr frame = NewFrame();
    bool counted = false;
    EXPECT_FALSE(relay.Take(*frame, counted));
}

TEST(PictureRelay, ClosingWithoutFramesEndsTheTaking) {
    PictureRelay relay(2);
    std::thread decoder([&relay] { relay.Close(); });
    const FramePtr frame = NewFrame();
    bool counted = false;
    EXPECT_FALSE(relay.Take(*frame, counted));
    decoder.join();
}

}  // namespace
}  // namespace tw::cam_avstream
