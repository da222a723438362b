// The pending-meteor window of a camera: finished meteors wait a second after
// their end so that a split track can be merged, then are checked and pushed
// into the shared meteor queue. When detection ends or stops for a while, the
// back-end's end-of-stream flush hands over what it still holds, and the
// window lets everything go.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>

#include "cam.h"
#include "meteor_post_process.h"

namespace {

constexpr double kHoldAfterEndSeconds = 1.0;

// An event at 100.0 lasting 2.5 seconds is due at 103.5. Det compares this with its frame time, so
// both must run on the same clock.
double ReleaseTime(const Simd::Motion::Meteor& meteor) {
    return meteor.eventTime + meteor.duration + kHoldAfterEndSeconds;
}

// Null stands for both an empty source and a clone that got no memory, so callers need to test
// only the pointer.
std::shared_ptr<Cam::View> DeepCopy(const Cam::View& view) {
    if (view.data == nullptr) return nullptr;
    auto copy = std::make_shared<Cam::View>(view.Clone());
    return copy->data != nullptr ? copy : nullptr;
}

// What a dropped waiting meteor still holds is given back at once.
void ReleaseContent(Simd::Motion::Meteor& meteor) {
    meteor.frames.clear();
    meteor.frames.shrink_to_fit();
    meteor.track.clear();
    meteor.track.shrink_to_fit();
    meteor.thumbnail.clear();
    meteor.thumbnail.shrink_to_fit();
}

}  // namespace

// Due meteors leave before the frame is processed, so what the back-end returns can merge only
// with meteors still waiting at time t. The flag is set before NextFrame, so a call that throws
// still leaves the back-end marked for a flush.
void Cam::Det(std::shared_ptr<FrameBundle> bundle, double t) {
    std::lock_guard<std::mutex> lock(cam_mtx);
    ReleaseDuePending(t);
    backend_fed = true;
    HoldMeteors(det_backend->NextFrame(bundle, t));
}

void Cam::FlushPendingMeteor() {
    std::lock_guard<std::mutex> lock(cam_mtx);
    // Clearing the flag first means a second flush without new frames skips the back-end, even if
    // Finish threw the first time.
    if (std::exchange(backend_fed, false)) {
        try {
            // No later frame can continue a track the back-end holds: its
            // end-of-stream flush settles them all, as at the end of a file.
            HoldMeteors(det_backend->Finish());
            det_backend->Clear();
        } catch (...) {
            // Meteors already held still reach the queue before the exception goes on to the
            // caller.
            ReleaseAllPending();
            throw;
        }
    }
    // Nothing the flushed back-end gives later can merge with a held meteor.
    ReleaseAllPending();
}

// Runs under the caller's cam_mtx. The first pass stamps the whole batch and detaches its frames
// before the second pass merges anything or releases an entry to the queue.
void Cam::HoldMeteors(const std::vector<MeteorPtr>& finished) {
    for (const MeteorPtr& meteor : finished) {
        if (!meteor) continue;
        meteor->camid = cam_cfg.id;
        meteor->fps = nominal_fps;
        ApplyColorPolicy(meteor);
    }
    for (const MeteorPtr& meteor : finished) {
        if (!meteor) continue;
        const auto held = std::find_if(
            pending_meteors.begin(), pending_meteors.end(), [&](const PendingEntry& e) {
                return e.pending_meteor &&
                       MeteorPostProcess::ContinuesTrack(*e.pending_meteor, *meteor);
            });
        if (held != pending_meteors.end()) {
            MeteorPostProcess::MeteorMergeInto(*held->pending_meteor, *meteor);
            // The merged meteor may end later than the held one did, so its wait is worked out
            // again and a further piece can still join.
            held->release_time = ReleaseTime(*held->pending_meteor);
            continue;
        }
        // A full window makes room by sending its earliest due meteor to the queue ahead of time,
        // not by discarding it. Checking before the push keeps the window at PENDING_CAP or below.
        if (pending_meteors.size() >= PENDING_CAP) {
            const auto earliest =
                std::min_element(pending_meteors.begin(), pending_meteors.end(),
                                 [](const PendingEntry& a, const PendingEntry& b) {
                                     return a.release_time < b.release_time;
                                 });
            ReleasePendingAt(static_cast<std::size_t>(earliest - pending_meteors.begin()));
        }
        pending_meteors.push_back(PendingEntry{meteor, ReleaseTime(*meteor)});
        RefreshPendingCount();
    }
}

// Erasing moves the next entry to index i, so i advances only past entries that stay. With release
// times 5, 9, 6 and t = 6, index 0 goes, then 9 is passed at index 0 and 6 goes at index 1.
void Cam::ReleaseDuePending(double t) {
    std::size_t i = 0;
    while (i < pending_meteors.size()) {
        if (t >= pending_meteors[i].release_time) {
            ReleasePendingAt(i);
        } else {
            ++i;
        }
    }
}

void Cam::ReleasePendingAt(std::size_t index) {
    // Taken before the erase, which destroys the entry and its reference to the meteor.
    MeteorPtr meteor = pending_meteors[index].pending_meteor;
    pending_meteors.erase(pending_meteors.begin() + static_cast<std::ptrdiff_t>(index));
    RefreshPendingCount();
    EnqueueMeteor(std::move(meteor));
}

// The window is emptied and its count refreshed before the first meteor is queued. The clear gives
// the moved-from vector a known empty state for reuse.
void Cam::ReleaseAllPending() {
    std::vector<PendingEntry> held = std::move(pending_meteors);
    pending_meteors.clear();
    RefreshPendingCount();
    for (PendingEntry& entry : held) EnqueueMeteor(std::move(entry.pending_meteor));
}

// Returns true only when the meteor went into the queue; a missing queue, a rejected shape and a
// failed enqueue all give false. The shape test runs only with a positive maxDeviationRatio.
bool Cam::EnqueueMeteor(MeteorPtr meteor) {
    if (meteor_queue == nullptr || !meteor) return false;
    if (cam_cfg.maxDeviationRatio > 0.0f && MeteorPostProcess::MeteorShapeReject(*meteor))
        return false;
    ApplyColorPolicy(meteor);

    // The size is an estimate, so a failed dequeue ends the loop instead of spinning on it. The
    // queue is shared: the oldest meteor may come from another camera, yet the drop is counted on
    // this one.
    while (meteor_queue->size_approx() >= MAX_METEOR_QUEUE_BACKLOG) {
        MeteorPtr oldest;
        if (!meteor_queue->try_dequeue(oldest)) break;
        if (oldest) ReleaseContent(*oldest);
        const std::uint64_t dropped = meteor_q_drops.fetch_add(1) + 1;
        if (IsLoggedDrop(dropped, 50)) {
            spdlog::warn(
                "Meteor queue backlog exceeded {} on cam id={} name='{}', dropped oldest pending "
                "meteor "
                "(total_dropped={}, meteor_q_size~={})",
                MAX_METEOR_QUEUE_BACKLOG, cam_cfg.id, cam_cfg.name, dropped,
                meteor_queue->size_approx());
        }
    }
    if (!meteor_queue->enqueue(std::move(meteor))) return false;
    meteors_queued.fetch_add(1);
    return true;
}

// A frame that refers to a bundle is replaced by one with its own pixels, so a waiting meteor does
// not keep the whole bundle in memory. Frames without a bundle are not copied again, which makes
// repeated calls cheap.
void Cam::ApplyColorPolicy(const MeteorPtr& meteor) const {
    if (!meteor) return;
    for (auto& frame : meteor->frames) {
        if (!frame) continue;
        if (frame->bundle) {
            auto own = std::make_shared<Simd::Motion::twFrame>(
                frame->gray.width, frame->gray.height, frame->gray.format);
            if (own->gray.data != nullptr && frame->gray.data != nullptr) {
                SimdCopy(frame->gray.data, static_cast<size_t>(frame->gray.stride),
                         frame->gray.width, frame->gray.height, frame->gray.PixelSize(),
                         own->gray.data, static_cast<size_t>(own->gray.stride));
            }
            own->time = frame->time;
            if (cam_cfg.color) {
                own->color = frame->color ? DeepCopy(*frame->color) : nullptr;
                // The bundle's colour image is the second choice, used when the frame has none or
                // its copy failed.
                if (!own->color) own->color = DeepCopy(frame->bundle->BGR24());
            }
            // Only the meteor's pointer changes; other holders of the old frame keep it as it was.
            frame = std::move(own);
        } else if (!cam_cfg.color) {
            frame->color.reset();
        }
    }
}
