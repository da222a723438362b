// The camera-mask snapshot store: copies, replacement, erasure and the
// lifetime of snapshots that readers hold.
#include <gtest/gtest.h>

#include <stdexcept>

#include "camera/camera_mask_store.h"

namespace {

using View = CameraMaskSnapshotStore::View;

// Fills by the view's own stride, since a row may occupy more bytes than `width`.
View Mask(size_t width, size_t height, uint8_t value) {
    View mask(width, height, View::Gray8);
    SimdFill(mask.data, mask.stride, width, height, 1, value);
    return mask;
}

TEST(CameraMaskSnapshotStore, CopiesTheMaskIntoAlignedRows) {
    CameraMaskSnapshotStore store;
    View mask = Mask(1000, 3, 255);
    // Marks the last pixel of the last row, so a copy that stops short of the row end or misses
    // the final row shows up below.
    mask.At<uint8_t>(999, 2) = 7;
    ASSERT_TRUE(store.PublishValid(4, mask, 1000));
    const auto snapshot = store.Get(4);
    ASSERT_NE(snapshot, nullptr);
    EXPECT_NE(snapshot->data, mask.data);
    EXPECT_EQ(snapshot->width, 1000u);
    EXPECT_EQ(snapshot->height, 3u);
    // 1000 bytes per row, rounded up to a multiple of 32, 64 or 128, gives 1024.
    EXPECT_EQ(snapshot->stride, 1024);
    EXPECT_EQ(snapshot->format, View::Gray8);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(snapshot->data) % SimdAlignment(), 0u);
    EXPECT_EQ(snapshot->At<uint8_t>(999, 2), 7);
    EXPECT_EQ(snapshot->At<uint8_t>(0, 0), 255);
    mask.At<uint8_t>(0, 0) = 1;  // the snapshot does not follow the camera's mask
    EXPECT_EQ(snapshot->At<uint8_t>(0, 0), 255);
    EXPECT_EQ(store.Get(5), nullptr);
}

TEST(CameraMaskSnapshotStore, AFailedCopyKeepsThePreviousEntry) {
    CameraMaskSnapshotStore store;
    const View first = Mask(1000, 2, 1);
    ASSERT_TRUE(store.PublishValid(1, first, 1000));
    const View second = Mask(1000, 2, 2);
    // The third argument is the number of bytes to take per row; its limit is the stride, not the
    // width of 1000.
    EXPECT_FALSE(store.PublishValid(1, second, 1025));  // wider than the 1024-byte stride
    EXPECT_EQ(store.Get(1)->At<uint8_t>(0, 0), 1);
    // A view without pixels and a 0 by 0 mask are refused with false; neither blanks the entry for
    // id 1.
    EXPECT_FALSE(store.PublishValid(1, View(), 0));
    EXPECT_FALSE(store.PublishValid(1, Mask(0, 0, 0), 0));
    EXPECT_EQ(store.Get(1)->At<uint8_t>(0, 0), 1);

    // An exception from the copy must come back as false with the old entry intact, so the old
    // snapshot may be let go only once the new one exists.
    store.copy_function = [](const View&, size_t) -> CameraMaskSnapshotStore::Snapshot {
        throw std::runtime_error("out of memory");
    };
    EXPECT_FALSE(store.PublishValid(1, second, 1000));
    EXPECT_EQ(store.Get(1)->At<uint8_t>(0, 0), 1);
    store.copy_function = [](const View& source, size_t) {
        return CameraMaskSnapshotStore::CopySnapshot(source, 10);  // only part of each row
    };
    ASSERT_TRUE(store.PublishValid(1, second, 1000));
    // Pixel 9 is the last one the 10-byte copy covers.
    EXPECT_EQ(store.Get(1)->At<uint8_t>(9, 0), 2);
}

TEST(CameraMaskSnapshotStore, ReadersKeepTheirSnapshotAcrossReplaceAndErase) {
    CameraMaskSnapshotStore store;
    // The mask is a temporary that dies with this statement, so the later reads depend on the
    // store having its own pixels.
    ASSERT_TRUE(store.PublishValid(2, Mask(8, 8, 10), 8));
    const auto held = store.Get(2);
    ASSERT_TRUE(store.PublishValid(2, Mask(8, 8, 20), 8));
    EXPECT_EQ(held->At<uint8_t>(3, 3), 10);
    EXPECT_EQ(store.Get(2)->At<uint8_t>(3, 3), 20);
    const auto second = store.Get(2);
    store.Erase(2);
    EXPECT_EQ(store.Get(2), nullptr);
    EXPECT_EQ(second->At<uint8_t>(3, 3), 20);
    store.Erase(2);  // nothing to erase

    // A negative id is a usable key, and Clear drops it along with the positive one.
    ASSERT_TRUE(store.PublishValid(-1, Mask(8, 8, 30), 8));
    ASSERT_TRUE(store.PublishValid(7, Mask(8, 8, 40), 8));
    store.Clear();
    EXPECT_EQ(store.Get(-1), nullptr);
    EXPECT_EQ(store.Get(7), nullptr);
}

}  // namespace
