// The relay between a file scan's decoding thread and the scanning thread:
// order, contents and the counted flag of every picture, the end of the
// pictures, and a stop that frees a decoder waiting for a slot.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "plugins/cam_avstream/picture_relay.h"

namespace tw::cam_avstream {
namespace {

// Makes the decoder's output a small picture whose every byte is `value`,
// as if it had just been converted.
void Convert(DecodeBuffers& buffers, int value) {
    ASSERT_TRUE(buffers.ReserveOutput(8 + value % 3, 4));
    const DecodedPicture picture = buffers.Output();
    std::memset(buffers.planes()[0], value, static_cast<std::size_t>(picture.stride) * 4);
}

TEST(PictureRelay, PicturesArriveInOrderIntactAndWithTheirFlag) {
    for (const std::size_t slots : {1u, 4u}) {
        SCOPED_TRACE(slots);
        constexpr int kPictures = 60;
        PictureRelay relay(slots);
        std::thread decoder([&relay] {
            DecodeBuffers buffers;
            for (int i = 0; i < kPictures; ++i) {
                Convert(buffers, i);
                EXPECT_TRUE(relay.Put(buffers, i % 2 == 0));
            }
            relay.Close();
        });
        int taken = 0;
        DecodedPicture picture{};
        bool counted = false;
        while (relay.Take(picture, counted)) {
            EXPECT_EQ(picture.width, 8 + taken % 3);
            EXPECT_EQ(picture.height, 4);
            EXPECT_EQ(counted, taken % 2 == 0);
            for (int i = 0; i < picture.stride * picture.height; ++i)
                ASSERT_EQ(picture.data[i], taken) << "picture " << taken << " byte " << i;
            relay.Release();
            ++taken;
        }
        decoder.join();
        EXPECT_EQ(taken, kPictures);
    }
}

TEST(PictureRelay, StoppingFreesADecoderWaitingForASlot) {
    PictureRelay relay(1);
    bool second_put = true;
    std::thread decoder([&] {
        DecodeBuffers buffers;
        Convert(buffers, 1);
        EXPECT_TRUE(relay.Put(buffers, true));
        Convert(buffers, 2);
        second_put = relay.Put(buffers, true);  // waits: the one slot is full
        relay.Close();
    });
    DecodedPicture picture{};
    bool counted = false;
    ASSERT_TRUE(relay.Take(picture, counted));
    EXPECT_EQ(picture.data[0], 1);
    relay.Stop();
    decoder.join();
    EXPECT_FALSE(second_put);
    EXPECT_TRUE(relay.Stopped());
    EXPECT_FALSE(relay.Take(picture, counted));
}

TEST(PictureRelay, ClosingWithoutPicturesEndsTheTaking) {
    PictureRelay relay(2);
    std::thread decoder([&relay] { relay.Close(); });
    DecodedPicture picture{};
    bool counted = false;
    EXPECT_FALSE(relay.Take(picture, counted));
    decoder.join();
}

}  // namespace
}  // namespace tw::cam_avstream
