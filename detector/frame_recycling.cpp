#include "frame_recycling.h"

#include <mutex>
#include <utility>
#include <vector>

namespace tw::motion {

namespace {

using View = Simd::Motion::twFrame::View;

// A scan frees a frame for every frame it makes, so a few images cover it.
constexpr std::size_t kKept = 4;

class GrayStore {
  public:
    // Giving back never allocates, so a frame can always go.
    GrayStore() { images_.reserve(kKept); }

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
        View dropped;
        std::lock_guard lock(mutex_);
        if (images_.size() == kKept) {
            // The oldest goes; it is freed once the lock is let go.
            dropped = std::move(images_.front());
            images_.erase(images_.begin());
        }
        images_.push_back(std::move(image));
    }

  private:
    std::mutex mutex_;
    std::vector<View> images_;  // oldest first
};

// Never destroyed: frames may go after the program's statics.
GrayStore& Store() {
    static GrayStore* store = new GrayStore;
    return *store;
}

}  // namespace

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
