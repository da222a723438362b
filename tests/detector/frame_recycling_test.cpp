// The store of grey images that a scan's frames give back: what a burst of
// frames gives back comes out again instead of new images, up to the
// store's size in bytes, the oldest going first.
#include "detector/frame_recycling.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

namespace {

using tw::motion::GrayRecycling;
using tw::motion::RecycledGray;
using tw::motion::RecyclingFrame;

// Makes `count` frames with recycled images of this size, lets all of them
// go at once, as a meteor's frames go once they are written to disk, and
// returns where their pixels were, in the order they went.
std::vector<const std::uint8_t*> GiveBackBurst(std::size_t count, std::size_t width,
                                               std::size_t height) {
    std::vector<std::shared_ptr<Simd::Motion::twFrame>> frames;
    std::vector<const std::uint8_t*> pixels;
    for (std::size_t i = 0; i < count; ++i) {
        auto frame = RecyclingFrame();
        frame->gray = RecycledGray(width, height);
        pixels.push_back(frame->gray.data);
        frames.push_back(std::move(frame));
    }
    frames.clear();
    return pixels;
}

TEST(FrameRecycling, EveryImageOfABurstLargerThanAMeteorComesBackOut) {
    const GrayRecycling recycling;
    // More than a two-second meteor's frames with those in flight.
    const std::vector<const std::uint8_t*> given = GiveBackBurst(100, 1280, 720);
    const std::set<const std::uint8_t*> kept(given.begin(), given.end());
    ASSERT_EQ(kept.size(), given.size());
    std::vector<Simd::Motion::twFrame::View> taken;
    for (std::size_t i = 0; i < given.size(); ++i) {
        taken.push_back(RecycledGray(1280, 720));
        EXPECT_TRUE(kept.count(taken.back().data) == 1) << "image " << i << " was made anew";
    }
}

TEST(FrameRecycling, TheStoreKeepsTheNewestImagesThatFitItsBytes) {
    const GrayRecycling recycling;
    // 64 MiB each: four fit.
    constexpr std::size_t kSide = 8192;
    const std::size_t fit = GrayRecycling::kKeptBytes / (kSide * kSide);
    ASSERT_EQ(fit, 4U);
    const std::vector<const std::uint8_t*> given = GiveBackBurst(fit + 2, kSide, kSide);
    const std::set<const std::uint8_t*> newest(given.end() - static_cast<std::ptrdiff_t>(fit),
                                               given.end());
    std::vector<Simd::Motion::twFrame::View> taken;
    for (std::size_t i = 0; i < fit; ++i) {
        taken.push_back(RecycledGray(kSide, kSide));
        EXPECT_TRUE(newest.count(taken.back().data) == 1) << "image " << i;
    }
}

TEST(FrameRecycling, ImagesOfAnotherSizeAreNotHandedOut) {
    const GrayRecycling recycling;
    const std::vector<const std::uint8_t*> given = GiveBackBurst(3, 640, 480);
    const Simd::Motion::twFrame::View other = RecycledGray(480, 640);
    ASSERT_NE(other.data, nullptr);
    EXPECT_EQ(other.width, 480U);
    EXPECT_EQ(std::set<const std::uint8_t*>(given.begin(), given.end()).count(other.data), 0U);
}

}  // namespace
