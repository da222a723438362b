/*
 * Keeps one shared, read-only mask copy per camera id in a map guarded by a single mutex.
 * PublishValid copies the pixels before it takes the lock, so a reader in Get does not wait for
 * that copy. Get hands out a shared pointer, which keeps its pixels alive after the map has
 * replaced or dropped its own. The public methods catch exceptions themselves and report failure
 * as false or null where they return a value.
 */
#include "camera_mask_store.h"

#include <cstring>
#include <exception>
#include <utility>

bool CameraMaskSnapshotStore::PublishValid(int camera_id, const View& mask, size_t row_bytes) {
    try {
        Snapshot copy =
            copy_function ? copy_function(mask, row_bytes) : CopySnapshot(mask, row_bytes);
        if (!copy) return false;
        std::lock_guard lock(mutex_);
        snapshots_[camera_id] = std::move(copy);
        return true;
    } catch (...) {
        return false;
    }
}

CameraMaskSnapshotStore::Snapshot CameraMaskSnapshotStore::Get(int camera_id) {
    try {
        std::lock_guard lock(mutex_);
        const auto it = snapshots_.find(camera_id);
        return it == snapshots_.end() ? nullptr : it->second;
    } catch (...) {
        return nullptr;
    }
}

void CameraMaskSnapshotStore::Erase(int camera_id) {
    try {
        std::lock_guard lock(mutex_);
        snapshots_.erase(camera_id);
    } catch (...) {
    }
}

void CameraMaskSnapshotStore::Clear() {
    try {
        std::lock_guard lock(mutex_);
        snapshots_.clear();
    } catch (...) {
    }
}

CameraMaskSnapshotStore::Snapshot CameraMaskSnapshotStore::CopySnapshot(const View& source,
                                                                        size_t row_bytes) {
    // SimdAlign rounds the width up to a multiple of the alignment: with an alignment of 64, a
    // width of 100 gives a stride of 128.
    const size_t stride = SimdAlign(source.width, SimdAlignment());
    if (source.height == 0 || stride == 0 || source.data == nullptr || stride < row_bytes)
        return nullptr;
    auto* pixels =
        static_cast<uint8_t*>(Simd::MiAllocator::Allocate(source.height * stride, SimdAlignment()));
    if (pixels == nullptr) return nullptr;
    View copy(source.width, source.height, static_cast<ptrdiff_t>(stride), View::Gray8, pixels);
    // A view built over a given pointer does not free it; the flag hands it the allocation, so the
    // last snapshot holder releases the pixels.
    copy._owner = true;
    // Row by row, because the source stride can differ from the aligned one.
    for (size_t y = 0; y < source.height; ++y)
        std::memcpy(pixels + y * stride, source.data + static_cast<ptrdiff_t>(y) * source.stride,
                    row_bytes);
    return std::make_shared<const View>(std::move(copy));
}
