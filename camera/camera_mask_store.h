// Per camera, an immutable copy of its current detection mask. The
// event-consumer thread reads masks while the GUI thread replaces cameras or
// edits masks; a reader's snapshot stays valid after the entry is replaced or
// erased, because a change publishes a new copy instead of editing one.
#pragma once

#include <Simd/Simd.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

class CameraMaskSnapshotStore {
  public:
    using View = Simd::View<Simd::MiAllocator>;
    using Snapshot = std::shared_ptr<const View>;
    // Makes the copy that PublishValid stores; when empty, CopySnapshot does.
    using CopyFunction = std::function<Snapshot(const View& source, size_t row_bytes)>;

    // Copies `row_bytes` bytes of every row of a grey mask (callers validate
    // the mask and pass its width) and stores the copy for the camera; false,
    // keeping any previous entry, when no copy could be made. Never throws.
    bool PublishValid(int camera_id, const View& mask, size_t row_bytes);
    // The camera's snapshot; null when there is none. Never throws.
    Snapshot Get(int camera_id);
    void Erase(int camera_id);
    void Clear();

    // An owning Gray8 copy with rows aligned to the image alignment; null for
    // a mask without rows or pixels, or when a row of `row_bytes` does not fit
    // the aligned stride.
    static Snapshot CopySnapshot(const View& source, size_t row_bytes);

    CopyFunction copy_function;

  private:
    std::mutex mutex_;
    std::map<int, Snapshot> snapshots_;
};
