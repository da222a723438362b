#include "frame_recycling.h"

#include <mutex>
#include <utility>
#include <vector>

namespace tw::motion {

namespace {

using View = Simd::Motion::twFrame::View;

class GrayStore {
  public:
    // Giving back never allocates, so a frame can always go.
    GrayStore() { images_.reserve(GrayRecycling::kKept); }

    View Take(std::size_t width, std::size_t height) {
        {
            std::lock_guard lock(mutex_);
            for (auto it = images_.rbegin(); it != images_.rend(); ++it) {
                if (it->width != width || it->height != height) continue;
                View image = std::move(*it);
                images_.erase(std::next(it).base());
                return image;
            }
        }
        return View(width, height, View::Gray8);
    }

    void Give(View&& image) {
        if (!image._owner || image.data == nullptr || image.format != View::Gray8) return;
        // Freed once the lock is let go.
        View dropped;
        std::lock_guard lock(mutex_);
        if (users_ == 0) {
            dropped = std::move(image);
            return;
        }
        if (images_.size() == GrayRecycling::kKept) {
            dropped = std::move(images_.front());
            images_.erase(images_.begin());
        }
        images_.push_back(std::move(image));
    }

    void Join() {
        std::lock_guard lock(mutex_);
        ++users_;
    }

    void Leave() {
        std::lock_guard lock(mutex_);
        if (--users_ == 0) images_.clear();
    }

  private:
    std::mutex mutex_;
    std::size_t users_ = 0;
    std::vector<View> images_;  // oldest first
};

// Never destroyed: frames may go after the program's statics.
GrayStore& Store() {
    static GrayStore* store = new GrayStore;
    return *store;
}

}  // namespace

GrayRecycling::GrayRecycling() {
    Store().Join();
}

GrayRecycling::~GrayRecycling() {
    Store().Leave();
}

View RecycledGray(std::size_t width, std::size_t height) {
    return Store().Take(width, height);
}

std::shared_ptr<Simd::Motion::twFrame> RecyclingFrame() {
    return std::shared_ptr<Simd::Motion::twFrame>(new Simd::Motion::twFrame(),
                                                  [](Simd::Motion::twFrame* frame) {
                                                      Store().Give(std::move(frame->gray));
                                                      delete frame;
                                                  });
}

}  // namespace tw::motion
