/*
 * Turns a stack and a saved event into the input of a recalibration, in two calls joined by a
 * RecalibrationImages. PrepareRecalibrationImages fills it with pixel copies of the stack and the
 * mask; FillRecalibrationTask then moves those images into the task and copies the rest from the
 * meteor and the save result. Layouts are checked before pixels are copied, because the Simd calls
 * work on raw pointers and strides.
 */
#include "event_recalibration_task.h"

#include <cstddef>
#include <limits>

#include "camera/camera_mask_store.h"

using View = Simd::View<Simd::MiAllocator>;

namespace {

// Releases what `image` owns and makes it an owned Gray8 image of that size
// with aligned rows; true when it got memory, the size and a full stride.
bool AllocateRecalibrationGray(size_t width, size_t height, View* image) {
    image->Recreate(width, height, View::Gray8);
    return image->data != nullptr && image->width == width && image->height == height &&
           image->stride >= static_cast<ptrdiff_t>(width);
}

// Width, height and stride describe memory that can be read: nothing zero,
// rows at least as long as their pixels, and no extent beyond size_t.
bool UsableLayout(const View& image, size_t channels) {
    if (image.data == nullptr || image.width == 0 || image.height == 0 || image.stride <= 0)
        return false;
    // Dividing the limit keeps the checks themselves from overflowing. With 3 channels a width of
    // 100 needs a stride of at least 300, and stride times height must still fit size_t.
    const size_t limit = std::numeric_limits<size_t>::max();
    if (image.width > limit / channels) return false;
    const auto stride = static_cast<size_t>(image.stride);
    return stride >= image.width * channels && stride <= limit / image.height;
}

bool GreyCopy(const View& stack, View& grey) {
    if (stack.format == View::Gray8 && UsableLayout(stack, 1)) {
        if (!AllocateRecalibrationGray(stack.width, stack.height, &grey)) return false;
        SimdCopy(stack.data, stack.stride, stack.width, stack.height, 1, grey.data, grey.stride);
        return true;
    }
    if (stack.format == View::Bgr24 && UsableLayout(stack, 3)) {
        if (!AllocateRecalibrationGray(stack.width, stack.height, &grey)) return false;
        SimdBgrToGray(stack.data, stack.width, stack.height, stack.stride, grey.data, grey.stride);
        return true;
    }
    return false;
}

}  // namespace

bool PrepareRecalibrationImages(const View& stack, CameraMaskSnapshotStore* masks, int camera_id,
                                RecalibrationImages& images) {
    // Released first, so that a failed grey copy or a camera without a snapshot cannot leave an
    // earlier event's mask in place.
    images.mask.Release();
    if (!GreyCopy(stack, images.image)) return false;
    // Kept in scope until the copy is done, since mask refers to the snapshot's own image.
    const CameraMaskSnapshotStore::Snapshot snapshot =
        masks != nullptr ? masks->Get(camera_id) : nullptr;
    if (snapshot == nullptr) return true;
    const View& mask = *snapshot;
    // A mismatch fails the call although images.image is already filled, so the pair is usable
    // only after a true result.
    if (mask.format != View::Gray8 || mask.width != stack.width || mask.height != stack.height ||
        !UsableLayout(mask, 1))
        return false;
    if (!AllocateRecalibrationGray(mask.width, mask.height, &images.mask)) return false;
    SimdCopy(mask.data, mask.stride, mask.width, mask.height, 1, images.mask.data,
             images.mask.stride);
    return true;
}

void FillRecalibrationTask(const Simd::Motion::Meteor& meteor, const SaveMeteorEventResult& saved,
                           RecalibrationImages& images, EventRecalibrationTask& task) {
    task.camera_id = meteor.camid;
    task.event_id = saved.event_id;
    task.event_time = meteor.eventTime;
    task.image_path = saved.picture;
    task.base_calibration_id = -1;
    task.image = std::move(images.image);
    task.mask = std::move(images.mask);
    task.mask_geometry.box = meteor.box;
    // A task that is used again loses its earlier track here.
    task.mask_geometry.track_points.clear();
    task.mask_geometry.track_points.reserve(meteor.track.size());
    for (const auto& sample : meteor.track)
        task.mask_geometry.track_points.push_back(sample.centre);
}
